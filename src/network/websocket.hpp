// One WebSocket connection as the secure channel uses it: binary messages
// only, one long-lived reader per connection, and deadlines that close the
// connection when they pass.
//
// Threading: a WebSocket has at most one send and one receive in flight at a
// time. Every operation on the underlying stream runs on a strand the
// connection makes for itself, so the owning task may run on any executor.
// The connection's reader hands whole messages on, so a receive abandoned
// mid-wait (a runtime::select it lost, or a cancelled `||` branch) loses
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/source.hpp"
#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace network::secure {

// The host name a client puts in its upgrade request; never resolved.
inline constexpr std::string_view PLACEHOLDER_HOST = "peer.wickerfrond.local";
inline constexpr std::string_view CONTROL_PATH = "/control";
inline constexpr std::string_view FILES_PATH = "/files";
// The largest WebSocket message and frame.
inline constexpr std::size_t MAX_FRAME = 65535;

// A new socket for the same connection on a fresh strand of `executor`.
boost::asio::ip::tcp::socket on_strand(boost::asio::ip::tcp::socket socket,
                                       const boost::asio::any_io_executor& executor);

// One WebSocket connection, configured for this system: largest message and
// frame 65,535 bytes, binary messages, no fragmentation, no compression, no
// keep-alive pings or built-in timeouts. Moving is cheap; dropping the last
// handle closes the connection. The stream under it is TCP in the program
// and may be an in-memory stream in tests (network/detail/connection_*.hpp).
class WebSocket {
 public:
  struct Impl;

  WebSocket() = default;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  bool valid() const noexcept { return impl_ != nullptr; }
  // Sends one binary message, waiting at most `timeout`. Network on failure
  // or expiry (the connection is then closed), and when the caller is
  // cancelled meanwhile (the connection is closed too).
  boost::asio::awaitable<VoidResult> send(std::span<const std::uint8_t> message,
                                          std::chrono::steady_clock::duration timeout);
  // The next whole binary message no longer than `max_size`, waiting at most
  // `timeout`. Network: expiry, end of stream, stream error (a message or
  // frame over 65,535 bytes included), or the caller cancelled while waiting
  // (nothing is consumed then). Protocol: a text, ping, pong or close
  // message, or a binary message over `max_size`. The returned buffer is
  // wiped when freed.
  boost::asio::awaitable<Result<runtime::SecureBytes>> receive(std::size_t max_size,
                                                              std::chrono::steady_clock::duration timeout);
  // Ready once a message (or the end of the stream) is waiting; for
  // runtime::select. Consumes nothing.
  runtime::SelectSource& incoming();
  // Closes the connection at once (no close message).
  void close() noexcept;

  Impl* impl() const noexcept { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Client side of the upgrade: requests ws://peer.wickerfrond.local<path>.
// Network on failure or when it takes longer than `timeout`.
boost::asio::awaitable<Result<WebSocket>> connect_websocket(boost::asio::ip::tcp::socket socket,
                                                           std::string_view path,
                                                           std::chrono::steady_clock::duration timeout);
// Server side of the upgrade: any request target, host and origin accepted.
boost::asio::awaitable<Result<WebSocket>> accept_websocket(boost::asio::ip::tcp::socket socket,
                                                          std::chrono::steady_clock::duration timeout);

}  // namespace network::secure
