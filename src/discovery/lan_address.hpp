// This PC's private IPv4 networks, and the subscription that wakes discovery
// when the PC's interfaces change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "protocol/ipv4.hpp"
#include "runtime/error.hpp"

namespace discovery {

// Discovery speaks the program's one address type.
using protocol::Ipv4Address;
using protocol::is_private_ipv4;

// One local interface address on a private network.
struct LanAddress {
  Ipv4Address address;
  Ipv4Address netmask;

  // True when (x XOR address) AND netmask is zero.
  bool subnet_contains(Ipv4Address x) const { return ((x.bits ^ address.bits) & netmask.bits) == 0; }
  Ipv4Address directed_broadcast() const { return Ipv4Address{address.bits | ~netmask.bits}; }
  friend bool operator==(const LanAddress&, const LanAddress&) = default;
};

// The netmask of an on-link prefix length (lengths above 32 count as 32).
Ipv4Address netmask_from_prefix(std::uint8_t prefix_length);

// Whether discovery may use an interface: up, Ethernet-type, not loopback
// and not a virtual kind that stands for no LAN of its own (bridge, bond,
// VLAN, macvlan/ipvlan, tun/tap, WireGuard, dummy, VXLAN, WWAN). A veth
// counts: it is how a container or namespace sits on a LAN.
bool interface_counts(const platform::NetworkInterface& interface);

// The private addresses of the interfaces that count, sorted by address
// (stable), with neighbouring duplicates collapsed.
std::vector<LanAddress> select_lan_addresses(std::span<const platform::NetworkInterface> interfaces);

// The list above, read from `source` at every call; UserErrorKind::Discovery
// when the interfaces cannot be read.
Result<std::vector<LanAddress>> lan_ipv4_addresses(platform::NetworkInterfaces& source);
// The same, read from the system.
Result<std::vector<LanAddress>> lan_ipv4_addresses();

}  // namespace discovery
