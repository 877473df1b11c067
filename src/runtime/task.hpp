// Spawning tasks, sets of tasks whose completion can be awaited, and the
// blocking pool.
//
//   runtime::spawn(executor, serve(...));                     // detached
//
//   runtime::JoinSet<void> children;
//   children.spawn(executor, run_session(...));
//   auto done = co_await children.join_next();               // nullopt: none left
//   if (done && !*done) { done->error().kind ... }            // ended abnormally
//
//   runtime::BlockingPool pool(4);
//   auto r = co_await runtime::spawn_blocking(pool, [&] { return db.load(); });
//   if (!r) { /* threw, or never ran because the pool stopped */ }
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

// How a task or a blocking job ended other than by returning.
struct JoinError {
  enum class Kind {
    Exception,  // it threw; `exception` holds what
    NeverRan,   // the pool or runtime stopped before it ran
  };
  Kind kind;
  std::exception_ptr exception;
};

template <class T>
using Joined = std::expected<T, JoinError>;

// What a JoinError was, for the log: the exception's text, or "never ran".
std::string describe(const JoinError& error);

namespace detail {

// `ex` itself when it is a strand, else a new strand of it.
Executor serialized(Executor ex);

// Starts `task` on a strand of `ex` (on `ex` itself when it is one); `done`
// runs once when it ends (null: returned normally; otherwise what escaped it).
void spawn_with(Executor ex, Task<void> task, std::function<void(std::exception_ptr)> done);

class JoinSetCore : public SelectSource {
 public:
  // Ready when a finished result waits; Closed when no task is left at all
  // (spawning again reopens it).
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override { return waiters.add(waiter); }

  std::mutex mutex;
  std::size_t running = 0;
  std::size_t finished = 0;
  WaitList waiters;

 protected:
  ~JoinSetCore() = default;
};

template <class T>
class JoinSetState final : public JoinSetCore {
 public:
  std::deque<Joined<T>> results;
};

template <class T>
struct ResultSlot {
  std::optional<T> value;
};
template <>
struct ResultSlot<void> {};

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<ResultSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    slot->value.emplace(co_await std::move(task));
  }
}

}  // namespace detail

// Starts `task` without keeping a handle. An exception escaping it is logged
// as a warning.
//
// Every task runs on a strand: on `ex` when it is one, else on a new strand of
// `ex`. The coroutines of one task, including both sides of an `||` inside it,
// so never run at the same time on a multi-threaded runtime; Asio's awaitable
// operators are not safe otherwise (the group's cancellation state is shared
// by handlers that could run on different threads).
void spawn(Executor ex, Task<void> task);

// Tasks spawned together whose results are collected as they finish.
// Destroying the set detaches its tasks (they run on; results are dropped).
// Each task runs on a strand, as with spawn().
template <class T = void>
class JoinSet {
 public:
  JoinSet() : state_(std::make_shared<detail::JoinSetState<T>>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  void spawn(Executor ex, Task<T> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    state_->waiters.wake_all();
    auto slot = std::make_shared<detail::ResultSlot<T>>();
    std::weak_ptr<detail::JoinSetState<T>> weak = state_;
    detail::spawn_with(std::move(ex), detail::run_into<T>(std::move(task), slot),
                       [weak, slot](std::exception_ptr e) {
                         auto s = weak.lock();
                         if (!s) return;
                         {
                           std::lock_guard lock(s->mutex);
                           --s->running;
                           ++s->finished;
                           if (e) {
                             s->results.push_back(std::unexpected(JoinError{JoinError::Kind::Exception, e}));
                           } else if constexpr (std::is_void_v<T>) {
                             s->results.push_back(Joined<T>{});
                           } else {
                             s->results.push_back(Joined<T>(std::move(*slot->value)));
                           }
                         }
                         s->waiters.wake_all();
                       });
  }

  // The next finished task's result; nullopt when the set holds no task.
  Task<std::optional<Joined<T>>> join_next() {
    for (;;) {
      if (auto r = try_join_next()) co_return r;
      if (empty()) co_return std::nullopt;
      co_await wait_ready(*state_);
    }
  }

  // A finished task's result if one is waiting.
  std::optional<Joined<T>> try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->results.empty()) return std::nullopt;
    Joined<T> r = std::move(state_->results.front());
    state_->results.pop_front();
    --state_->finished;
    return r;
  }

  // Tasks not yet collected (running or finished).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->finished;
  }
  bool empty() const { return size() == 0; }

  // Ready when a finished result waits; closed (skipped by select) while the
  // set is empty. select takes nothing: the winner calls try_join_next().
  SelectSource& select_source() { return *state_; }

 private:
  std::shared_ptr<detail::JoinSetState<T>> state_;
};

// Threads for work that blocks: store calls, file-system work, the update
// request. stop() (or destruction) ends the pool; jobs that have not started
// then end as JoinError::NeverRan, and jobs submitted afterwards at once.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits for running jobs to finish; queued ones end as NeverRan.
  void stop();

  // Runs `job` on a pool thread, or calls `never_ran` if it cannot run. Exactly
  // one of the two is called, once.
  void submit(std::move_only_function<void()> job, std::move_only_function<void()> never_ran);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class R>
struct BlockingJob {
  CompletionFlag done;
  std::optional<Joined<R>> result;
};

}  // namespace detail

// Runs `f` on the blocking pool and waits for it. An exception thrown by `f`,
// or the pool stopping before `f` ran, is returned as a JoinError.
template <class F, class R = std::invoke_result_t<F&>>
Task<Joined<R>> spawn_blocking(BlockingPool& pool, F f) {
  auto job = std::make_shared<detail::BlockingJob<R>>();
  pool.submit(
      [job, f = std::move(f)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            job->result.emplace();
          } else {
            job->result.emplace(f());
          }
        } catch (...) {
          job->result.emplace(std::unexpected(JoinError{JoinError::Kind::Exception, std::current_exception()}));
        }
        job->done.set();
      },
      [job] {
        job->result.emplace(std::unexpected(JoinError{JoinError::Kind::NeverRan, nullptr}));
        job->done.set();
      });
  co_await wait_ready(job->done);
  co_return std::move(*job->result);
}

// Runs `function(arguments...)` the same way. The arguments are moved (or
// copied) into the job, so a coroutine can pass them without naming a lambda
// first (see runtime/await_safety.hpp).
template <class Fn, class First, class... Rest>
auto spawn_blocking(BlockingPool& pool, Fn function, First&& first, Rest&&... rest)
    -> Task<Joined<std::invoke_result_t<Fn&, std::decay_t<First>, std::decay_t<Rest>...>>> {
  auto bound = [function, first = std::decay_t<First>(std::forward<First>(first)),
                ... rest = std::decay_t<Rest>(std::forward<Rest>(rest))]() mutable {
    return function(std::move(first), std::move(rest)...);
  };
  return spawn_blocking(pool, std::move(bound));
}

}  // namespace runtime
