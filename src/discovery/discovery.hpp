// Nearby discovery: finds other devices on this PC's private IPv4 networks by
// UDP broadcast and by mDNS, and reports them to the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/identity.hpp"
#include "discovery/lan_address.hpp"
#include "protocol/advertisement.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/notify.hpp"
#include "runtime/random.hpp"
#include "runtime/version.hpp"

namespace discovery {

class DiscoverySystem;

inline constexpr std::uint16_t DISCOVERY_PORT = 38420;
inline constexpr std::size_t DISCOVERY_CHANNEL_CAPACITY = 128;
inline constexpr std::size_t MAX_DISCOVERY_DATAGRAM = 2048;
inline constexpr std::size_t MAX_DISCOVERY_SENDERS = 128;
inline constexpr std::size_t MAX_MDNS_SERVICES = 128;
inline constexpr std::string_view MDNS_SERVICE_TYPE = "_gc-sorn._tcp.local.";
inline constexpr std::string_view MDNS_PLATFORM = "linux";
inline constexpr std::string_view CURRENT_VERSION = runtime::APP_VERSION;

// A device that passed validation: its id, its name and the address it
// advertised from, with the port it advertised.
struct DiscoveredDevice {
  std::string device_id;
  std::string device_name;
  Ipv4Address address;
  std::uint16_t port = 0;
  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// What discovery tells the controller.
struct DiscoveryEvent {
  struct Found {
    DiscoveredDevice device;
    friend bool operator==(const Found&, const Found&) = default;
  };
  // The PC's networks may have changed; the current pass is being restarted.
  struct NetworkChanged {
    friend bool operator==(const NetworkChanged&, const NetworkChanged&) = default;
  };
  // Part of discovery cannot work.
  struct Limited {
    friend bool operator==(const Limited&, const Limited&) = default;
  };
  std::variant<Found, NetworkChanged, Limited> value;
  friend bool operator==(const DiscoveryEvent&, const DiscoveryEvent&) = default;
};

// The single-permit wake signal the controller shares with discovery; it
// restarts discovery after a network change or a resume from sleep.
using DiscoveryWake = runtime::Notify;

// The checks every received advertisement passes before anything else sees
// it; Protocol for every refusal.
Result<DiscoveredDevice> validate_advertisement(const protocol::Advertisement& advertisement, Ipv4Address sender,
                                                const std::vector<LanAddress>& lan_addresses,
                                                std::string_view own_device_id);

// Delivers `event` unless `token` is cancelled first; false when the event
// was dropped (token cancelled, or the receiver gone).
runtime::Task<bool> forward_event(DiscoveryEvent event, runtime::Sender<DiscoveryEvent>& events,
                                  const runtime::CancellationToken& token,
                                  runtime::RandomSource& random = runtime::os_random());

// The subscription to interface changes; destroying it stops the feed before
// the wake signal is released.
class InterfaceChangeRegistration {
 public:
  InterfaceChangeRegistration(std::shared_ptr<DiscoveryWake> wake,
                              std::unique_ptr<platform::NetworkInterfaces::Subscription> handle)
      : wake_(std::move(wake)), handle_(std::move(handle)) {}
  InterfaceChangeRegistration(InterfaceChangeRegistration&&) noexcept = default;
  InterfaceChangeRegistration& operator=(InterfaceChangeRegistration&& other) noexcept {
    if (this != &other) {
      handle_ = std::move(other.handle_);  // stops our old feed before its wake is released
      wake_ = std::move(other.wake_);
    }
    return *this;
  }
  ~InterfaceChangeRegistration() { handle_.reset(); }

 private:
  std::shared_ptr<DiscoveryWake> wake_;  // declared first: released last
  std::unique_ptr<platform::NetworkInterfaces::Subscription> handle_;
};

Result<InterfaceChangeRegistration> register_interface_changes(platform::NetworkInterfaces& interfaces,
                                                               std::shared_ptr<DiscoveryWake> wake);
// What the change feed calls: notifies the DiscoveryWake at `context`, if any.
void interface_change_callback(void* context) noexcept;

// "gc-" and the first 32 hex digits of a well-formed device id; Protocol otherwise.
Result<std::string> short_device_id(std::string_view device_id);
// The label followed by ".local.".
std::string mdns_host_name(std::string_view instance_label);

// The discovery supervisor: runs discovery in passes until `stop` is
// cancelled, restarting the pass whenever `wake` is notified.
runtime::Task<void> run_discovery(database::SharedIdentity identity, runtime::Sender<DiscoveryEvent> events,
                                  std::shared_ptr<DiscoveryWake> wake, runtime::CancellationToken stop,
                                  std::uint16_t session_port);
// The same on an injected system (interfaces, sockets, responder, clock, randomness).
runtime::Task<void> run_discovery(std::shared_ptr<DiscoverySystem> system, database::SharedIdentity identity,
                                  runtime::Sender<DiscoveryEvent> events, std::shared_ptr<DiscoveryWake> wake,
                                  runtime::CancellationToken stop, std::uint16_t session_port);

}  // namespace discovery
