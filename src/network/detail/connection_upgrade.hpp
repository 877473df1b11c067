// The WebSocket upgrade of a Connection (the HTTP request or response).
#pragma once

#include "network/detail/connection_impl.hpp"

namespace network::secure::detail {

template <class NextLayer>
boost::asio::awaitable<boost::system::error_code> Connection<NextLayer>::upgrade_on_strand(
    std::optional<std::string> client_path, Clock::time_point deadline) {
  namespace asio = boost::asio;
  // The shared_ptr held in `keep` keeps the connection alive across both awaits, even if every
  // other owner lets go while the upgrade is in flight.
  auto keep = shared_from_this();
  begin_guard(deadline);
  // Set before any I/O, because write_on_strand passes `client_` to frame_size to count the
  // masking key that client frames carry.
  client_ = client_path.has_value();
  boost::system::error_code ec;
  if (client_path) {
    const auto done = co_await ws_.async_handshake(std::string(PLACEHOLDER_HOST), *client_path,
                                                   asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(done);
  } else {
    const auto done = co_await ws_.async_accept(asio::as_tuple(asio::use_awaitable));
    ec = std::get<0>(done);
  }
  // When the guard timer fired first, it closed the stream, so any error from the handshake is
  // replaced by timed_out.
  if (end_guard()) ec = asio::error::timed_out;
  co_return ec;
}

}  // namespace network::secure::detail
