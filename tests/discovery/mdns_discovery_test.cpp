/*
 * Tests run_mdns_discovery against a FakeSystem. Its responder records what was disabled, enabled,
 * registered, shut down and released, and it exposes the browse and monitor channels that the
 * tests feed. The fixture spawns each run on the io context with a shared event channel and
 * cancellation token. Tests wait until browsing has begun, inject resolved services, and read
 * Found or Limited events back. The fake's manual clock drives the five-second repeats and the
 * shutdown timeout, and the captured log is checked after run returns.
 */
#include "discovery/tasks.hpp"

#include "support.hpp"
#include "runtime/log.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class MdnsDiscoveryTest : public ::testing::Test {
 protected:
  MdnsDiscoveryTest() {
    // The run gets the sender end and the tests read the receiver end of this one channel.
    auto [tx, rx] = runtime::channel<DiscoveryEvent>(DISCOVERY_CHANNEL_CAPACITY);
    events_tx.emplace(std::move(tx));
    events.emplace(std::move(rx));
  }
  void start(std::vector<LanAddress> lans, database::SharedIdentity who = identity('a')) {
    // Each call spawns another run into the same JoinSet, sharing the one token and event channel,
    // with service port 38421.
    tasks.spawn(io.get_executor(), run_mdns_discovery(system, std::move(lans), who, *events_tx, token, 38421));
  }
  runtime::Task<void> until_browsing() {
    // Polls for up to 1000 settle rounds until the responder's browse channel exists, which shows
    // the run has finished setting up. A run that never gets there fails the EXPECT instead of
    // hanging.
    for (int i = 0; i < 1000 && !system->responder->browse; ++i) co_await settle(1);
    EXPECT_TRUE(system->responder->browse);
  }
  // Injects a Resolved browse event carrying the five standard TXT entries. The device id comes
  // from `id`, which defaults to 'b' so that it differs from the fixture's own identity 'a'.
  void resolve(const std::string& name, std::vector<std::string> addresses, char id = 'b',
               std::vector<mdns::TxtEntry> extra = {}) {
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Resolved;
    e.resolved.full_name = name;
    e.resolved.port = 38421;
    for (auto& a : addresses) e.resolved.addresses.push_back(ip(a.c_str()));
    e.resolved.txt = {{"device_id", device_id(id)}, {"device_name", "Peer"}, {"platform", "linux"},
                      {"app_version", "0.3.2"}, {"protocol_version", "2"}};
    // Each extra entry is inserted at the front, so it lands ahead of the standard entries.
    for (auto& x : extra) e.resolved.txt.insert(e.resolved.txt.begin(), x);
    (void)system->responder->browse->try_send(std::move(e));
  }
  // Awaits the next event. A closed channel or a non-Found event is recorded as a failure and
  // yields a default device.
  runtime::Task<DiscoveredDevice> next_found() {
    auto e = co_await events->recv();
    auto* f = e ? std::get_if<DiscoveryEvent::Found>(&e->value) : nullptr;
    EXPECT_TRUE(f);
    co_return f ? f->device : DiscoveredDevice{};
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  runtime::CancellationToken token;
  std::optional<runtime::Sender<DiscoveryEvent>> events_tx;
  std::optional<runtime::Receiver<DiscoveryEvent>> events;
  runtime::JoinSet<void> tasks;
  const LanAddress lan{ip("10.77.0.1"), ip("255.255.255.0")};
  // Collects log output so tests can check it after run has returned.
  logging::CaptureSink log;
};

TEST_F(MdnsDiscoveryTest, PublishesTheServiceOnTheLanAddressesOnly) {
  run(io, [&]() -> runtime::Task<void> {
    start({lan, LanAddress{ip("192.168.1.20"), ip("255.255.255.0")}});
    co_await until_browsing();
    auto& r = *system->responder;
    // The responder is first disabled on every interface, then enabled only on the two LAN
    // addresses, in the order given.
    EXPECT_TRUE(r.disabled_all);
    EXPECT_EQ(r.enabled, (std::vector<Ipv4Address>{ip("10.77.0.1"), ip("192.168.1.20")}));
    EXPECT_TRUE(r.registered);
    if (!r.registered) co_return;
    // Instance and host names are "gc-" followed by 32 characters for identity 'a', under the
    // service type and ".local." respectively.
    EXPECT_EQ(r.registered->instance.to_text(), "gc-" + std::string(32, 'a') + "._gc-sorn._tcp.local.");
    EXPECT_EQ(r.registered->host.to_text(), "gc-" + std::string(32, 'a') + ".local.");
    EXPECT_EQ(r.registered->port, 38421);
    EXPECT_EQ(r.registered->addresses, (std::vector<Ipv4Address>{ip("10.77.0.1"), ip("192.168.1.20")}));
    EXPECT_EQ(r.registered->txt, (std::vector<std::string>{"device_id=" + device_id('a'), "device_name=Desk",
                                                           "platform=linux", "app_version=0.3.2",
                                                           "protocol_version=2"}));
    (void)r.monitor->try_send(MonitorEvent{MonitorEvent::Kind::ServiceAnnounced});
    (void)r.monitor->try_send(MonitorEvent{MonitorEvent::Kind::ServiceAnnounced});
    // Two ServiceAnnounced events arrive, yet the log check after run expects the announcement
    // line only once.
    co_await settle();
    token.cancel();
    co_await tasks.join_next();
    // Cancelling ends the run with exactly one shutdown and one release of the responder.
    EXPECT_EQ(r.shutdowns, 1);
    EXPECT_EQ(r.released, 1);
  }());
  EXPECT_EQ(std::ranges::count_if(log.lines(), [](auto& l) { return l.find("Bonjour service announced") != std::string::npos; }), 1);
  // A cancelled run ends quietly; the "stopped" line is kept for a run that ends on its own.
  EXPECT_FALSE(log.contains("Bonjour discovery stopped"));
}

