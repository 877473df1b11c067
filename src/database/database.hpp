// The store handle: one SQLite connection behind one mutex, shared by
// reference count. Every store operation after start-up runs through
// Database::call on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/sqlite.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/error.hpp"

namespace runtime {
class BlockingPool;
}

namespace database {

namespace detail {
template <class R>
struct is_store_result : std::false_type {};
template <class T>
struct is_store_result<std::expected<T, Error>> : std::true_type {};
template <class T>
struct is_store_result<std::expected<T, UserErrorKind>> : std::true_type {};
}  // namespace detail

class Database {
 public:
  // Takes over the connection; copies of the handle share it, and it is
  // closed when the last copy goes. Operations run on `pool`, which must
  // outlive every call.
  Database(Connection connection, runtime::BlockingPool& pool);

  // Inside a coroutine, never write the operation as a lambda within the
  // co_await expression itself (runtime/await_safety.hpp). Name it first, or
  // pass a function and its arguments:
  //
  //   auto op = [id, key](database::Connection& c) { return check_trusted_peer(c, id, key); };
  //   auto trusted = co_await db.call(std::move(op));
  //   auto trusted = co_await db.call(database::check_trusted_peer, id, key);
  //
  // Runs `operation(Connection&)` on a worker of the blocking pool with the
  // connection locked, and completes with its result (a Result<T> or
  // VoidResult). Completes with UserErrorKind::Database without running the
  // operation when the handle is broken, and when the worker ends abnormally
  // or the job never runs. An operation that throws marks the handle broken
  // for the rest of the run. Once handed to the pool the operation runs to its
  // end even if the caller stops waiting.
  template <class F>
  auto call(F&& operation) const -> runtime::Task<std::invoke_result_t<std::decay_t<F>&, Connection&>> {
    // The coroutine is lazy: it holds its own copy of the handle, so the
    // handle the caller used may go before the call is awaited.
    return call_with(*this, std::decay_t<F>(std::forward<F>(operation)));
  }

  // Runs `function(connection, arguments...)` the same way; the arguments are
  // copied (or moved) into the call and passed to the function as lvalues.
  template <class Fn, class First, class... Rest>
  auto call(Fn function, First&& first, Rest&&... rest) const
      -> runtime::Task<std::invoke_result_t<Fn&, Connection&, std::decay_t<First>&, std::decay_t<Rest>&...>> {
    auto bound = [function, first = std::decay_t<First>(std::forward<First>(first)),
                  ... rest = std::decay_t<Rest>(std::forward<Rest>(rest))](Connection& connection) mutable {
      return function(connection, first, rest...);
    };
    return call_with(*this, std::move(bound));
  }

  // True once an operation has ended abnormally while holding the lock.
  bool is_broken() const noexcept;

  // Runs `operation` on the calling thread under the lock with the same rules
  // as call (broken flag included). For blocking contexts only (tests, tools).
  template <class F>
  auto call_blocking(F operation) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::optional<R> slot;
    const bool finished =
        run_locked_here([&](Connection& connection) { slot.emplace(operation(connection)); });
    if (!finished || !slot) return R(std::unexpect, UserErrorKind::Database);
    return std::move(*slot);
  }

  struct Shared;

 private:
  using Job = std::move_only_function<void(Connection&)>;

  template <class F>
  static auto call_with(Database self, F operation) -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_store_result<R>::value, "a store operation returns Result<T> or VoidResult");
    auto slot = std::make_shared<std::optional<R>>();
    // The job is named before the await (runtime/await_safety.hpp).
    Job job = [operation = std::move(operation), slot](Connection& connection) mutable {
      slot->emplace(operation(connection));
    };
    const bool finished = co_await self.run_locked(std::move(job));
    if (!finished || !slot->has_value()) co_return R(std::unexpect, UserErrorKind::Database);
    co_return std::move(**slot);
  }

  // Hands the job to the blocking pool; true when it ran to its end.
  runtime::Task<bool> run_locked(Job job) const;
  bool run_locked_here(Job job) const;

  std::shared_ptr<Shared> shared_;
};

// Closes every store connection still open in the process, for a stop that
// cannot wait for its owners any longer: each is closed under its lock once
// the operation it runs (if any) has ended, and every later operation on it
// fails with UserErrorKind::Database. A store whose operation does not end
// within `wait` is left as it is. Returns how many stores were left open.
// Any thread.
std::size_t close_open_stores(std::chrono::milliseconds wait);

}  // namespace database
