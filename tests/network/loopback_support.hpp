// Helpers for tests that run two ends of a connection over 127.0.0.1.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "network/noise.hpp"

namespace network::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline database::DeviceIdentity make_identity(std::string name) {
  auto kp = noise::generate_key_pair();
  EXPECT_TRUE(kp);
  database::DeviceIdentity id;
  id.installation_id = "00000000-0000-4000-8000-000000000000";
  id.device_name = std::move(name);
  id.public_key = kp->public_key;
  id.private_key = kp->private_key;
  id.device_id = network::secure::device_id_for_key(kp->public_key);
  return id;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An io_context served by a few threads, an acceptor on 127.0.0.1 and a way
// to run one accepted and one dialled coroutine to their ends.
class Loopback {
 public:
  explicit Loopback(int threads = 4) : threads_(threads), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::io_context& io() { return io_; }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Runs `server` on the accepted socket and `client` on the dialled one,
  // each spawned on its own strand, until both finish (or `limit` passes, a
  // test failure).
  void run(std::function<asio::awaitable<void>(tcp::socket)> server,
           std::function<asio::awaitable<void>(tcp::socket)> client,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::atomic<int> done = 0;
    auto finished = [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "coroutine threw: " << ex.what();
        }
      }
      if (++done == 2) io_.stop();
    };
    auto server_strand = asio::make_strand(io_);
    auto client_strand = asio::make_strand(io_);
    asio::co_spawn(server_strand, [&, server_strand]() -> asio::awaitable<void> {
      tcp::socket s(server_strand);
      co_await acceptor_.async_accept(s, asio::use_awaitable);
      co_await server(std::move(s));
    }, asio::bind_executor(server_strand, finished));
    asio::co_spawn(client_strand, [&, client_strand]() -> asio::awaitable<void> {
      tcp::socket s(client_strand);
      co_await s.async_connect(endpoint(), asio::use_awaitable);
      co_await client(std::move(s));
    }, asio::bind_executor(client_strand, finished));
    asio::steady_timer guard(io_, limit);
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        ADD_FAILURE() << "loopback run did not finish in time";
        io_.stop();
      }
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads_; ++i) pool.emplace_back([&] { io_.run(); });
    io_.run();
    for (auto& t : pool) t.join();
    guard.cancel();
    io_.restart();
    // Let closes and readers wind down.
    io_.poll();
    io_.restart();
  }

 private:
  int threads_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

}  // namespace network::testing
