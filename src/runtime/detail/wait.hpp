// The waiting machinery shared by every primitive: a one-shot waiter that
// resumes a suspended coroutine on that coroutine's own executor. Lists of
// registered waiters and the interface `select` uses to look at a source are
// public (runtime/source.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/awaitable.hpp"
#include "runtime/source.hpp"

namespace runtime::detail {

// The public source interface (runtime/source.hpp) under the names the
// primitives' own code uses.
using runtime::CompletionFlag;
using runtime::Readiness;
using runtime::Registration;
using runtime::SelectSource;
using runtime::WaiterPtr;
using runtime::WaitList;
using runtime::wait_ready;

// One suspended wait (see WaiterPtr).
class Waiter;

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

}  // namespace runtime::detail
