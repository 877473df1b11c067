/*
 * Checks, with fixed inputs and expected outputs, the rules the application applies: which typed
 * peer addresses and incoming IPv4 peers fit the local interfaces, and the reconnect backoff. It
 * also covers parsing of screen-side and crossing-feel names, the effects settings word, the byte
 * order of the device list, and the mapping of status bytes to user error kinds.
 */
#include "application/rules.hpp"

#include <gtest/gtest.h>

#include "crossing_fx/crossing_fx.hpp"
#include "runtime/log.hpp"

namespace {

using application::parse_peer_address;
using protocol::Ipv4Address;
using discovery::LanAddress;

// Dereferences the parse results unchecked, so both arguments must be valid dotted quads.
LanAddress lan(const char* address, const char* netmask) {
  return LanAddress{*Ipv4Address::parse(address), *Ipv4Address::parse(netmask)};
}

std::string text_of(const protocol::Ipv4SocketAddress& a) { return database::format_socket_address(a); }

TEST(PeerAddress, AcceptsAndRefusesAsTheAddressRuleSays) {
  const std::vector<LanAddress> locals{lan("192.168.1.5", "255.255.255.0"), lan("10.1.0.7", "255.255.0.0")};
  struct Case {
    std::string text;
    std::string expect;  // empty: refused
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20:38421"},
      {"  192.168.1.20\t", "192.168.1.20:38421"},
      {"\xC2\xA0" "192.168.1.20\xE3\x80\x80", "192.168.1.20:38421"},  // no-break and ideographic spaces
      {"192.168.1.20:5000", "192.168.1.20:5000"},
      {"10.1.200.3:65535", "10.1.200.3:65535"},
      {"192.168.1.5", ""},        // a local address itself
      {"192.168.1.20:0", ""},
      {"192.168.1.20:65536", ""},
      {"192.168.1.20:", ""},
      {"192.168.1.20:+80", ""},
      {"192.168.2.20", ""},       // another subnet
      {"172.32.0.1", ""},         // not private
      {"8.8.8.8", ""},
      {"192.168.01.20", ""},
      {"192.168.1", ""},
      {"[::1]:38421", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_peer_address(c.text, locals);
    if (c.expect.empty()) {
      ASSERT_FALSE(r) << c.text;
      // Every refusal, whatever its cause, carries the LocalAddress kind.
      EXPECT_EQ(r.error(), UserErrorKind::LocalAddress);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(text_of(*r), c.expect) << c.text;
    }
  }
  // No interfaces: every address is refused.
  EXPECT_FALSE(parse_peer_address("192.168.1.20", {}));
}

TEST(PeerAddress, IncomingConnectionRule) {
  const std::vector<LanAddress> locals{lan("192.168.1.10", "255.255.255.0")};
  // Incoming peers follow the same subnet rule, and the own address and loopback are refused.
  EXPECT_TRUE(application::accepts_remote_ipv4(*Ipv4Address::parse("192.168.1.20"), locals));
  EXPECT_FALSE(application::accepts_remote_ipv4(*Ipv4Address::parse("192.168.2.20"), locals));
  EXPECT_FALSE(application::accepts_remote_ipv4(*Ipv4Address::parse("192.168.1.10"), locals));
  EXPECT_FALSE(application::accepts_remote_ipv4(*Ipv4Address::parse("127.0.0.1"), locals));
}

TEST(Backoff, DelaysAndAttemptCounts) {
  // Dialling a peer that never answers: attempts 1, 2, 3, 4, 5, 5, ...
  std::uint32_t attempts = 0;
  std::vector<long> delays;
  for (int i = 0; i < 7; ++i) {
    attempts = application::next_attempt_count(attempts);
    delays.push_back(application::reconnect_delay(attempts).count());
  }
  // next_attempt_count stops at 5, and the delay doubles from 2 per attempt up to 32; attempt 0
  // gets the same 2 as attempt 1.
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(application::reconnect_delay(0).count(), 2);
  EXPECT_EQ(application::reconnect_delay(3).count(), 8);
}

TEST(Preferences, ScreenSideFeelAndEffectsWord) {
  EXPECT_EQ(application::parse_screen_side("left"), protocol::ScreenSide::Left);
  EXPECT_EQ(application::parse_screen_side("below"), protocol::ScreenSide::Below);
  const auto capital = application::parse_screen_side("Right");
  // Screen side names are case-sensitive and an unknown one is an error. An unknown feel name such
  // as "Balanced" falls back to Instant instead.
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error(), UserErrorKind::State);
  EXPECT_EQ(application::crossing_feel_from_name("deliberate"), protocol::CrossingFeel::Deliberate);
  EXPECT_EQ(application::crossing_feel_from_name("balanced"), protocol::CrossingFeel::Balanced);
  EXPECT_EQ(application::crossing_feel_from_name("Balanced"), protocol::CrossingFeel::Instant);

  protocol::EffectsPreferences p;
  p.style = protocol::EffectStyle::Portal;
  p.intensity = protocol::EffectIntensity::Vivid;
  EXPECT_EQ(crossing_fx::settings_word(p), 0x0201u);
  p.follow_system = false;
  // With follow_system off the word is 0 whatever the style and intensity.
  EXPECT_EQ(crossing_fx::settings_word(p), 0u);
}

TEST(DeviceList, SortsByNameBytesStably) {
  std::vector<protocol::DeviceView> views;
  for (const char* name : {"desk", "Desk PC", "Desk", "\xC3\x89tude", "Zed", "Desk"}) {
    protocol::DeviceView v;
    v.name = name;
    v.id = "id" + std::to_string(views.size());
    views.push_back(v);
  }
  // Names compare byte by byte, so uppercase precedes lowercase, a prefix precedes its extensions,
  // and a name whose first byte is above 0x7F comes last. The two "Desk" entries keep their input
  // order, id2 before id5.
  application::sort_device_views(views);
  std::vector<std::string> order;
  for (const auto& v : views) order.push_back(v.name + "/" + v.id);
  EXPECT_EQ(order, (std::vector<std::string>{"Desk/id2", "Desk/id5", "Desk PC/id1", "Zed/id4", "desk/id0",
                                             "\xC3\x89tude/id3"}));
}

// A status byte that names no kind (a cancellation, anything out of range)
// must not show the address hint of kind 0: it shows State, and its cause is
// logged.
TEST(FailureKind, KnownKindsPassAndUnknownBytesAreStateAndLogged) {
  logging::CaptureSink log;
  EXPECT_EQ(application::failure_kind(0, "test"), UserErrorKind::LocalAddress);
  EXPECT_EQ(application::failure_kind(4, "test"), UserErrorKind::Permission);
  EXPECT_EQ(application::failure_kind(9, "test"), UserErrorKind::State);
  EXPECT_TRUE(log.lines().empty());
  for (const std::uint8_t unknown : {std::uint8_t{10}, std::uint8_t{200}}) {
    // The capture is cleared for each byte so that its checks see only the lines of that call.
    log.clear();
    EXPECT_EQ(application::failure_kind(unknown, "sync"), UserErrorKind::State);
    EXPECT_TRUE(log.contains("status=" + std::to_string(unknown))) << static_cast<int>(unknown);
    EXPECT_TRUE(log.contains("sync"));
  }
}

}  // namespace
