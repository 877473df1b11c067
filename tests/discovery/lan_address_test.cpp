/*
 * Tests the discovery layer's IPv4 handling: parsing dotted-decimal text, picking out private
 * ranges, deriving netmask, subnet and broadcast, deciding which interfaces count, and choosing
 * the sorted, deduplicated list of LAN addresses. The helpers build addresses and a baseline
 * Ethernet interface that counts, so each rule test changes one field of it. The last test goes
 * through a fake interface source to cover an empty success and a failed listing.
 */
#include "discovery/lan_address.hpp"

#include <gtest/gtest.h>

#include "platform/fake/network_interfaces.hpp"

namespace discovery {
namespace {

using platform::NetworkInterface;
using platform::OperState;

// The parse result is dereferenced without a check, so only well-formed literals may be passed
// here.
Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }

// Pairs the raw address bits with a prefix length, the form the platform layer uses to report
// interface addresses.
platform::InterfaceAddressV4 v4(const char* text, std::uint8_t prefix) { return {ip(text).bits, prefix}; }

// Builds an interface that interface_counts accepts: Ethernet hardware, up, running and lower-up
// flags, and operational state Up. The name follows the index, so index 3 gives "eth3", and an
// empty kind stands for a plain device.
NetworkInterface ethernet(std::uint32_t index, std::vector<platform::InterfaceAddressV4> addresses,
                          std::string kind = "") {
  NetworkInterface i;
  i.index = index;
  i.name = "eth" + std::to_string(index);
  i.hardware_type = platform::kHardwareEther;
  i.flags = platform::kFlagUp | platform::kFlagRunning | platform::kFlagLowerUp;
  i.oper_state = OperState::Up;
  i.kind = std::move(kind);
  i.ipv4 = std::move(addresses);
  return i;
}

TEST(Ipv4AddressTest, ParsesDottedDecimalOnly) {
  EXPECT_EQ(ip("192.168.1.20"), Ipv4Address::from_octets(192, 168, 1, 20));
  EXPECT_EQ(ip("192.168.1.20").to_string(), "192.168.1.20");
  // Each rejected string shows one rule: exactly four parts, no trailing dot or space, no empty or
  // non-digit part, no leading zero, and each part at most 255.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "256.1.1.1", "01.2.3.4", "1..2.3", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
}

TEST(PrivateAddressTest, OnlyTheThreeRanges) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"172.16.0.1", true},
      {"172.31.255.254", true},  {"192.168.0.1", true},     {"172.15.255.255", false},
      {"172.32.0.1", false},     {"169.254.1.1", false},    {"127.0.0.1", false},
      {"100.64.0.1", false},     {"8.8.8.8", false},        {"192.167.1.1", false},
      {"11.0.0.1", false},       {"192.169.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_ipv4(ip(c.address)), c.is_private) << c.address;
}

TEST(LanAddressTest, SubnetAndBroadcast) {
  LanAddress lan{ip("192.168.1.20"), netmask_from_prefix(24)};
  EXPECT_EQ(lan.netmask, ip("255.255.255.0"));
  EXPECT_TRUE(lan.subnet_contains(ip("192.168.1.30")));
  EXPECT_FALSE(lan.subnet_contains(ip("192.168.2.30")));
  EXPECT_EQ(lan.directed_broadcast(), ip("192.168.1.255"));
  // Prefixes 0 and 32 are the edge cases, giving an all-zero mask and an all-ones mask.
  EXPECT_EQ(netmask_from_prefix(0), ip("0.0.0.0"));
  EXPECT_EQ(netmask_from_prefix(32), ip("255.255.255.255"));
  EXPECT_EQ(netmask_from_prefix(8), ip("255.0.0.0"));
}

TEST(InterfaceRuleTest, WhichInterfacesCount) {
  auto base = ethernet(2, {});
  EXPECT_TRUE(interface_counts(base));
  // A veth counts like plain Ethernet, while each virtual kind in the loop below is refused.
  EXPECT_TRUE(interface_counts(ethernet(2, {}, "veth")));
  for (const char* kind : {"bridge", "bond", "vlan", "macvlan", "ipvlan", "tun", "wireguard", "dummy", "vxlan", "wwan"})
    EXPECT_FALSE(interface_counts(ethernet(2, {}, kind))) << kind;

  auto loopback = base;
  loopback.flags |= platform::kFlagLoopback;
  EXPECT_FALSE(interface_counts(loopback));
  auto not_ether = base;
  not_ether.hardware_type = 65534;  // ARPHRD_NONE, as tunnels report
  EXPECT_FALSE(interface_counts(not_ether));
  auto down = base;
  down.oper_state = OperState::Down;
  EXPECT_FALSE(interface_counts(down));
  auto dormant = base;
  dormant.oper_state = OperState::Dormant;
  EXPECT_FALSE(interface_counts(dormant));
  // A driver that reports no operational state counts when up with a carrier.
  auto unknown = base;
  unknown.oper_state = OperState::Unknown;
  EXPECT_TRUE(interface_counts(unknown));
  // With only Up left, the running and lower-up flags are gone, so an interface in Unknown state
  // no longer counts.
  unknown.flags = platform::kFlagUp;
  EXPECT_FALSE(interface_counts(unknown));
}

TEST(SelectLanAddressesTest, SortsFiltersAndCollapses) {
  std::vector<NetworkInterface> interfaces = {
      ethernet(3, {v4("192.168.1.20", 24), v4("169.254.3.3", 16), v4("8.8.8.8", 24)}),  // Wi-Fi-like
      ethernet(2, {v4("10.0.0.5", 8)}),
  };
  auto list = select_lan_addresses(interfaces);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (LanAddress{ip("10.0.0.5"), ip("255.0.0.0")}));
  EXPECT_EQ(list[1], (LanAddress{ip("192.168.1.20"), ip("255.255.255.0")}));

  // The same address and mask on two interfaces gives one entry; two masks give
  // two neighbouring entries in collection order.
  interfaces = {ethernet(2, {v4("10.0.0.5", 24)}), ethernet(3, {v4("10.0.0.5", 24), v4("10.0.0.5", 16)}),
                ethernet(4, {v4("10.0.0.1", 8)})};
  list = select_lan_addresses(interfaces);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].address, ip("10.0.0.1"));
  EXPECT_EQ(list[1], (LanAddress{ip("10.0.0.5"), ip("255.255.255.0")}));
  EXPECT_EQ(list[2], (LanAddress{ip("10.0.0.5"), ip("255.255.0.0")}));
}

TEST(SelectLanAddressesTest, NothingQualifiesIsAnEmptySuccess) {
  auto down = ethernet(2, {v4("192.168.1.20", 24)});
  down.oper_state = OperState::LowerLayerDown;  // unplugged, address still listed
  auto bridge = ethernet(3, {v4("10.1.0.1", 16)}, "bridge");
  auto link_local = ethernet(4, {v4("169.254.10.10", 16)});
  platform::fake::FakeNetworkInterfaces fake;
  fake.set_interfaces({down, bridge, link_local});
  // Each interface fails for a different reason: the lower layer is down, the kind is bridge, or
  // the only address is link-local. The call still succeeds, with an empty list.
  auto list = lan_ipv4_addresses(fake);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A failed listing is an error of kind Discovery, which is kept apart from the empty success
  // above.
  fake.set_list_fails(true);
  EXPECT_EQ(lan_ipv4_addresses(fake).error(), UserErrorKind::Discovery);
}

}  // namespace
}  // namespace discovery
