#include <algorithm>
#include <array>

#include "platform/network_interfaces.hpp"

namespace platform {

bool is_virtual_link_kind(std::string_view kind) {
  // The kernel's names (IFLA_INFO_KIND) of the virtual links in question.
  static constexpr std::array<std::string_view, 12> kVirtualKinds = {
      "bridge", "bond", "vlan", "macvlan", "macvtap", "ipvlan", "ipvtap",
      "tun", "wireguard", "dummy", "vxlan", "wwan"};
  return std::ranges::find(kVirtualKinds, kind) != kVirtualKinds.end();
}

}  // namespace platform
