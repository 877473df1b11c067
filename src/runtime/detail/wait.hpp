// The waiting machinery shared by every primitive: a one-shot waiter that
// resumes a suspended coroutine on that coroutine's own executor, lists of
// registered waiters, and the interface `select` uses to look at a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/awaitable.hpp"

namespace runtime::detail {

// One suspended wait. Fired at most once (later fires do nothing); firing is
// safe from any thread, including threads that do not run Asio.
class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// A waiter for a coroutine running on `ex` (timers are armed on it).
WaiterPtr make_waiter(Executor ex);
void fire(const WaiterPtr& waiter) noexcept;
const Executor& waiter_executor(const WaiterPtr& waiter) noexcept;

// Suspends the calling coroutine until `waiter` fires (at once when it has
// fired already) and resumes it on its own executor. While suspended the
// coroutine counts as outstanding work of its executor. Supports Asio's
// per-operation cancellation: a cancelled wait throws
// boost::system::system_error(operation_aborted).
Task<void> suspend(const WaiterPtr& waiter);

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

}  // namespace runtime::detail
