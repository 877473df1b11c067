/*
 * Builds rtnetlink link and address payloads by hand and checks that the parsers read them back,
 * reject other families, impossible prefixes and cut-short bytes, that ChangeFilter reports only
 * real changes against the baseline given to reset, and that for_each_message stays inside its
 * datagram. Builder lays each header and attribute down padded to RTA_ALIGN, so the payloads have
 * the layout the kernel sends; parsed results then feed the filter directly.
 */
#include "platform/linux/netlink_messages.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace platform::netlink {
namespace {

// Accumulates one payload: the fixed header goes first, then attributes, each followed by padding.
class Builder {
 public:
  template <class T>
  void header(const T& value) {
    append(&value, sizeof value);
  }
  void attribute(unsigned short type, const void* data, std::size_t size) {
    rtattr a{};
    a.rta_type = type;
    // rta_len counts the rtattr header and data but not the padding; 6 bytes of data give
    // RTA_LENGTH 10, and append then pads the buffer to 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    append(&a, sizeof a);
    append(data, size);
  }
  // The terminating NUL is included, so "veth7" is sent as 6 bytes.
  void attribute(unsigned short type, const std::string& text) { attribute(type, text.c_str(), text.size() + 1); }
  std::size_t size() const { return bytes.size(); }
  std::vector<std::uint8_t> bytes;

 private:
  void append(const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    // Padding after every piece keeps the next attribute on a 4-byte boundary, as RTA_NEXT expects
    // when the parser walks them.
    bytes.resize(RTA_ALIGN(bytes.size()));
  }
};

std::vector<std::uint8_t> link_payload(int index, unsigned flags, std::uint8_t operstate, const std::string& kind,
                                       bool wireless = false) {
  Builder b;
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_type = ARPHRD_ETHER;
  info.ifi_flags = flags;
  b.header(info);
  b.attribute(IFLA_IFNAME, "veth" + std::to_string(index));
  // Operstate 6 is the kernel's IF_OPER_UP, which the test reads back as OperState::Up; the filter
  // test uses 2, IF_OPER_DOWN, for a lost carrier.
  b.attribute(IFLA_OPERSTATE, &operstate, 1);
  // An empty kind leaves out IFLA_LINKINFO entirely; otherwise IFLA_INFO_KIND is built in its own
  // Builder and nested as raw bytes.
  if (!kind.empty()) {
    Builder inner;
    inner.attribute(IFLA_INFO_KIND, kind);
    b.attribute(IFLA_LINKINFO, inner.bytes.data(), inner.bytes.size());
  }
  if (wireless) {
    // The wireless attribute's contents are left zero.
    std::uint8_t event[8] = {};
    b.attribute(IFLA_WIRELESS, event, sizeof event);
  }
  return b.bytes;
}

std::vector<std::uint8_t> address_payload(int index, const std::uint8_t (&address)[4], std::uint8_t prefix,
                                          int family = AF_INET) {
  Builder b;
  ifaddrmsg info{};
  info.ifa_family = static_cast<unsigned char>(family);
  info.ifa_prefixlen = prefix;
  info.ifa_index = static_cast<unsigned>(index);
  b.header(info);
  b.attribute(IFA_ADDRESS, address, 4);
  b.attribute(IFA_LOCAL, address, 4);
  return b.bytes;
}

TEST(NetlinkMessagesTest, ReadsLinkAttributes) {
  auto link = parse_link(link_payload(7, IFF_UP | IFF_RUNNING | IFF_LOWER_UP, 6, "veth"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->link.index, 7u);
  EXPECT_EQ(link->link.name, "veth7");
  EXPECT_EQ(link->link.kind, "veth");
  EXPECT_EQ(link->link.oper_state, OperState::Up);
  EXPECT_EQ(link->link.hardware_type, kHardwareEther);
  EXPECT_FALSE(link->wireless_only);
  // Truncated payloads and attributes that claim more than is there are safe.
  auto bytes = link_payload(7, IFF_UP, 6, "veth");
  // Every shorter prefix of a valid payload is parsed, and the results are ignored: the loop
  // checks only that no cut makes parsing fail hard.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    (void)parse_link(std::span<const std::uint8_t>(bytes.data(), cut));
  }
  // Four bytes are fewer than an ifinfomsg header, so no link can be read.
  EXPECT_FALSE(parse_link(std::span<const std::uint8_t>(bytes.data(), 4)));
}

TEST(NetlinkMessagesTest, ReadsIpv4AddressesOnly) {
  const std::uint8_t a[4] = {10, 77, 0, 1};
  auto m = parse_address(address_payload(3, a, 24));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 3u);
  EXPECT_EQ(m->address.address, 0x0a4d0001u);
  EXPECT_EQ(m->address.prefix_length, 24);
  EXPECT_FALSE(parse_address(address_payload(3, a, 24, AF_INET6)));
  // A prefix of 33 is longer than IPv4's 32 bits.
  EXPECT_FALSE(parse_address(address_payload(3, a, 33)));
}

