// The WebSocket message reads and writes over TCP.
#include "network/detail/connection_io.hpp"

namespace network::secure::detail {

template boost::asio::awaitable<VoidResult> Connection<boost::asio::ip::tcp::socket>::write_on_strand(
    std::span<const std::uint8_t>, Clock::time_point);
template boost::asio::awaitable<void> Connection<boost::asio::ip::tcp::socket>::read_loop(
    std::shared_ptr<Connection<boost::asio::ip::tcp::socket>>);

}  // namespace network::secure::detail
