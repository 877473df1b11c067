// Everything discovery reads from or sends to the system comes through one
// bundle, so that tests can run every task against fakes without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <variant>

#include "discovery/lan_address.hpp"
#include "discovery/mdns_engine.hpp"
#include "platform/network_interfaces.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/source.hpp"
#include "runtime/random.hpp"

namespace discovery {

struct Datagram {
  std::size_t length = 0;  // the datagram's full length, even when the buffer held less
  Ipv4Address source;
  std::uint16_t port = 0;
};

// A UDP socket bound to 0.0.0.0 with broadcasts allowed.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Ready while a datagram or an error waits to be taken.
  virtual runtime::SelectSource& readable() = 0;
  // Takes one datagram into `buffer` without waiting;
  // std::errc::operation_would_block when none waits.
  virtual std::expected<Datagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) = 0;
  virtual std::error_code send_to(std::span<const std::uint8_t> payload, Ipv4Address to, std::uint16_t port) = 0;
};

// News of the responder itself.
struct MonitorEvent {
  enum class Kind { ServiceAnnounced, Error, Other } kind = Kind::Other;
};
// News of services of the browsed type.
struct BrowseEvent {
  enum class Kind { Resolved, Removed, Other } kind = Kind::Other;
  mdns::ServiceResolved resolved;  // Resolved
  std::string full_name;           // Removed
};

// A started mDNS responder and browser. Destroying it tells it to shut down
// without waiting.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  virtual Result<runtime::Receiver<MonitorEvent>> monitor() = 0;
  virtual VoidResult disable_all_interfaces() = 0;
  virtual VoidResult enable_interface(Ipv4Address address) = 0;
  virtual VoidResult register_service(mdns::ServiceDescription service) = 0;
  virtual Result<runtime::Receiver<BrowseEvent>> browse(std::string_view service_type) = 0;
  // Asks for an orderly shutdown; the returned stream carries one status.
  virtual Result<runtime::Receiver<int>> shutdown() = 0;
};

struct DiscoveryTimings {
  std::chrono::milliseconds broadcast_interval{2000};
  std::chrono::milliseconds udp_retry_delay{3000};
  std::chrono::milliseconds mdns_refresh_interval{5000};
  std::chrono::milliseconds mdns_shutdown_wait{2000};
  std::chrono::milliseconds interface_settle_delay{300};
};

class DiscoverySystem {
 public:
  virtual ~DiscoverySystem() = default;
  virtual platform::NetworkInterfaces& interfaces() = 0;
  // Binds a UDP socket to 0.0.0.0:`port` and allows broadcasts on it.
  virtual std::expected<std::unique_ptr<DatagramSocket>, std::error_code> open_udp(std::uint16_t port) = 0;
  // Starts the mDNS responder on `port`.
  virtual Result<std::unique_ptr<MdnsResponder>> start_mdns(std::uint16_t port) = 0;
  virtual runtime::Clock& clock() = 0;
  virtual runtime::RandomSource& random() = 0;
  DiscoveryTimings timings;
};

// The real system: netlink, UDP sockets and our own responder on the given
// executor. `interfaces` may be null for the system's own.
std::shared_ptr<DiscoverySystem> make_system_discovery(runtime::Executor executor);

}  // namespace discovery
