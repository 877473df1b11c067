// The coroutine type every asynchronous function in the program returns, and
// the executor tasks run on. Light on purpose: only Asio's awaitable header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace runtime {

// A coroutine on the async runtime: `runtime::Task<int> f() { co_return 1; }`.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The executor of the async runtime (an io_context's, possibly through a strand).
using Executor = boost::asio::any_io_executor;

}  // namespace runtime
