#include "discovery/tasks.hpp"

#include "support.hpp"

namespace discovery {
namespace {

using namespace testing;

// The local device's id; an advert that bears it is refused from any sender.
const std::string kOwn = device_id('a');
const std::vector<LanAddress> kLan = {{ip("192.168.1.20"), ip("255.255.255.0")}};

protocol::Advertisement good() { return {"DISCOVER", 2, device_id('b'), "Peer", 38421}; }

TEST(ValidateAdvertisementTest, RefusalsInOrder) {
  struct Case {
    const char* what;
    protocol::Advertisement ad;
    const char* sender;
    std::vector<LanAddress> lan;
  };
  // Copies the baseline and applies one change, so each case differs from good() in a single
  // field.
  auto with = [](auto change) {
    auto ad = good();
    change(ad);
    return ad;
  };
  // Refused cases include a protocol other than 2, port 0, a type that is not exactly DISCOVER or
  // DISCOVER_RESPONSE, and an id that is not gc_ plus 64 lower-case digits. Also refused are a
  // sender outside every listed subnet or in a public or link-local range, a sender equal to the
  // sole local address, and a name that is blank, 81 characters long or holds a control character.
  const Case refused[] = {
      {"protocol 1", with([](auto& a) { a.protocol = 1; }), "192.168.1.30", kLan},
      {"protocol 3", with([](auto& a) { a.protocol = 3; }), "192.168.1.30", kLan},
      {"port 0", with([](auto& a) { a.port = 0; }), "192.168.1.30", kLan},
      {"own id", with([](auto& a) { a.device_id = kOwn; }), "192.168.1.30", kLan},
      {"own id from elsewhere", with([](auto& a) { a.device_id = kOwn; }), "192.168.1.99", kLan},
      {"lower-case type", with([](auto& a) { a.type = "discover"; }), "192.168.1.30", kLan},
      {"trailing blank", with([](auto& a) { a.type = "DISCOVER "; }), "192.168.1.30", kLan},
      {"extra characters", with([](auto& a) { a.type = "DISCOVER_RESPONSEX"; }), "192.168.1.30", kLan},
      {"upper-case hex", with([](auto& a) { a.device_id = "gc_" + std::string(64, 'B'); }), "192.168.1.30", kLan},
      {"63 digits", with([](auto& a) { a.device_id = "gc_" + std::string(63, 'b'); }), "192.168.1.30", kLan},
      {"65 digits", with([](auto& a) { a.device_id = "gc_" + std::string(65, 'b'); }), "192.168.1.30", kLan},
      {"other prefix", with([](auto& a) { a.device_id = "gd_" + std::string(64, 'b'); }), "192.168.1.30", kLan},
      {"empty list", good(), "192.168.1.30", {}},
      {"other subnet", good(), "192.168.2.30", kLan},
      {"public sender", good(), "8.8.8.8", {{ip("8.8.8.1"), ip("255.255.255.0")}}},
      {"link-local sender", good(), "169.254.1.1", {{ip("169.254.1.2"), ip("255.255.0.0")}}},
      {"sender is the only local address", good(), "192.168.1.20", kLan},
      {"blank name", with([](auto& a) { a.device_name = "   "; }), "192.168.1.30", kLan},
      {"long name", with([](auto& a) { a.device_name = std::string(81, 'n'); }), "192.168.1.30", kLan},
      {"control character", with([](auto& a) { a.device_name = "a\tb"; }), "192.168.1.30", kLan},
  };
  for (const auto& c : refused)
    EXPECT_EQ(validate_advertisement(c.ad, ip(c.sender), c.lan, kOwn).error(), UserErrorKind::Protocol) << c.what;
}

TEST(ValidateAdvertisementTest, Accepts) {
  // The DiscoveredDevice takes its address from the sender and its id, name and port from the
  // advert.
  auto device = validate_advertisement(good(), ip("192.168.1.30"), kLan, kOwn);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (DiscoveredDevice{device_id('b'), "Peer", ip("192.168.1.30"), 38421}));
  auto response = good();
  response.type = "DISCOVER_RESPONSE";
  EXPECT_TRUE(validate_advertisement(response, ip("10.1.2.3"), {{ip("10.0.0.5"), ip("255.0.0.0")}}, kOwn));
  // Equal to one local address but inside another entry's subnet.
  const std::vector<LanAddress> two = {{ip("10.0.0.5"), ip("255.0.0.0")}, {ip("10.0.0.6"), ip("255.0.0.0")}};
  EXPECT_TRUE(validate_advertisement(good(), ip("10.0.0.5"), two, kOwn));
}

TEST(MdnsNamesTest, ShortIdAndHostName) {
  const std::string id = "gc_0123456789abcdef0123456789abcdef" + std::string(32, 'f');
  // Worked example: gc_ becomes gc- and only the first 32 digits of the id are kept, so the result
  // is 3 + 32 = 35 characters.
  EXPECT_EQ(short_device_id(id).value(), "gc-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(short_device_id(id)->size(), 35u);
  // The host name is the short id with .local. appended.
  EXPECT_EQ(mdns_host_name(*short_device_id(id)), "gc-0123456789abcdef0123456789abcdef.local.");
  for (std::string bad : {"gc_" + std::string(63, 'a'), "gc_" + std::string(65, 'a'), "gx_" + std::string(64, 'a'),
                          "gc_A" + std::string(63, 'a')})
    EXPECT_EQ(short_device_id(bad).error(), UserErrorKind::Protocol) << bad;
}

TEST(MdnsAdvertisementTest, TxtProtocolVersion) {
  // Accepted forms are decimal digits with an optional plus and leading zeros, up to 255. A minus
  // sign, a decimal point, a leading space, an empty or missing value, a bare plus and any value
  // above 255 all give 0.
  struct Case {
    std::optional<std::string> value;
    std::uint8_t expected;
  } cases[] = {{"2", 2}, {"+2", 2}, {"002", 2}, {"255", 255}, {"-2", 0}, {"2.0", 0}, {"256", 0},
               {" 2", 0}, {"", 0},  {std::nullopt, 0}, {"+", 0}, {"99999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_txt_protocol(c.value), c.expected) << c.value.value_or("<none>");
}

TEST(MdnsAdvertisementTest, TxtKeysIgnoreCaseAndFirstEntryCounts) {
  mdns::ServiceResolved s;
  s.port = 38421;
  // The two id keys differ only in case; the first, upper-case entry wins, and mixed-case keys
  // such as Device_Name also match.
  s.txt = {{"DEVICE_ID", device_id('b')}, {"device_id", device_id('c')}, {"Device_Name", "Peer"},
           {"protocol_version", "2"}};
  auto ad = advertisement_from_service(s);
  // The type is fixed at DISCOVER_RESPONSE, and the port comes from the service record rather than
  // from TXT.
  EXPECT_EQ(ad.type, "DISCOVER_RESPONSE");
  EXPECT_EQ(ad.device_id, device_id('b'));
  EXPECT_EQ(ad.device_name, "Peer");
  EXPECT_EQ(ad.protocol, 2);
  EXPECT_EQ(ad.port, 38421);
  // A key with no value leaves the id empty, the byte-string name also yields an empty name, and a
  // missing protocol_version gives 0.
  s.txt = {{"device_id", std::nullopt}, {"device_name", "\xff\xfe"}};
  ad = advertisement_from_service(s);
  EXPECT_EQ(ad.device_id, "");
  EXPECT_EQ(ad.device_name, "");
  EXPECT_EQ(ad.protocol, 0);
}

TEST(ForwardEventTest, DeliversWaitsAndGivesUp) {
  boost::asio::io_context io;
  run(io, [&]() -> runtime::Task<void> {
    // A one-slot channel: the first event fills it, so later sends must wait.
    auto [tx, rx] = runtime::channel<DiscoveryEvent>(1);
    runtime::CancellationToken token;
    DiscoveryEvent changed{DiscoveryEvent::NetworkChanged{}};
    EXPECT_TRUE(co_await forward_event(changed, tx, token));
    EXPECT_EQ(rx.size(), 1u);
    // Full: the call waits until the token is cancelled, then drops the event.
    runtime::JoinSet<bool> waiting;
    const runtime::Executor ex = co_await boost::asio::this_coro::executor;
    const DiscoveryEvent limited{DiscoveryEvent::Limited{}};
    // The send is spawned because it waits on the full channel; the checks below see it still
    // pending.
    waiting.spawn(ex, forward_event(limited, tx, token));
    co_await settle();
    EXPECT_EQ(waiting.size(), 1u);
    EXPECT_FALSE(waiting.try_join_next());
    token.cancel();
    auto result = co_await waiting.join_next();
    // A cancelled wait yields false and drops the event, leaving one item in the channel.
    EXPECT_FALSE(result->value());
    EXPECT_EQ(rx.size(), 1u);
    // Full, then room: delivered.
    runtime::CancellationToken fresh;
    // A fresh token lets the pending send complete once try_recv below frees the slot.
    waiting.spawn(ex, forward_event(limited, tx, fresh));
    co_await settle();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::NetworkChanged>(rx.try_recv()->value));
    EXPECT_TRUE((co_await waiting.join_next())->value());
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(rx.try_recv()->value));
    // Receiver gone: false at once.
    rx.close();
    // With the receiver closed, forward_event returns false without waiting, even though the token
    // is live.
    EXPECT_FALSE(co_await forward_event(limited, tx, fresh));
  }());
}

TEST(ForwardEventTest, CancelledTokenWithRoomGoesEitherWay) {
  boost::asio::io_context io;
  run(io, [&]() -> runtime::Task<void> {
    // Capacity 128 exceeds the 100 sends, so lack of room never decides the outcome.
    auto [tx, rx] = runtime::channel<DiscoveryEvent>(128);
    runtime::CancellationToken token;
    token.cancel();
    // A fixed seed keeps the random choice repeatable; the bounds of 10 and 90 only check that
    // both outcomes occur often.
    auto random = runtime::seeded_random(7);
    int delivered = 0;
    const DiscoveryEvent limited{DiscoveryEvent::Limited{}};
    for (int i = 0; i < 100; ++i) {
      // With the token already cancelled and room available, forward_event chooses at random
      // between delivering and dropping the event.
      const bool sent = co_await forward_event(limited, tx, token, *random);
      delivered += sent ? 1 : 0;
    }
    EXPECT_GT(delivered, 10);
    EXPECT_LT(delivered, 90);
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(delivered));
  }());
}

}  // namespace
}  // namespace discovery
