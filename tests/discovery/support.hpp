// Shared helpers of the discovery tests: addresses, identities and
// interfaces, and running a test body on one io_context thread. The
// DiscoverySystem double is discovery/fake_system.hpp.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "discovery/fake_system.hpp"
#include "runtime/task.hpp"

namespace discovery::testing {

inline Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }

inline std::string device_id(char digit) { return "gc_" + std::string(64, digit); }

inline database::SharedIdentity identity(char digit, std::string name = "Desk") {
  auto id = std::make_shared<database::DeviceIdentity>();
  id->device_id = device_id(digit);
  id->device_name = std::move(name);
  return id;
}

inline platform::NetworkInterface veth(std::uint32_t index, const char* address, std::uint8_t prefix) {
  platform::NetworkInterface i;
  i.index = index;
  i.name = "veth" + std::to_string(index);
  i.hardware_type = platform::kHardwareEther;
  i.flags = platform::kFlagUp | platform::kFlagRunning | platform::kFlagLowerUp;
  i.oper_state = platform::OperState::Up;
  i.kind = "veth";
  i.ipv4 = {{ip(address).bits, prefix}};
  return i;
}

// Runs `body` on `io` on this thread until it ends.
inline void run(boost::asio::io_context& io, runtime::Task<void> body) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(done) << "the test body never finished";
}

// Lets every runnable handler run (the tasks under test make their progress).
inline runtime::Task<void> settle(int rounds = 50) {
  for (int i = 0; i < rounds; ++i)
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace discovery::testing
