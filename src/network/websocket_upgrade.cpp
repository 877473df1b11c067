// The WebSocket upgrade over TCP, compiled apart from the message reads and
// writes so the two costly instantiations build in parallel.
#include "network/detail/connection_upgrade.hpp"

namespace network::secure::detail {

template boost::asio::awaitable<boost::system::error_code>
Connection<boost::asio::ip::tcp::socket>::upgrade_on_strand(std::optional<std::string>, Clock::time_point);

}  // namespace network::secure::detail
