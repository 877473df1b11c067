// The session runner: cancellation, a controller that has gone, the Ended
// event; and the version rule for input.
#include "session_fixture.hpp"

namespace network::session {
namespace {

using namespace session_test;  // also brings its asio, tcp, Body and Loopback

// The token is cancelled from inside the event callback as soon as Opened arrives, so the session
// is stopped mid-pairing. The test then requires that no "Peer session ended" line is logged and
// that Opened and Ended each reach the side exactly once.
TEST(SessionRunner, CancelledWhilePairingLogsNothingAndOffersEnded) {
  Device ours("ours");
  auto peer = testing::make_identity("Peer");
  Side side;
  logging::CaptureSink log;
  runtime::CancellationToken token;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        Ours how{.token = token};
        co_await run_ours(
            std::move(sock), ours, side,
            [&](Side&, const SessionEvent& e) {
              // Cancelling on the first Opened is what puts the cancellation inside pairing; a
              // callback that cancelled later would test a different state.
              if (std::holds_alternative<SessionEvent::Opened>(e.value)) token.cancel();
            },
            std::move(how));
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ch = co_await open_as_peer(std::move(sock), peer);
        if (!ch) co_return;
        co_await send_body(*ch, peer, kHello);
        // The connection closes at once when the token fires.
        const auto start = std::chrono::steady_clock::now();
        co_await drain(*ch);
        // The one-second bound tells a prompt close apart from one that waits for some later limit
        // before the peer's drain sees the end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      });
  EXPECT_FALSE(log.contains("Peer session ended"));
  EXPECT_EQ(side.count<SessionEvent::Opened>(), 1);
  EXPECT_EQ(side.count<SessionEvent::Ended>(), 1);
}

TEST(SessionRunner, WithTheControllerGoneTheRunnerEndsWithoutEnded) {
  // The controller's receiver is dropped before the session reports
  // anything: the session ends with State at its first event (Opened), the
  // runner logs that, and no Ended is delivered (nobody could read it).
  Device ours("ours");
  auto peer = testing::make_identity("Peer");
  logging::CaptureSink log;
  bool runner_returned = false;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        { auto gone = std::move(rx); }
        std::optional<std::string> expects;
        std::string generation = "gen";
        runtime::CancellationToken token;
        // run_session is called directly, with no expected peer and a fresh token that is never
        // cancelled. runner_returned then shows that the coroutine finished rather than waiting on
        // the dead channel.
        co_await run_session(std::move(sock), std::move(expects), std::move(generation), ours.state->identity,
                             ours.state->database, tx, token, false, kFast);
        runner_returned = true;
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ch = co_await open_as_peer(std::move(sock), peer);
        if (!ch) co_return;
        co_await send_body(*ch, peer, kHello);
        co_await drain(*ch);
      });
  EXPECT_TRUE(runner_returned);
  EXPECT_TRUE(log.contains("This device cannot connect in its current state."));
}

// The channel holds one event and is pre-filled with a "filler" Ended, so send_session_end has no
// room. poll runs only handlers that are ready, so finished staying false shows that the send
// suspended. After cancel, run_for lets it resume and give up.
TEST(SessionRunner, SendSessionEndWaitsForRoomAndGivesUpOnCancel) {
  asio::io_context io;
  auto [tx, rx] = runtime::channel<SessionEvent>(1);
  ASSERT_TRUE(tx.try_send(SessionEvent{SessionEvent::Ended{"filler"}}));
  runtime::CancellationToken token;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SessionEvent e{SessionEvent::Ended{"g"}};
    co_await send_session_end(tx, std::move(e), token);
    finished = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(finished) << "must wait while the channel is full";
  token.cancel();
  io.run_for(1s);
  EXPECT_TRUE(finished);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  // Only the filler is queued: the cancelled "g" was never added behind it.
  EXPECT_EQ(std::get<SessionEvent::Ended>(first->value).generation, "filler");
  EXPECT_FALSE(rx.try_recv()) << "the cancelled delivery was dropped";

  // With room, the event is queued; with the receiver gone, nothing waits.
  asio::io_context io2;
  auto [tx2, rx2] = runtime::channel<SessionEvent>(1);
  bool done2 = false;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    runtime::CancellationToken never;
    SessionEvent h{SessionEvent::Ended{"h"}}, i{SessionEvent::Ended{"i"}};
    co_await send_session_end(tx2, std::move(h), never);
    { auto gone = std::move(rx2); }
    co_await send_session_end(tx2, std::move(i), never);
    done2 = true;
  }, asio::detached);
  io2.run_for(1s);
  EXPECT_TRUE(done2);
}

TEST(PeerSupportsInput, VersionTable) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"0.3.0", true},  {"0.2.9", false}, {"1.0.0", true},       {"0.3", false},        {"0.3.2.1", false},
      {"0.3.0.", false}, {"0.3.x", false}, {"4294967296.0.0", false}, {"4294967295.0.0", true},
      {"+0.+3.+0", true}, {"+0.+2.+9", false}, {"-1.3.0", false}, {"0. 3.0", false}, {"", false},
      {"0..3", false}, {"+.3.0", false}, {"0.3.2", true}};
  for (const auto& [v, expected] : table) EXPECT_EQ(peer_supports_input(v), expected) << v;
  // Our own version, "0.3.2", is also a row in the table marked true, so two current builds accept
  // each other's input.
  EXPECT_EQ(current_version(), "0.3.2");
}

}  // namespace
}  // namespace network::session