TEST_F(MdnsDiscoveryTest, ReportsEachIpv4AddressAndRepeatsEveryFiveSeconds) {
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    co_await until_browsing();
    // Own service: refused. A peer with two local addresses and one elsewhere.
    resolve("gc-own._gc-sorn._tcp.local.", {"10.77.0.1"}, 'a');
    resolve("gc-peer._gc-sorn._tcp.local.", {"10.77.0.2", "10.77.0.3", "10.99.0.1"});
    auto first = co_await next_found();
    auto second = co_await next_found();
    EXPECT_EQ(first.address, ip("10.77.0.2"));
    EXPECT_EQ(second.address, ip("10.77.0.3"));
    EXPECT_EQ(first.device_id, device_id('b'));
    EXPECT_EQ(first.port, 38421);
    co_await settle();
    // After the first reports nothing more is queued until the clock moves.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    // Five seconds on, each known address is reported again. The set checks that both came back,
    // whatever their order.
    system->manual_clock().advance(5s);
    std::set<std::uint32_t> repeated;
    for (int i = 0; i < 2; ++i) {
      auto device = co_await next_found();
      repeated.insert(device.address.bits);
    }
    EXPECT_EQ(repeated.size(), 2u);

    // A new resolution that yields nothing keeps the old devices.
    resolve("gc-peer._gc-sorn._tcp.local.", {"10.99.0.1"});
    co_await settle();
    system->manual_clock().advance(5s);
    co_await next_found();
    co_await next_found();
    // A removed service is forgotten without a report.
    BrowseEvent removed;
    removed.kind = BrowseEvent::Kind::Removed;
    removed.full_name = "gc-peer._gc-sorn._tcp.local.";
    (void)system->responder->browse->try_send(std::move(removed));
    co_await settle();
    system->manual_clock().advance(5s);
    co_await settle();
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    token.cancel();
    co_await tasks.join_next();
  }());
}

TEST_F(MdnsDiscoveryTest, KeepsAtMost128Services) {
  run(io, [&]() -> runtime::Task<void> {
    start({LanAddress{ip("10.77.0.1"), ip("255.255.0.0")}});
    co_await until_browsing();
    for (int i = 0; i < 128; ++i) {
      const std::string address = "10.77.1." + std::to_string(i + 1);
      resolve("s" + std::to_string(i), {address});
      co_await next_found();
    }
    resolve("new", {"10.77.2.1"});
    resolve("s0", {"10.77.3.1"});  // a kept name is still updated
    EXPECT_EQ((co_await next_found()).address, ip("10.77.3.1"));
    token.cancel();
    co_await tasks.join_next();
  }());
}

TEST_F(MdnsDiscoveryTest, ErrorsAndFailures) {
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    co_await until_browsing();
    (void)system->responder->monitor->try_send(MonitorEvent{MonitorEvent::Kind::Error});
    // A daemon error from the monitor stream yields Limited, yet the run keeps going, as the next
    // resolution shows.
    auto e = co_await events->recv();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(e->value));
    resolve("gc-peer", {"10.77.0.2"});  // still running
    EXPECT_EQ((co_await next_found()).address, ip("10.77.0.2"));
    // The end of a stream ends the run: WARN and one Limited.
    system->responder->browse.reset();
    e = co_await events->recv();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(e->value));
    co_await tasks.join_next();
    // A run that ends on a closed stream still releases the responder, exactly once.
    EXPECT_EQ(system->responder->released, 1);
  }());
  EXPECT_TRUE(log.contains("Bonjour daemon reported a discovery error"));
  EXPECT_TRUE(log.contains("Bonjour discovery stopped"));
}

TEST_F(MdnsDiscoveryTest, MalformedOwnIdOrStartFailureGivesOneLimited) {
  auto bad = identity('a');
  // The id ends in an uppercase letter after "gc_" and 63 letters, which the run treats as
  // malformed.
  std::const_pointer_cast<database::DeviceIdentity>(bad)->device_id = "gc_" + std::string(63, 'a') + "A";
  run(io, [&]() -> runtime::Task<void> {
    start({lan}, bad);
    // This run ends without any cancel, after sending one Limited, and registers nothing.
    co_await tasks.join_next();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>((co_await events->recv())->value));
    EXPECT_FALSE(system->responder->registered);
    system->responder->fail_start = true;
    start({lan});
    co_await tasks.join_next();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>((co_await events->recv())->value));
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    // No LAN address: nothing is started, nothing is sent.
    start({});
    co_await tasks.join_next();
    // Two starts come from the two runs above. The run with no LAN address adds none and sends no
    // event.
    EXPECT_EQ(system->responder->started, 2);
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
  }());
}

TEST_F(MdnsDiscoveryTest, ShutdownWaitsAtMostTwoSeconds) {
  // The fake never confirms shutdown, so only the two-second limit on the manual clock ends the
  // run: at 1999 ms it is still waiting, and one more millisecond frees it.
  system->responder->confirm_shutdown = false;
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    co_await until_browsing();
    token.cancel();
    co_await settle();
    EXPECT_EQ(tasks.size(), 1u);
    EXPECT_FALSE(tasks.try_join_next());
    system->manual_clock().advance(1999ms);
    co_await settle();
    EXPECT_FALSE(tasks.try_join_next());
    system->manual_clock().advance(1ms);
    co_await tasks.join_next();
  }());
}

}  // namespace
}  // namespace discovery
