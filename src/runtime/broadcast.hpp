// Broadcast channel: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind, in which
// case it is told how many it missed and continues with the oldest kept.
//
//   auto [tx, rx] = runtime::broadcast<Notice>(16);
//   tx.send(n);                                  // never waits; returns receiver count
//   auto r = co_await rx.recv();
//   if (!r && r.error().status == runtime::BroadcastStatus::Lagged) { r.error().skipped ... }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

enum class BroadcastStatus { Empty, Lagged, Closed };

struct BroadcastError {
  BroadcastStatus status;
  std::uint64_t skipped = 0;  // values missed, for Lagged
};

namespace detail {

class BroadcastCore {
 public:
  explicit BroadcastCore(std::size_t capacity) : capacity(capacity ? capacity : 1) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::uint64_t tail = 0;        // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;              // woken on each send and when the last sender goes

 protected:
  ~BroadcastCore() = default;
};

template <class T>
class BroadcastState final : public BroadcastCore {
 public:
  explicit BroadcastState(std::size_t capacity) : BroadcastCore(capacity), slots(this->capacity) {}
  std::vector<std::optional<T>> slots;  // value of sequence s at s % capacity
};

// One receiver's position.
class BroadcastCursor final : public SelectSource {
 public:
  BroadcastCursor(std::shared_ptr<BroadcastCore> core, std::uint64_t next);
  BroadcastCursor(BroadcastCursor&& o) noexcept;
  BroadcastCursor& operator=(BroadcastCursor&& o) noexcept;
  ~BroadcastCursor();

  // Ready when a value (or a lag report) is waiting; Closed when every
  // sender is gone and nothing is left.
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return core_->waiters.add(waiter); }

  std::shared_ptr<BroadcastCore> core_;
  std::uint64_t next_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->waiters.wake_all();
  }

  // Stores the value for every receiver; returns how many receivers there
  // are (0: nobody will see it).
  std::size_t send(T value) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      state_->slots[state_->tail % state_->capacity].emplace(std::move(value));
      ++state_->tail;
      receivers = state_->receivers;
    }
    state_->waiters.wake_all();
    return receivers;
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // The next value; Lagged (once, with the number missed) when values were
  // overwritten before this receiver read them; Closed once every sender is
  // gone and everything is read.
  Task<std::expected<T, BroadcastError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().status != BroadcastStatus::Empty) co_return r;
      co_await wait_ready(cursor_);
    }
  }

  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t tail = state_->tail;
    const std::uint64_t oldest = tail > state_->capacity ? tail - state_->capacity : 0;
    if (cursor_.next_ < oldest) {
      std::uint64_t skipped = oldest - cursor_.next_;
      cursor_.next_ = oldest;
      return std::unexpected(BroadcastError{BroadcastStatus::Lagged, skipped});
    }
    if (cursor_.next_ == tail)
      return std::unexpected(BroadcastError{state_->senders == 0 ? BroadcastStatus::Closed : BroadcastStatus::Empty});
    T v = *state_->slots[cursor_.next_ % state_->capacity];
    ++cursor_.next_;
    return v;
  }

  // Another receiver at the sender's current position.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver(state_, state_->tail);
  }

  SelectSource& select_source() { return cursor_; }

 private:
  template <class>
  friend class BroadcastSender;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  // Called with the state's mutex held or before the state is shared.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(s), cursor_(std::move(s), next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  detail::BroadcastCursor cursor_;
};

// A broadcast channel keeping the last `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(s, 0);
  return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace runtime
