/*
 * Picks the local private IPv4 addresses and netmasks that discovery may use. interface_counts
 * decides which interfaces qualify, select_lan_addresses gathers their private addresses, sorts
 * them and removes duplicates, and lan_ipv4_addresses reads the list from an interface source,
 * turning a read failure into a Discovery error.
 */
#include "discovery/lan_address.hpp"

#include <algorithm>

namespace discovery {

Ipv4Address netmask_from_prefix(std::uint8_t prefix_length) {
  // Handled apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives ~(2^8 − 1) =
  // 0xffffff00.
  if (prefix_length == 0) return Ipv4Address{0};
  if (prefix_length >= 32) return Ipv4Address{0xffffffffu};
  return Ipv4Address{~((std::uint32_t{1} << (32 - prefix_length)) - 1)};
}

bool interface_counts(const platform::NetworkInterface& interface) {
  using platform::OperState;
  if (interface.flags & platform::kFlagLoopback) return false;
  if (interface.hardware_type != platform::kHardwareEther) return false;
  // An unknown operational state counts as up only when both the UP and LOWER_UP flags are set.
  const bool up = interface.oper_state == OperState::Up ||
                  (interface.oper_state == OperState::Unknown &&
                   (interface.flags & (platform::kFlagUp | platform::kFlagLowerUp)) ==
                       (platform::kFlagUp | platform::kFlagLowerUp));
  if (!up) return false;
  return !platform::is_virtual_link_kind(interface.kind);
}

std::vector<LanAddress> select_lan_addresses(std::span<const platform::NetworkInterface> interfaces) {
  std::vector<LanAddress> collected;
  for (const auto& interface : interfaces) {
    if (!interface_counts(interface)) continue;
    for (const auto& entry : interface.ipv4) {
      const Ipv4Address address{entry.address};
      if (!is_private_ipv4(address)) continue;
      collected.push_back(LanAddress{address, netmask_from_prefix(entry.prefix_length)});
    }
  }
  std::ranges::stable_sort(collected, {}, [](const LanAddress& a) { return a.address; });
  auto duplicates = std::ranges::unique(collected);
  collected.erase(duplicates.begin(), duplicates.end());
  return collected;
}

Result<std::vector<LanAddress>> lan_ipv4_addresses(platform::NetworkInterfaces& source) {
  auto interfaces = source.list();
  if (!interfaces) return fail(UserErrorKind::Discovery);
  return select_lan_addresses(*interfaces);
}

Result<std::vector<LanAddress>> lan_ipv4_addresses() {
  // A new system source is made on each call.
  auto system = platform::make_system_network_interfaces();
  return lan_ipv4_addresses(*system);
}

}  // namespace discovery
