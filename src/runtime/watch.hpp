// Latest-value channel with change notification.
//
//   auto [state_tx, state_rx] = runtime::watch<UiState>(initial);   // version 0
//   state_tx.send_replace(next);                    // version 1, wakes readers
//   state_tx.send_if_modified([](UiState& s) { ...; return changed; });
//   auto rx2 = state_tx.subscribe();                // sees the current version as seen
//   while (co_await rx2.changed()) { UiState s = rx2.borrow_and_update().get(); }
//
// changed() returns false once the sender is gone and nothing unseen is left.
// Every receiver keeps the version it has seen; copies of a receiver start
// from the copied one's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

namespace detail {

class WatchCore {
 public:
  std::shared_mutex mutex;
  std::uint64_t version = 0;    // bumped on every accepted send
  bool sender_alive = true;
  std::atomic<std::size_t> receivers{0};
  WaitList waiters;             // woken on each send and when the sender goes

 protected:
  ~WatchCore() = default;
};

template <class T>
class WatchState final : public WatchCore {
 public:
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
};

// One receiver's view: the version it has seen.
class WatchCursor final : public SelectSource {
 public:
  WatchCursor(std::shared_ptr<WatchCore> core, std::uint64_t seen);
  WatchCursor(const WatchCursor& o);
  WatchCursor& operator=(const WatchCursor& o);
  ~WatchCursor();

  // Ready when a version newer than the seen one exists; Closed when the
  // sender is gone and nothing unseen is left.
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return core_->waiters.add(waiter); }

  std::shared_ptr<WatchCore> core_;
  std::uint64_t seen_;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

// Read access to the current value; holds a shared lock, so never keep one
// across a co_await.
template <class T>
class WatchRef {
 public:
  const T& get() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  // Whether this value was unseen by the receiver that borrowed it.
  bool has_changed() const { return changed_; }

 private:
  template <class>
  friend class WatchSender;
  template <class>
  friend class WatchReceiver;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T* value, bool changed)
      : lock_(std::move(lock)), value_(value), changed_(changed) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
  bool changed_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; does not mark it seen.
  WatchRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    bool changed = state_->version != cursor_.seen_;
    return WatchRef<T>(std::move(lock), &state_->value, changed);
  }
  // The current value, marking its version seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    bool changed = state_->version != cursor_.seen_;
    cursor_.seen_ = state_->version;
    return WatchRef<T>(std::move(lock), &state_->value, changed);
  }

  // Waits for a version newer than the seen one and marks it seen: true.
  // False once the sender is gone and nothing unseen is left.
  Task<bool> changed() {
    auto r = co_await wait_ready(cursor_);
    if (r == Readiness::Closed) co_return false;
    mark_seen();
    co_return true;
  }

  // Whether a version newer than the seen one exists.
  bool has_changed() const { return cursor_.seen_ != version(); }
  void mark_seen() { cursor_.seen_ = version(); }
  std::uint64_t version() const {
    std::shared_lock lock(state_->mutex);
    return state_->version;
  }
  bool is_closed() const {
    std::shared_lock lock(state_->mutex);
    return !state_->sender_alive;
  }

  // Ready while an unseen version exists; select consumes nothing, so the
  // winner calls borrow_and_update() or mark_seen().
  SelectSource& select_source() { return cursor_; }

 private:
  template <class>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(s), cursor_(std::move(s), seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  detail::WatchCursor cursor_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores `value` as a new version, returning the old value.
  T send_replace(T value) {
    {
      std::unique_lock lock(state_->mutex);
      std::swap(value, state_->value);
      ++state_->version;
    }
    state_->waiters.wake_all();
    return value;
  }

  // Calls `modify(T&)` on the value in place; when it returns true the change
  // becomes a new version and readers are woken. Returns what modify returned.
  template <class F>
  bool send_if_modified(F&& modify) {
    {
      std::unique_lock lock(state_->mutex);
      if (!modify(state_->value)) return false;
      ++state_->version;
    }
    state_->waiters.wake_all();
    return true;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), &state_->value, false);
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::shared_lock lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

  std::size_t receiver_count() const {
    return state_->receivers.load();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->waiters.wake_all();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial` as version 0; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace runtime
