// A single reply from one task to another.
//
//   auto [reply_tx, reply_rx] = runtime::oneshot<VoidResult>();
//   reply_tx.send(VoidResult{});             // false when the receiver is gone
//   auto r = co_await reply_rx.recv();       // nullopt: sender dropped unanswered
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

namespace detail {

class OneshotCore : public SelectSource {
 public:
  // Ready while the value, or the news that it will never come, waits to be
  // taken by try_recv(); Closed once that has been taken.
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return waiters.add(waiter); }

  std::mutex mutex;
  bool has_value = false;
  bool sender_done = false;     // sent, or dropped unanswered
  bool receiver_gone = false;
  bool outcome_taken = false;   // try_recv() returned the value or Closed
  WaitList waiters;

 protected:
  ~OneshotCore() = default;
};

template <class T>
class OneshotState final : public OneshotCore {
 public:
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value. False (value dropped) when the receiver is gone or a
  // value was sent already.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sender_done) return false;
      state_->value.emplace(std::move(value));
      state_->has_value = true;
      state_->sender_done = true;
    }
    state_->waiters.wake_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      wake = !state_->sender_done;
      state_->sender_done = true;
    }
    if (wake) state_->waiters.wake_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == RecvFailure::Closed) co_return std::nullopt;
      co_await wait_ready(*state_);
    }
  }

  // Empty while the sender may still answer; Closed once it never will (it
  // was dropped unanswered, or the value was taken already).
  std::expected<T, RecvFailure> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->has_value) {
      state_->has_value = false;
      state_->outcome_taken = true;
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (!state_->sender_done) return std::unexpected(RecvFailure::Empty);
    state_->outcome_taken = true;
    return std::unexpected(RecvFailure::Closed);
  }

  // Ready when the value arrives and also when the sender is dropped
  // unanswered (try_recv() then reports Closed); closed once either outcome
  // has been taken.
  SelectSource& select_source() { return *state_; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
      state_->has_value = false;
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace runtime
