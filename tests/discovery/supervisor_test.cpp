/*
 * Exercises run_discovery, the supervisor that runs one discovery pass at a time and restarts it
 * on wake-ups, against FakeSystem on one io_context thread driven by run() and settle(). Each test
 * calls start() to spawn the supervisor into a JoinSet. It then advances the fake clock and counts
 * socket opens, responder starts and interface subscriptions to see when a pass begins and ends. A
 * wake-up, from an interface change or DiscoveryWake::notify, is announced by NetworkChanged and
 * ends the old pass; the next pass starts only after a 300 ms pause. Cancelling the stop token
 * ends the supervisor, which join_next then collects.
 */
#include "discovery/tasks.hpp"

#include "support.hpp"
#include "runtime/log.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class SupervisorTest : public ::testing::Test {
 protected:
  // Builds the event channel at its production capacity and gives the fake one up interface, so
  // the first pass opens one socket unless a test changes the list before start().
  SupervisorTest() {
    auto [tx, rx] = runtime::channel<DiscoveryEvent>(DISCOVERY_CHANNEL_CAPACITY);
    events_tx.emplace(std::move(tx));
    events.emplace(std::move(rx));
    system->interfaces_.set_interfaces({veth(2, "10.77.0.1", 24)});
  }
  void start() {
    supervisor.spawn(io.get_executor(),
                     run_discovery(system, identity('a'), std::move(*events_tx), wake, stop, 38421));
    // The supervisor gets the only Sender, and resetting the emptied optional leaves the task as
    // the sole sender, so once the task ends the receiver reports Closed rather than Empty, as the
    // first test checks.
    events_tx.reset();
  }
  // Waits until the current pass has opened its socket number `n`.
  runtime::Task<void> wait_for_pass(int n) {
    // Polls one handler round at a time, for at most 1000 rounds, so a pass that never opens
    // socket n fails the expectation instead of hanging the test.
    for (int i = 0; i < 1000 && system->udp_opens < n; ++i) co_await settle(1);
    EXPECT_EQ(system->udp_opens, n);
  }
  template <class T>
  static bool is(const std::optional<DiscoveryEvent>& e) {
    // False for an empty optional, so a closed channel counts as a mismatch rather than a bad
    // access.
    return e && std::holds_alternative<T>(e->value);
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<DiscoveryWake> wake = std::make_shared<DiscoveryWake>();
  runtime::CancellationToken stop;
  std::optional<runtime::Sender<DiscoveryEvent>> events_tx;
  std::optional<runtime::Receiver<DiscoveryEvent>> events;
  runtime::JoinSet<void> supervisor;
  // Captures log lines for the whole test, including the count checked after run() returns.
  logging::CaptureSink log;
};

TEST_F(SupervisorTest, WakeRestartsThePassAfterTheSettleDelay) {
  run(io, [&]() -> runtime::Task<void> {
    start();
    co_await wait_for_pass(1);
    EXPECT_EQ(system->interfaces_.live_subscriptions(), 1);
    EXPECT_EQ(system->responder->started, 1);
    // An interface change acts as a wake-up: NetworkChanged is sent and the running pass is torn
    // down.
    system->interfaces_.notify_change();
    EXPECT_TRUE(is<DiscoveryEvent::NetworkChanged>(co_await events->recv()));
    co_await settle();
    // The old pass's tasks have ended (the socket is closed, the responder
    // released) before the pause.
    EXPECT_TRUE(system->sockets[0]->closed);
    EXPECT_EQ(system->responder->released, 1);
    EXPECT_EQ(system->udp_opens, 1);
    // Worked timing: the pause is 300 ms, so at 299 ms no second socket has opened, and the extra
    // 1 ms below starts pass 2.
    system->manual_clock().advance(299ms);
    co_await settle();
    EXPECT_EQ(system->udp_opens, 1);
    system->manual_clock().advance(1ms);
    co_await wait_for_pass(2);
    EXPECT_EQ(system->responder->started, 2);

    // Two notifications while nobody waits leave one permit: one restart.
    wake->notify();
    wake->notify();
    EXPECT_TRUE(is<DiscoveryEvent::NetworkChanged>(co_await events->recv()));
    co_await settle();
    system->manual_clock().advance(300ms);
    co_await wait_for_pass(3);
    co_await settle();
    // No second NetworkChanged is queued, which shows that the two notifies led to a single
    // restart.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);

    stop.cancel();
    co_await supervisor.join_next();
    EXPECT_EQ(system->interfaces_.live_subscriptions(), 0);
    // The stop sends no NetworkChanged.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Closed);
  }());
  // Each pass logs its start with the interface count, so three passes give three matching lines.
  EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& l) {
              return l.find("Starting nearby discovery interface_count=1") != std::string::npos;
            }),
            3);
}

