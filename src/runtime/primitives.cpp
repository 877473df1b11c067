// The non-template halves of the channels, the watch, the broadcast channel,
// Notify and the cancellation tokens.
#include <atomic>
#include <unordered_map>

#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace detail {

// ---- channel

Readiness ChannelCore::poll() {
  // Ready while any item is still buffered, even after every sender has dropped or the receiver
  // has closed, so buffered items drain before Closed is reported. Closed comes only once the
  // buffer is empty and either no sender remains or the receiver has closed.
  std::lock_guard lock(mutex);
  if (count > 0) return Readiness::Ready;
  if (senders == 0 || receiver_closed) return Readiness::Closed;
  return Readiness::Pending;
}

void ChannelCore::add_sender() {
  std::lock_guard lock(mutex);
  ++senders;
}

void ChannelCore::drop_sender() {
  bool last;
  {
    std::lock_guard lock(mutex);
    // The decrement and the test share the lock, so exactly one caller sees the count reach zero.
    last = --senders == 0;
  }
  // Only the last sender's departure wakes readers, outside the lock, so they poll again and see
  // Closed instead of waiting forever.
  if (last) readers.wake_all();
}

Readiness ChannelWritable::poll() {
  std::lock_guard lock(core_.mutex);
  // A closed receiver also counts as writable, so a blocked writer wakes and can see the closure
  // rather than wait for space that never frees.
  return core_.receiver_closed || core_.count < core_.capacity ? Readiness::Ready : Readiness::Pending;
}

Registration ChannelWritable::subscribe(const WaiterPtr& waiter) { return core_.writers.add(waiter); }

Task<void> ChannelCore::wait_writable() { co_await wait_ready(writable); }

// ---- oneshot

Readiness OneshotCore::poll() {
  std::lock_guard lock(mutex);
  if (has_value) return Readiness::Ready;
  if (!sender_done) return Readiness::Pending;
  // A sender dropped unanswered stays Ready until try_recv() hands out the Closed outcome, then
  // turns Closed. Example: the sender is dropped, so poll is Ready; try_recv returns Closed and
  // sets outcome_taken; poll is now Closed.
  return outcome_taken ? Readiness::Closed : Readiness::Ready;
}

// ---- watch

WatchCursor::WatchCursor(std::shared_ptr<WatchCore> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {
  // Each cursor, including each copy, counts itself in the core's receivers until it is destroyed.
  ++core_->receivers;
}
WatchCursor::WatchCursor(const WatchCursor& o) : core_(o.core_), seen_(o.seen_) { ++core_->receivers; }
WatchCursor& WatchCursor::operator=(const WatchCursor& o) {
  if (this != &o) {
    // The new core is counted before the old one is released, so when both cursors share one core
    // its count never dips in between.
    ++o.core_->receivers;
    --core_->receivers;
    core_ = o.core_;
    seen_ = o.seen_;
  }
  return *this;
}
WatchCursor::~WatchCursor() { --core_->receivers; }

Readiness WatchCursor::poll() {
  std::shared_lock lock(core_->mutex);
  // A version the cursor has not seen stays Ready even after the sender is gone, so the last value
  // can still be read. Closed comes only once the cursor is caught up and the sender is dead.
  if (core_->version != seen_) return Readiness::Ready;
  return core_->sender_alive ? Readiness::Pending : Readiness::Closed;
}

// ---- broadcast

BroadcastCursor::BroadcastCursor(std::shared_ptr<BroadcastCore> core, std::uint64_t next)
    : core_(std::move(core)), next_(next) {
  ++core_->receivers;  // the caller holds the mutex or has not shared the state yet
}
// The moved-from cursor keeps no core, so its destructor skips the decrement and the receiver
// count passes over unchanged.
BroadcastCursor::BroadcastCursor(BroadcastCursor&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
BroadcastCursor& BroadcastCursor::operator=(BroadcastCursor&& o) noexcept {
  if (this != &o) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      --core_->receivers;
    }
    core_ = std::move(o.core_);
    next_ = o.next_;
  }
  return *this;
}
BroadcastCursor::~BroadcastCursor() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  --core_->receivers;
}

