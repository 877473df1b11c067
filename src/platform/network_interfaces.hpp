// The machine's network interfaces as the kernel reports them, and a feed that
// says when they change. Discovery decides which interfaces it uses; this
// service only reports what is there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace platform {

// Kernel values, repeated here so that callers need no system headers.
inline constexpr std::uint16_t kHardwareEther = 1;       // ARPHRD_ETHER
inline constexpr std::uint16_t kHardwareLoopback = 772;  // ARPHRD_LOOPBACK
inline constexpr std::uint32_t kFlagUp = 0x1;            // IFF_UP
inline constexpr std::uint32_t kFlagLoopback = 0x8;      // IFF_LOOPBACK
inline constexpr std::uint32_t kFlagRunning = 0x40;      // IFF_RUNNING
inline constexpr std::uint32_t kFlagLowerUp = 0x10000;   // IFF_LOWER_UP

// RFC 2863 operational state, numbered as the kernel numbers IF_OPER_*.
enum class OperState : std::uint8_t {
  Unknown = 0,
  NotPresent = 1,
  Down = 2,
  LowerLayerDown = 3,
  Testing = 4,
  Dormant = 5,
  Up = 6,
};

struct InterfaceAddressV4 {
  std::uint32_t address = 0;       // first octet most significant
  std::uint8_t prefix_length = 0;  // on-link prefix, 0..32
  friend bool operator==(const InterfaceAddressV4&, const InterfaceAddressV4&) = default;
};

struct NetworkInterface {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t hardware_type = 0;  // ARPHRD_*
  std::uint32_t flags = 0;          // IFF_*
  OperState oper_state = OperState::Unknown;
  std::string kind;                 // the link kind ("veth", "bridge", ...); empty for plain hardware
  std::vector<InterfaceAddressV4> ipv4;  // in the order the kernel listed them
};

// Whether a link kind (NetworkInterface::kind) stands for no LAN of its own:
// bridge, bond, VLAN, macvlan/macvtap, ipvlan/ipvtap, tun/tap, WireGuard,
// dummy, VXLAN or WWAN. A veth does not: it is how a container or namespace
// sits on a LAN; nor does plain hardware (no kind).
bool is_virtual_link_kind(std::string_view kind);

class NetworkInterfaces {
 public:
  // A live change feed; destroying it stops the feed, and once the destructor
  // has returned the callback is never called again.
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };

  virtual ~NetworkInterfaces() = default;

  // Every interface with its IPv4 addresses, read afresh at each call.
  // UserErrorKind::Discovery when the system cannot be read.
  virtual Result<std::vector<NetworkInterface>> list() = 0;

  // Calls `on_change` (from a thread of the service) whenever an interface is
  // added or removed, goes up or down, or gains or loses an IPv4 address.
  // Refreshes that change nothing (address lifetimes, wireless statistics)
  // do not call it. UserErrorKind::Discovery when the feed cannot be opened.
  virtual Result<std::unique_ptr<Subscription>> subscribe(std::function<void()> on_change) = 0;
};

// The kernel's interfaces, read over a NETLINK_ROUTE socket.
std::unique_ptr<NetworkInterfaces> make_system_network_interfaces();

}  // namespace platform
