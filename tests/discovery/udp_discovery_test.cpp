/*
 * Tests run_udp_discovery, which binds a UDP socket and broadcasts DISCOVER to each LAN's
 * broadcast address on every tick. It answers a peer's DISCOVER with DISCOVER_RESPONSE to the
 * sender's source port and turns valid adverts into Found events. The fixture routes every
 * datagram the fake sends into `sent` and every event into `events`. A test reads both in order
 * while it injects datagrams with deliver() and advances the fake clock. Within one tick cycle
 * each sender address is heard at most once, up to 128 senders, and the next tick clears that set.
 * Bind or receive failures report Limited and retry on a new socket after 3 s.
 */
#include "discovery/tasks.hpp"

#include "support.hpp"
#include "runtime/log.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Serializes an advertisement with protocol 2, so tests can both inject it and compare it byte for
// byte with what the task sends.
std::string advert(const char* type, char id_digit, std::uint16_t port = 38421, const char* name = "Peer") {
  protocol::Advertisement ad{type, 2, device_id(id_digit), name, port};
  std::string out;
  protocol::serialize_advertisement(ad, out);
  return out;
}

class UdpDiscoveryTest : public ::testing::Test {
 protected:
  UdpDiscoveryTest() {
    // Capacity 1024 lets the fake record every sent datagram without holding up the task under
    // test.
    auto [tx, rx] = runtime::channel<SentDatagram>(1024);
    system->sent_feed.emplace(std::move(tx));
    sent.emplace(std::move(rx));
    auto [etx, erx] = runtime::channel<DiscoveryEvent>(DISCOVERY_CHANNEL_CAPACITY);
    events_tx.emplace(std::move(etx));
    events.emplace(std::move(erx));
  }

  // Starts the task on the io_context with `lans`.
  void start(std::vector<LanAddress> lans) {
    // Unlike the supervisor fixture, this one keeps its own Sender, so the events channel never
    // reports Closed in these tests.
    tasks.spawn(io.get_executor(), run_udp_discovery(system, self, 38421, std::move(lans), *events_tx, token));
  }

  runtime::Task<DiscoveredDevice> next_found() {
    auto e = co_await events->recv();
    EXPECT_TRUE(e);
    auto* found = std::get_if<DiscoveryEvent::Found>(&e->value);
    EXPECT_TRUE(found);
    // Returns a default device on a wrong event, so the test keeps going after the failed
    // expectation.
    co_return found ? found->device : DiscoveredDevice{};
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  database::SharedIdentity self = identity('a', "Mine");
  runtime::CancellationToken token;
  std::optional<runtime::Receiver<SentDatagram>> sent;
  std::optional<runtime::Sender<DiscoveryEvent>> events_tx;
  std::optional<runtime::Receiver<DiscoveryEvent>> events;
  runtime::JoinSet<void> tasks;
  const LanAddress lan{ip("10.77.0.1"), ip("255.255.0.0")};
};

TEST_F(UdpDiscoveryTest, AnswersPeersIgnoresItselfAndHearsEachSenderOncePerCycle) {
  run(io, [&]() -> runtime::Task<void> {
    start({lan, LanAddress{ip("192.168.1.20"), ip("255.255.255.0")}});
    // The first tick is due at once: one DISCOVER per network's broadcast address.
    auto first = co_await sent->recv();
    auto second = co_await sent->recv();
    EXPECT_EQ(first->to, ip("10.77.255.255"));
    EXPECT_EQ(first->port, DISCOVERY_PORT);
    EXPECT_EQ(second->to, ip("192.168.1.255"));
    EXPECT_EQ(first->payload, advert("DISCOVER", 'a', 38421, "Mine"));
    auto& socket = *system->sockets.at(0);

    socket.deliver(first->payload, "10.77.0.1");                          // our own broadcast, echoed
    socket.deliver(advert("DISCOVER", 'b', 38421), "10.77.0.2", 40000);  // a peer's broadcast
    auto reply = co_await sent->recv();
    EXPECT_EQ(reply->to, ip("10.77.0.2"));
    EXPECT_EQ(reply->port, 40000);  // the source port, not the discovery port
    EXPECT_EQ(reply->payload, advert("DISCOVER_RESPONSE", 'a', 38421, "Mine"));
    auto found = co_await next_found();
    // Found carries the sender's address and the advertised port 38421, not the datagram's source
    // port 40000.
    EXPECT_EQ(found, (DiscoveredDevice{device_id('b'), "Peer", ip("10.77.0.2"), 38421}));

    socket.deliver(advert("DISCOVER", 'b', 38421), "10.77.0.2", 40000);  // again this cycle: ignored
    socket.deliver("not json", "10.77.0.3");
    socket.deliver(advert("DISCOVER", 'c'), "10.77.0.3");                 // sender already heard
    socket.deliver(advert("DISCOVER_RESPONSE", 'd', 5000), "10.77.0.4", 9);  // no reply to a response
    found = co_await next_found();
    EXPECT_EQ(found.device_id, device_id('d'));
    EXPECT_EQ(found.port, 5000);
    // Only d's Found arrived and no reply was sent, so every other delivery above produced
    // nothing.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    EXPECT_EQ(sent->try_recv().error(), runtime::RecvFailure::Empty);

    // The next cycle hears everybody again.
    system->manual_clock().advance(2s);
    // The new tick sends one DISCOVER per network again and clears the set of heard senders.
    co_await sent->recv();
    co_await sent->recv();
    socket.deliver(advert("DISCOVER", 'c'), "10.77.0.3");
    EXPECT_EQ((co_await sent->recv())->to, ip("10.77.0.3"));
    EXPECT_EQ((co_await next_found()).device_id, device_id('c'));
    token.cancel();
    co_await tasks.join_next();
    // Cancelling the token closes the socket before the task ends.
    EXPECT_TRUE(socket.closed);
  }());
}

TEST_F(UdpDiscoveryTest, SizeLimitAndSenderCap) {
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    co_await sent->recv();
    auto& socket = *system->sockets.at(0);
    // 2,049 bytes (the whole buffer) is ignored and uses up no place; 2,048 is read.
    std::string big = advert("DISCOVER_RESPONSE", 'b');
    // Pads a valid advert with trailing spaces to exactly MAX_DISCOVERY_DATAGRAM bytes; adding one
    // more byte makes it oversize.
    std::string exactly = big + std::string(MAX_DISCOVERY_DATAGRAM - big.size(), ' ');
    socket.deliver(exactly + " ", "10.77.0.2");
    socket.deliver(std::string(70000, '{'), "10.77.0.2");  // what the kernel would cut short
    socket.deliver(exactly, "10.77.0.2");
    EXPECT_EQ((co_await next_found()).address, ip("10.77.0.2"));

    // 127 more senders fill the cycle; the 129th distinct sender is not heard.
    for (int i = 0; i < 127; ++i) {
      const std::string from = "10.77.1." + std::to_string(i + 1);
      // Unparseable datagrams still take a place in the sender set.
      socket.deliver("x", from.c_str());
    }
    socket.deliver(advert("DISCOVER_RESPONSE", 'c'), "10.77.2.1");
    // 500 rounds plus an empty inbox ensure that every queued datagram was read before the cap is
    // judged.
    co_await settle(500);
    EXPECT_TRUE(socket.incoming.empty());
    system->manual_clock().advance(2s);
    co_await sent->recv();  // the next tick empties the set
    socket.deliver(advert("DISCOVER_RESPONSE", 'c'), "10.77.2.1");
    auto found = co_await next_found();
    EXPECT_EQ(found.device_id, device_id('c'));
    // Only the Found after the new tick arrives; the capped advert from the same address earlier
    // produced nothing.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    token.cancel();
    co_await tasks.join_next();
  }());
}

