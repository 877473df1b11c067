// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = runtime::channel<Event>(32);
//   co_await tx.send(event);            // waits for room; false once closed
//   tx.try_send(event);                 // Full or Closed at once
//   auto v = co_await rx.recv();        // nullopt once closed and drained
//   auto r = rx.try_recv();             // Empty, or Closed once drained
//
// Senders are copyable and counted: when the last one is destroyed the channel
// closes and the receiver drains what is queued. Destroying the receiver (or
// calling close()) makes every later send fail; destroying it also drops
// what is queued.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

enum class SendFailure { Full, Closed };
enum class RecvFailure { Empty, Closed };

// A failed try_send gives the value back.
template <class T>
struct TrySendError {
  SendFailure reason;
  T value;
};

namespace detail {

class ChannelCore;

// The "room to send" side of a channel: Ready while a send would not wait
// (there is room, or the channel refuses sends). Consumes nothing.
class ChannelWritable final : public SelectSource {
 public:
  explicit ChannelWritable(ChannelCore& core) : core_(core) {}
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override;

 private:
  ChannelCore& core_;
};

// The non-template half of a channel: counts, flags and waiters. The queue
// itself lives in ChannelState<T> and is guarded by `mutex`.
class ChannelCore : public SelectSource {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity(capacity ? capacity : 1) {}

  // Ready when an item is queued, Closed when drained with no sender left or
  // with the receiving side closed.
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return readers.add(waiter); }

  void add_sender();
  void drop_sender();
  // Waits until there is room or the channel no longer accepts sends.
  Task<void> wait_writable();

  std::mutex mutex;
  const std::size_t capacity;
  std::size_t count = 0;        // items queued
  std::size_t senders = 0;      // live Sender handles
  bool receiver_closed = false; // receiver destroyed or close() called
  WaitList readers;             // woken on push and on close
  WaitList writers;             // woken on pop and on close
  ChannelWritable writable{*this};

 protected:
  ~ChannelCore() = default;
};

template <class T>
class ChannelState final : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;
  std::deque<T> queue;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`, waiting while the channel is full. Returns false (and
  // drops the value) when the channel is closed.
  Task<bool> send(T value) {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r) co_return true;
      if (r.error().reason == SendFailure::Closed) co_return false;
      value = std::move(r.error().value);
      co_await state_->wait_writable();
    }
  }

  // Queues `value` without waiting.
  std::expected<void, TrySendError<T>> try_send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_closed)
        return std::unexpected(TrySendError<T>{SendFailure::Closed, std::move(value)});
      if (state_->count >= state_->capacity)
        return std::unexpected(TrySendError<T>{SendFailure::Full, std::move(value)});
      state_->queue.push_back(std::move(value));
      ++state_->count;
    }
    state_->readers.wake_all();
    return {};
  }

  // Ready while a send would not wait: there is room, or the channel
  // refuses sends. For runtime::select; queues nothing.
  SelectSource& writable() { return state_->writable; }

  // True once the receiving side no longer accepts values.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { state_->add_sender(); }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == RecvFailure::Closed) co_return std::nullopt;
      co_await wait_ready(*state_);
    }
  }

  // The next value without waiting. Closed only once the queue is drained.
  std::expected<T, RecvFailure> try_recv() {
    std::optional<T> v;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty())
        return std::unexpected(state_->senders == 0 || state_->receiver_closed ? RecvFailure::Closed
                                                                               : RecvFailure::Empty);
      v.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      --state_->count;
    }
    state_->writers.wake_all();
    return std::move(*v);
  }

  // Waits until a value is queued (true) or the channel is closed and
  // drained (false). Consumes nothing.
  Task<bool> ready() { co_return co_await wait_ready(*state_) == Readiness::Ready; }

  // Refuses further sends; what is queued can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
    }
    state_->writers.wake_all();
    state_->readers.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }

  SelectSource& select_source() { return *state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      dropped.swap(state_->queue);
      state_->count = 0;
    }
    state_->writers.wake_all();
    state_->readers.wake_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime
