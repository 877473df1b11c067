// Reading NETLINK_ROUTE link and address messages, and deciding which of them
// are real changes. Kept apart from the sockets so tests can feed it bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "platform/network_interfaces.hpp"

namespace platform::netlink {

// One RTM_NEWLINK/RTM_DELLINK payload (after the nlmsghdr).
struct LinkMessage {
  NetworkInterface link;  // no addresses
  bool wireless_only = false;  // carries IFLA_WIRELESS: a wireless event, not a link change
};
std::optional<LinkMessage> parse_link(std::span<const std::uint8_t> payload);

// One RTM_NEWADDR/RTM_DELADDR payload; nothing for non-IPv4 families.
struct AddressMessage {
  std::uint32_t index = 0;
  InterfaceAddressV4 address;
};
std::optional<AddressMessage> parse_address(std::span<const std::uint8_t> payload);

// Tracks links and IPv4 addresses and says which messages change them.
class ChangeFilter {
 public:
  // Replaces everything known with a fresh dump.
  void reset(std::span<const NetworkInterface> interfaces);
  // Each returns true when the message is a real change.
  bool link_added_or_changed(const LinkMessage& message);
  bool link_removed(std::uint32_t index);
  bool address_added(const AddressMessage& message);
  bool address_removed(const AddressMessage& message);

 private:
  struct LinkState {
    std::uint32_t flags = 0;  // only up, running and lower-up
    OperState oper_state = OperState::Unknown;
    friend bool operator==(const LinkState&, const LinkState&) = default;
  };
  std::map<std::uint32_t, LinkState> links_;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>> addresses_;
};

// Walks the netlink messages in one datagram, calling `visit(header, payload)`
// for each until it returns false; false when the datagram is malformed.
template <class Visit>
bool for_each_message(std::span<const std::uint8_t> datagram, Visit&& visit);

}  // namespace platform::netlink

#include "platform/linux/netlink_messages_impl.hpp"