TEST_F(SupervisorTest, StopDuringThePauseStartsNoPass) {
  run(io, [&]() -> runtime::Task<void> {
    start();
    co_await wait_for_pass(1);
    wake->notify();
    EXPECT_TRUE(is<DiscoveryEvent::NetworkChanged>(co_await events->recv()));
    co_await settle();
    // Snapshot of interface listings; a pass started after the stop would raise this count.
    const int lists = system->interfaces_.list_calls();
    stop.cancel();
    co_await supervisor.join_next();
    EXPECT_EQ(system->interfaces_.list_calls(), lists);
    EXPECT_EQ(system->udp_opens, 1);
    EXPECT_EQ(system->interfaces_.live_subscriptions(), 0);
  }());
}

TEST_F(SupervisorTest, FailedSubscriptionGivesExactlyOneLimited) {
  // The failure is set before start so that the very first pass meets it.
  system->interfaces_.set_subscribe_fails(true);
  run(io, [&]() -> runtime::Task<void> {
    start();
    EXPECT_TRUE(is<DiscoveryEvent::Limited>(co_await events->recv()));
    // Two more passes are forced by wake-ups, each followed by the 300 ms pause.
    for (int pass = 2; pass <= 3; ++pass) {
      co_await wait_for_pass(pass - 1);
      wake->notify();  // the controller's resume wake still works
      EXPECT_TRUE(is<DiscoveryEvent::NetworkChanged>(co_await events->recv()));
      co_await settle();
      system->manual_clock().advance(300ms);
    }
    co_await wait_for_pass(3);
    co_await settle();
    // Empty, not another Limited, shows that the failed subscription is reported once across all
    // three passes.
    EXPECT_EQ(events->try_recv().error(), runtime::RecvFailure::Empty);
    stop.cancel();
    co_await supervisor.join_next();
  }());
}

TEST_F(SupervisorTest, NoNetworkMeansNoSocketUntilOneComesUp) {
  // With no interfaces, the pass still starts and logs a count of 0, but it opens no socket and
  // starts no responder.
  system->interfaces_.set_interfaces({});
  run(io, [&]() -> runtime::Task<void> {
    start();
    co_await settle();
    EXPECT_EQ(system->udp_opens, 0);
    EXPECT_EQ(system->responder->started, 0);
    EXPECT_TRUE(log.contains("Starting nearby discovery interface_count=0"));
    // A socket opens only after an interface appears, a change is notified and the 300 ms pause
    // elapses.
    system->interfaces_.set_interfaces({veth(2, "10.77.0.1", 24)});
    system->interfaces_.notify_change();
    EXPECT_TRUE(is<DiscoveryEvent::NetworkChanged>(co_await events->recv()));
    co_await settle();
    system->manual_clock().advance(300ms);
    co_await wait_for_pass(1);
    stop.cancel();
    co_await supervisor.join_next();
  }());
}

TEST_F(SupervisorTest, NetworkChangedWaitsForRoomAndTheStopCutsItShort) {
  // A one-slot channel replaces the fixture's, so a single Found event leaves no room for
  // NetworkChanged.
  auto [tx, rx] = runtime::channel<DiscoveryEvent>(1);
  events_tx.emplace(std::move(tx));
  events.emplace(std::move(rx));
  run(io, [&]() -> runtime::Task<void> {
    start();
    co_await wait_for_pass(1);
    // The pass reports a peer, which fills the channel; then a wake-up.
    protocol::Advertisement ad{"DISCOVER_RESPONSE", 2, device_id('b'), "Peer", 38421};
    std::string payload;
    protocol::serialize_advertisement(ad, payload);
    system->sockets[0]->deliver(payload, "10.77.0.9");
    // Waits, one round at a time and for a bounded number of rounds, for the pass to validate the
    // datagram and push Found.
    for (int i = 0; i < 1000 && events->size() == 0; ++i) co_await settle(1);
    EXPECT_EQ(events->size(), 1u);
    wake->notify();
    co_await settle();
    // NetworkChanged waits for room, so the pass has not been stopped.
    EXPECT_FALSE(system->sockets[0]->closed);
    // The supervisor task is still running, held up while it sends NetworkChanged.
    EXPECT_EQ(supervisor.size(), 1u);
    EXPECT_FALSE(supervisor.try_join_next());
    // Cancelling while that send waits makes the supervisor drop the event and exit.
    stop.cancel();
    co_await supervisor.join_next();
    EXPECT_EQ(system->interfaces_.live_subscriptions(), 0);
    auto first = events->try_recv();
    EXPECT_TRUE(first && std::holds_alternative<DiscoveryEvent::Found>(first->value));
    EXPECT_FALSE(events->try_recv());  // the NetworkChanged was dropped
  }());
}

}  // namespace
}  // namespace discovery
