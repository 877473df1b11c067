// Sources that `select` and `wait_ready` can wait on. Every primitive of the
// runtime is one; a subsystem that owns an event source of its own (a socket,
// a queue fed by another thread) implements SelectSource to join a select.
//
//   class Incoming final : public runtime::SelectSource {
//    public:
//     runtime::Readiness poll() override { return queue_empty() ? Pending : Ready; }
//     runtime::Registration subscribe(const runtime::WaiterPtr& w) override { return waiters_.add(w); }
//    private:
//     runtime::WaitList waiters_;  // wake_all() when the answer of poll() may change
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/awaitable.hpp"

namespace runtime {

namespace detail {
class Waiter;
}

// One suspended wait, as a source sees it: something to register and fire.
// Fired at most once (later fires do nothing); firing is safe from any thread,
// including threads that do not run Asio.
using WaiterPtr = std::shared_ptr<detail::Waiter>;

// Undoes one registration when destroyed (or on reset()).
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      reset();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset() {
    if (auto u = std::exchange(undo_, nullptr)) u();
  }

 private:
  std::function<void()> undo_;
};

// Waiters registered on one condition. wake_all() fires and forgets every
// registered waiter; a waiter that wants more wakes registers again.
// Thread-safe; must outlive the registrations it hands out.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  Registration add(const WaiterPtr& waiter);
  void wake_all() noexcept;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_key_ = 0;
  std::vector<std::pair<std::uint64_t, WaiterPtr>> waiters_;
};

enum class Readiness { Pending, Ready, Closed };

// What `select` needs of a source: a look that consumes nothing, and a way to
// be woken when that look may give another answer.
class SelectSource {
 public:
  virtual Readiness poll() = 0;
  virtual Registration subscribe(const WaiterPtr& waiter) = 0;

 protected:
  ~SelectSource() = default;
};

// Waits until `source` is Ready or Closed, consuming nothing; returns which.
Task<Readiness> wait_ready(SelectSource& source);

// A one-shot completion flag a coroutine can wait on: set() from any thread,
// Ready from then on.
class CompletionFlag : public SelectSource {
 public:
  void set();
  bool is_set() const;
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return waiters_.add(waiter); }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  WaitList waiters_;
};

}  // namespace runtime
