// Helpers for driving coroutines in tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "runtime/awaitable.hpp"

namespace test {

namespace asio = boost::asio;

// Runs `task` on `io` (on this thread) until it completes and returns its
// result; rethrows what escaped it.
template <class T>
T run(asio::io_context& io, runtime::Task<T> task) {
  bool done = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
    if (!done) throw std::logic_error("task did not complete");
  } else {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
      done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
    if (!done) throw std::logic_error("task did not complete");
    return std::move(*result);
  }
}

// Runs every handler that is ready now, without waiting.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace test
