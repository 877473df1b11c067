// The message reads and writes of a Connection.
#pragma once

#include "network/detail/connection_impl.hpp"

namespace network::secure::detail {

template <class NextLayer>
boost::asio::awaitable<VoidResult> Connection<NextLayer>::write_on_strand(std::span<const std::uint8_t> message,
                                                                          Clock::time_point deadline) {
  namespace asio = boost::asio;
  auto keep = shared_from_this();
  if (owner_closed()) co_return fail(UserErrorKind::Network);
  begin_guard(deadline);
  auto& tally = ws_.next_layer();
  tally.written = 0;
  const auto written =
      co_await ws_.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(written);
  const bool expired = end_guard();
  // The WebSocket layer reports a write as aborted when the read side saw
  // the peer hang up before this write's completion ran, even though the
  // whole frame had already gone to the socket. That message was sent; one
  // whose frame was cut short was not.
  if (ec == asio::error::operation_aborted && tally.written == frame_size(message.size(), client_) && !expired &&
      !owner_closed())
    ec = {};
  if (ec || expired) {
    if (!owner_closed()) {
      if (expired)
        log_cause("WebSocket send failed", "timed out");
      else
        log_cause("WebSocket send failed", ec);
    }
    close_stream(false);
    if (expired) co_return fail(UserErrorKind::Network, "WebSocket send timed out");
    co_return fail(UserErrorKind::Network, "WebSocket send", ec);
  }
  co_return VoidResult{};
}

template <class NextLayer>
boost::asio::awaitable<void> Connection<NextLayer>::read_loop(std::shared_ptr<Connection> self) {
  namespace asio = boost::asio;
  // Awaits stay out of loop conditions (runtime/await_safety.hpp).
  for (;;) {
    const bool wanted = co_await self->wait_for_demand();
    if (!wanted) co_return;
    boost::beast::flat_buffer buffer = self->take_spare();
    const auto read = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) {
      if (!self->owner_closed()) log_cause("WebSocket stream ended", std::get<0>(read));
      self->push_end(Kind::Ended);
      co_return;
    }
    if (!self->ws_.got_binary()) {
      log_cause("WebSocket stream ended", "text message");
      self->push_end(Kind::NotBinary);
      co_return;
    }
    self->push_message(std::move(buffer));
  }
}

}  // namespace network::secure::detail
