#include "discovery/lan_address.hpp"

#include <algorithm>
#include <charconv>

namespace discovery {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::uint32_t bits = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    while (p != end && *p >= '0' && *p <= '9' && p - start < 3) ++p;
    if (p == start) return std::nullopt;
    if (p - start > 1 && *start == '0') return std::nullopt;  // no leading zeros
    unsigned value = 0;
    std::from_chars(start, p, value);
    if (value > 255) return std::nullopt;
    bits = (bits << 8) | value;
  }
  if (p != end) return std::nullopt;
  return Ipv4Address{bits};
}

std::string Ipv4Address::to_string() const {
  return std::to_string(bits >> 24) + '.' + std::to_string((bits >> 16) & 0xff) + '.' +
         std::to_string((bits >> 8) & 0xff) + '.' + std::to_string(bits & 0xff);
}

bool is_private_ipv4(Ipv4Address address) {
  const std::uint32_t first = address.bits >> 24;
  const std::uint32_t second = (address.bits >> 16) & 0xff;
  if (first == 10) return true;
  if (first == 172 && second >= 16 && second <= 31) return true;
  return first == 192 && second == 168;
}

Ipv4Address netmask_from_prefix(std::uint8_t prefix_length) {
  if (prefix_length == 0) return Ipv4Address{0};
  if (prefix_length >= 32) return Ipv4Address{0xffffffffu};
  return Ipv4Address{~((std::uint32_t{1} << (32 - prefix_length)) - 1)};
}

bool interface_counts(const platform::NetworkInterface& interface) {
  using platform::OperState;
  if (interface.flags & platform::kFlagLoopback) return false;
  if (interface.hardware_type != platform::kHardwareEther) return false;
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
  auto system = platform::make_system_network_interfaces();
  return lan_ipv4_addresses(*system);
}

}  // namespace discovery