TEST(ChangeFilterTest, OnlyRealChangesCount) {
  ChangeFilter filter;
  NetworkInterface known;
  known.index = 2;
  known.flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
  known.oper_state = OperState::Up;
  known.ipv4 = {{0x0a4d0001u, 24}};
  // From here on, the filter compares each message with this known interface.
  filter.reset(std::vector{known});

  const std::uint8_t same[4] = {10, 77, 0, 1};
  const std::uint8_t other[4] = {10, 77, 0, 9};
  // A lifetime refresh repeats a known address.
  EXPECT_FALSE(filter.address_added(*parse_address(address_payload(2, same, 24))));
  EXPECT_TRUE(filter.address_added(*parse_address(address_payload(2, other, 24))));
  EXPECT_FALSE(filter.address_added(*parse_address(address_payload(2, other, 24))));
  EXPECT_TRUE(filter.address_removed(*parse_address(address_payload(2, other, 24))));
  EXPECT_FALSE(filter.address_removed(*parse_address(address_payload(2, other, 24))));

  // A link message that repeats the state, or only carries wireless news, is no change.
  EXPECT_FALSE(filter.link_added_or_changed(*parse_link(link_payload(2, IFF_UP | IFF_RUNNING | IFF_LOWER_UP, 6, ""))));
  // Gaining IFF_PROMISC alone is not reported as a change.
  EXPECT_FALSE(filter.link_added_or_changed(
      *parse_link(link_payload(2, IFF_UP | IFF_RUNNING | IFF_LOWER_UP | IFF_PROMISC, 6, ""))));
  // The same drop to operstate 2 carrying a wireless attribute is not counted, while without it
  // (next line) it is.
  EXPECT_FALSE(filter.link_added_or_changed(*parse_link(link_payload(2, IFF_UP, 2, "", true))));
  EXPECT_TRUE(filter.link_added_or_changed(*parse_link(link_payload(2, IFF_UP, 2, ""))));  // carrier lost
  EXPECT_TRUE(filter.link_added_or_changed(*parse_link(link_payload(5, IFF_UP, 6, "veth"))));  // new link
  EXPECT_TRUE(filter.link_removed(5));
  // A link already removed is not reported a second time.
  EXPECT_FALSE(filter.link_removed(5));
}

TEST(NetlinkMessagesTest, WalksMessagesWithinBounds) {
  // Exactly one message header followed by 4 payload bytes.
  std::vector<std::uint8_t> datagram(NLMSG_LENGTH(4), 0);
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(4);
  h.nlmsg_type = RTM_NEWLINK;
  std::memcpy(datagram.data(), &h, sizeof h);
  int seen = 0;
  EXPECT_TRUE(for_each_message(datagram, [&](const nlmsghdr&, auto payload) {
    EXPECT_EQ(payload.size(), 4u);
    ++seen;
    return true;
  }));
  EXPECT_EQ(seen, 1);
  // A length past the buffer's end makes the walk return false.
  h.nlmsg_len = 4096;  // claims more than the datagram holds
  std::memcpy(datagram.data(), &h, sizeof h);
  EXPECT_FALSE(for_each_message(datagram, [&](const nlmsghdr&, auto) { return true; }));
}

}  // namespace
}  // namespace platform::netlink