Readiness BroadcastCursor::poll() {
  std::lock_guard lock(core_->mutex);
  // Any gap between tail and next_ means messages remain for this cursor, so it reports Ready.
  // Closed comes only when it is caught up and no sender remains.
  if (core_->tail != next_) return Readiness::Ready;
  return core_->senders == 0 ? Readiness::Closed : Readiness::Pending;
}

// ---- cancellation tokens

class TokenNode final : public SelectSource {
 public:
  // The child unregisters itself under the parent's lock. The parent pointer it holds keeps the
  // parent alive until then.
  ~TokenNode() {
    if (parent) {
      std::lock_guard lock(parent->mutex);
      parent->children.erase(this);
    }
  }

  Readiness poll() override { return cancelled.load(std::memory_order_acquire) ? Readiness::Ready : Readiness::Pending; }
  Registration subscribe(const WaiterPtr& waiter) override { return waiters.add(waiter); }

  void cancel() {
    // The exchange lets only the first cancel() proceed; later calls return at once.
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    std::unordered_map<TokenNode*, std::weak_ptr<TokenNode>> taken;
    {
      std::lock_guard lock(mutex);
      // The children are swapped out under the lock and cancelled after it is released, so the
      // parent's lock is not held through the recursive cancel. weak.lock() skips children already
      // destroyed.
      taken.swap(children);
    }
    waiters.wake_all();
    for (auto& [raw, weak] : taken)
      if (auto child = weak.lock()) child->cancel();
  }

  // The child holds its parent strongly and the parent holds its children weakly, so children
  // never keep each other or themselves alive through the parent.
  std::shared_ptr<TokenNode> parent;
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::unordered_map<TokenNode*, std::weak_ptr<TokenNode>> children;
  WaitList waiters;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}
CancellationToken::CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::TokenNode>();
  node->parent = node_;
  {
    std::lock_guard lock(node_->mutex);
    // Checked under the parent's lock: cancel() sets the flag before it
    // takes the children, so a child either sees the flag or is taken.
    if (node_->cancelled.load(std::memory_order_acquire))
      node->cancelled.store(true, std::memory_order_release);
    else
      node_->children.emplace(node.get(), node);
  }
  return CancellationToken(std::move(node));
}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return node_->cancelled.load(std::memory_order_acquire); }

namespace {
// Holds the node by value so the wait does not depend on the handle.
Task<void> wait_cancelled(std::shared_ptr<detail::TokenNode> node) { co_await wait_ready(*node); }
}  // namespace

Task<void> CancellationToken::cancelled() const { return wait_cancelled(node_); }

// Counts only registered children. After cancel() the map has been swapped out, so the count is
// zero.
std::size_t CancellationToken::child_count() const {
  std::lock_guard lock(node_->mutex);
  return node_->children.size();
}

SelectSource& CancellationToken::select_source() const { return *node_; }

// ---- Notify

struct Notify::State final : SelectSource {
  Readiness poll() override {
    std::lock_guard lock(mutex);
    return permit ? Readiness::Ready : Readiness::Pending;
  }
  Registration subscribe(const WaiterPtr& waiter) override { return waiters.add(waiter); }

  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
};

Notify::Notify() : state_(std::make_unique<State>()) {}
Notify::~Notify() = default;

void Notify::notify() noexcept {
  {
    std::lock_guard lock(state_->mutex);
    // Setting an already true permit adds nothing. The wake happens after the lock is released.
    state_->permit = true;
  }
  state_->waiters.wake_all();
}

bool Notify::try_take() noexcept {
  std::lock_guard lock(state_->mutex);
  // Reading and clearing the permit under one lock means only one caller gets true for each stored
  // permit.
  return std::exchange(state_->permit, false);
}

// The loop is needed because another waiter may take the permit between the wake and this waiter's
// try_take().
Task<void> Notify::notified() {
  while (!try_take()) co_await wait_ready(*state_);
}

SelectSource& Notify::select_source() { return *state_; }

}  // namespace runtime
