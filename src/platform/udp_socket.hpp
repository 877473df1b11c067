// IPv4 UDP sockets for discovery: a non-blocking socket bound to 0.0.0.0
// whose readability is a select source, for broadcasts or for multicast on a
// port shared with a system daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "runtime/awaitable.hpp"
#include "runtime/source.hpp"

namespace platform {

enum class UdpMode {
  // Broadcasts allowed.
  Broadcast,
  // Shares the port with other sockets (SO_REUSEADDR + SO_REUSEPORT, set
  // before binding), reports the arriving interface, TTL 255, multicast loop.
  Multicast,
};

struct UdpDatagram {
  std::size_t length = 0;        // the datagram's full length, even when the buffer held less
  std::uint32_t source = 0;      // IPv4, first octet most significant
  std::uint16_t port = 0;
  std::uint32_t interface_index = 0;  // Multicast sockets: the interface it arrived on; else 0
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Ready while a datagram or an error waits to be taken. Waits run on the
  // executor the socket was opened with.
  virtual runtime::SelectSource& readable() = 0;
  // Takes one datagram into `buffer` without waiting;
  // std::errc::operation_would_block when none waits.
  virtual std::expected<UdpDatagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) = 0;
  virtual std::error_code send_to(std::span<const std::uint8_t> payload, std::uint32_t address,
                                  std::uint16_t port) = 0;

  // Multicast group membership on one interface (by index and local address).
  virtual std::error_code join_group(std::uint32_t group, std::uint32_t interface_index,
                                     std::uint32_t local_address) = 0;
  virtual std::error_code leave_group(std::uint32_t group, std::uint32_t interface_index,
                                      std::uint32_t local_address) = 0;
  // The interface later multicast sends leave by.
  virtual std::error_code set_multicast_interface(std::uint32_t interface_index) = 0;

  // Closes the socket at once; later calls fail and the source stays pending.
  virtual void close() = 0;
};

// Opens a socket bound to 0.0.0.0:`port`; closed when destroyed.
std::expected<std::unique_ptr<UdpSocket>, std::error_code> open_udp_socket(runtime::Executor executor,
                                                                           std::uint16_t port, UdpMode mode);

}  // namespace platform