TEST_F(UdpDiscoveryTest, BindFailureReportsLimitedEveryRetry) {
  logging::CaptureSink log;
  // Every bind fails, so each attempt counts as an open and reports Limited.
  system->udp_bind_fails = true;
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto e = co_await events->recv();
      EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(e->value));
      EXPECT_EQ(system->udp_opens, attempt);
      // Worked timing: the retry waits 3 s, so at 2999 ms the open count is unchanged, and the
      // next 1 ms triggers the following attempt.
      system->manual_clock().advance(2999ms);
      co_await settle();
      EXPECT_EQ(system->udp_opens, attempt);  // not before 3 s
      system->manual_clock().advance(1ms);
    }
    token.cancel();  // during the wait: ends at once
    co_await tasks.join_next();
  }());
  // Checked after run() returns, once the task has exited.
  EXPECT_TRUE(log.contains("UDP discovery stopped"));
}

TEST_F(UdpDiscoveryTest, ReceiveErrors) {
  logging::CaptureSink log;
  run(io, [&]() -> runtime::Task<void> {
    start({lan});
    co_await sent->recv();
    auto& socket = *system->sockets.at(0);
    // connection_refused is only logged, and the same socket goes on to receive the next datagram.
    socket.deliver_error(std::make_error_code(std::errc::connection_refused));
    socket.deliver(advert("DISCOVER_RESPONSE", 'b'), "10.77.0.2");
    EXPECT_EQ((co_await next_found()).device_id, device_id('b'));
    EXPECT_TRUE(log.contains("Ignoring a failed discovery datagram"));
    // Any other error ends the socket run: Limited, and a new socket 3 s later.
    socket.deliver_error(std::make_error_code(std::errc::bad_file_descriptor));
    auto e = co_await events->recv();
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(e->value));
    EXPECT_TRUE(socket.closed);
    system->manual_clock().advance(3s);
    // The new socket's first tick sends a DISCOVER, which shows that the retry happened.
    co_await sent->recv();
    EXPECT_EQ(system->udp_opens, 2);
    token.cancel();
    co_await tasks.join_next();
  }());
}

TEST_F(UdpDiscoveryTest, EmptyListEndsAtOnceWithoutASocket) {
  run(io, [&]() -> runtime::Task<void> {
    // With an empty LAN list the task returns without binding or sending any event, so join_next
    // completes without a cancel.
    start({});
    co_await tasks.join_next();
    EXPECT_EQ(system->udp_opens, 0);
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
  }());
}

}  // namespace
}  // namespace discovery
