// Our session against a hand-scripted peer: the misbehaviour and time-out
// table, silent incoming connections, ping and pong, and back-pressure from
// a full event channel.
#include "session_fixture.hpp"

namespace network::session {
namespace {

using namespace session_test;  // also brings its asio, tcp, Body and Loopback

// Each row holds one scripted peer, whether our side approves the pairing, and the text its single
// warning must contain. A null category means the run must log no warning at all.
struct MisbehaviourRow {
  const char* name;
  bool approve;
  Script script;
  const char* category;  // nullptr: no warning
};

// Each row runs against a fresh Device. Whatever the cause of the end, every row must finish with
// exactly one Ended, and it must be the last event.
TEST(ControlSession, MisbehaviourAndTimeoutTable) {
  const std::vector<MisbehaviourRow> table = {
      {"ping as the first message", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         // A ping with no hello before it is rejected as unsupported.
         co_await send_body(ch, me, kPing);
       },
       "The other device sent an unsupported message."},
      {"silence after the handshake", false,
       [](secure::SecureChannel&, const database::DeviceIdentity&) -> asio::awaitable<void> { co_return; },
       "The connection was interrupted."},
      {"pair.ready before the local approval", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         co_await send_body(ch, me, kApprove);
         // approve is false for this row, so the peer's pair.ready arrives while our side has not
         // approved, which is the state error the row expects.
         co_await send_body(ch, me, kReady);
       },
       "This device cannot connect in its current state."},
      {"repeated envelope id", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         auto e = protocol::new_envelope(me.device_id, kApprove);
         // again is copied before e is moved, so both sends carry the same envelope id; the second
         // send is the repeat.
         auto again = e;
         (void)co_await secure::send_envelope(ch, std::move(e));
         (void)co_await secure::send_envelope(ch, std::move(again));
       },
       "The other device sent an unsupported message."},
      {"the hello's id may be reused later", true,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         auto hello = protocol::new_envelope(me.device_id, kHello);
         const std::string id = hello.id;
         (void)co_await secure::send_envelope(ch, std::move(hello));
         auto approve = protocol::new_envelope(me.device_id, kApprove);
         // The approve carries the hello's id. The script still goes on to wait for ready and then
         // sends a late approve, and that rejection is the one warning this row expects.
         approve.id = id;
         (void)co_await secure::send_envelope(ch, std::move(approve));
         // Wait for our approve and ready, then answer ready and deny later.
         const bool ready = co_await wait_for_ready(ch);
         // If ready never arrives, the script returns and the session ends however it ends without
         // it.
         if (!ready) co_return;
         co_await send_body(ch, me, kReady);
         // Once connected, a pair.approve is out of place.
         co_await send_body(ch, me, kApprove);
       },
       "The other device sent an unsupported message."},
      {"activity within every receive time-out, but no approval before the pairing deadline", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         auto ex = co_await asio::this_coro::executor;
         // A pair.approve (each with a fresh id) every 300 ms keeps the
         // receive time-out from firing; the pairing deadline ends it.
         for (int i = 0; i < 20; ++i) {
           auto envelope = protocol::new_envelope(me.device_id, kApprove);
           auto sent = co_await secure::send_envelope(ch, std::move(envelope));
           // A failed send means the session has already closed the channel, so the loop stops
           // early.
           if (!sent) co_return;
           asio::steady_timer t(ex, 300ms);
           co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
         }
       },
       "This device cannot connect in its current state."},
      {"pair.deny during pairing ends normally", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         // A deny ends the session without any warning, yet it still produces exactly one Ended.
         co_await send_body(ch, me, kDeny);
       },
       nullptr},
      {"a peer that goes silent once connected", true,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         const bool paired = co_await pair_as_peer(ch, me);
         // Returning after pairing leaves the channel open but silent.
         if (!paired) co_return;
         // Say nothing more; the session drops us after the silence limit.
       },
       "The connection was interrupted."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Device ours("ours");
    auto r = run_against_script(ours, row.approve, row.script);
    if (row.category) {
      // ASSERT stops this row on a wrong count, so warnings[0] is never read from an empty vector.
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(row.category), std::string::npos) << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
    ASSERT_FALSE(r.side.events.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(r.side.events.back().value));
    EXPECT_EQ(r.side.count<SessionEvent::Ended>(), 1);
  }
}

// An incoming connection that sends nothing is closed at the first-byte
// limit, long before the handshake's; one that has sent a byte and stalls
// gets the handshake's whole time. Both end as interrupted connections.
TEST(ControlSession, SilentIncomingConnectionsAreClosedEarly) {
  // The timings differ per row. The silent row has a 30 s handshake, so closing in under 15 s can
  // only come from the 200 ms first-byte limit. The one-byte row uses a 1 s handshake so that
  // waiting out its full time stays short.
  struct Row {
    const char* name;
    std::string sends;
    SessionTimings timings;
  };
  const std::vector<Row> table = {
      {"silent", "", {.handshake = 30s, .first_byte = 200ms}},
      {"one byte, then silent", "G", {.handshake = 1s, .first_byte = 200ms}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Device ours("ours");
    Side side;
    logging::CaptureSink log;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> closed_after;
    Loopback net;
    net.run(
        [&](tcp::socket sock) -> asio::awaitable<void> {
          Ours how{.timings = row.timings};
          co_await run_ours(std::move(sock), ours, side, nullptr, std::move(how));
        },
        [&](tcp::socket sock) -> asio::awaitable<void> {
          // "G" is a raw byte, not a handshake, and is enough to end the first-byte wait.
          if (!row.sends.empty())
            co_await asio::async_write(sock, asio::buffer(row.sends), asio::use_awaitable);
          // Wait for the session to close the connection.
          char byte;
          (void)co_await sock.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          closed_after = std::chrono::steady_clock::now() - start;
        });
    ASSERT_TRUE(closed_after.has_value());
    if (row.sends.empty()) {
      // With a 30 s handshake the bound is 15 s, far above the 200 ms first-byte limit.
      EXPECT_LT(*closed_after, row.timings.handshake / 2) << "closed at the first-byte limit";
    } else {
      EXPECT_GE(*closed_after, row.timings.handshake) << "the handshake keeps its whole time";
    }
    // No handshake completes, so Opened never comes, yet the close still produces one Ended.
    EXPECT_EQ(side.count<SessionEvent::Opened>(), 0);
    EXPECT_EQ(side.count<SessionEvent::Ended>(), 1);
    EXPECT_TRUE(log.contains("The connection was interrupted."));
  }
}

// The peer sends one ping and then reads for three heartbeats, answering the session's own pings
// so that the connection stays up. Exactly one pong means our side neither sent a pong unasked nor
// repeated one.
TEST(ControlSession, PingIsAnsweredWithExactlyOnePong) {
  Device ours("ours");
  int pongs = 0;
  auto r = run_against_script(
      ours, true, [&](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
        const bool paired = co_await pair_as_peer(ch, me);
        if (!paired) co_return;
        co_await send_body(ch, me, kPing);
        // Read for a while, answering the session's own pings, and count pongs.
        const auto until = std::chrono::steady_clock::now() + 3 * kFast.heartbeat;
        while (std::chrono::steady_clock::now() < until) {
          auto m = co_await secure::recv_envelope(ch);
          if (!m) co_return;
          if (m->body.is<Body::Pong>()) ++pongs;
          if (m->body.is<Body::Ping>()) co_await send_body(ch, me, kPong);
        }
        // A deny once connected is out of place, so it makes the session end and lets
        // run_against_script return.
        co_await send_body(ch, me, kDeny);  // out of place once connected: ends it
      });
  EXPECT_EQ(pongs, 1);
  // connected shows that pairing succeeded, so the pong count comes from a live session.
  EXPECT_TRUE(r.side.connected);
}

TEST(ControlSession, AFullEventChannelHoldsBackReadingAndLosesNothing) {
  Device ours("ours");
  auto peer = testing::make_identity("Peer");
  constexpr int kAcks = 40;
  // "%012d" pads i to twelve digits. For example, 7 gives "00000000-0000-4000-8000-000000000007",
  // which is 36 characters plus the terminator in id[37].
  const auto ack_id = [](int i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return std::string(id);
  };
  Side side;
  std::vector<std::string> acked;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        // A controller with room for two events that takes its time.
        auto [tx, rx] = runtime::channel<SessionEvent>(2);
        auto ex = co_await asio::this_coro::executor;
        // The session runs alongside this loop, and the loop is the only reader of rx.
        spawn_session(ex, std::move(sock), ours, std::move(tx));
        for (;;) {
          asio::steady_timer slow(ex, 20ms);
          co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
          auto ev = co_await rx.recv();
          if (!ev) break;
          if (auto* o = std::get_if<SessionEvent::Opened>(&ev->value)) {
            // The commands handle from Opened is kept in side, which approves through it and later
            // resets it to end the session.
            side.commands.emplace(std::move(o->commands));
            side.command({SessionCommand::Approve{o->pairing_code}});
          }
          if (auto* a = std::get_if<SessionEvent::ClipboardAck>(&ev->value)) {
            acked.push_back(a->event_id);
            if (acked.size() == kAcks) side.commands.reset();  // ends the session normally
          }
          // ended is read before ev is moved into side.events.
          const bool ended = std::holds_alternative<SessionEvent::Ended>(ev->value);
          side.events.push_back(std::move(*ev));
          if (ended) break;
        }
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ch = co_await open_as_peer(std::move(sock), peer);
        if (!ch) co_return;
        const bool paired = co_await pair_as_peer(*ch, peer);
        if (!paired) co_return;
        for (int i = 0; i < kAcks; ++i) {
          const Body ack{Body::Ack{ack_id(i)}};
          co_await send_body(*ch, peer, ack);
        }
        co_await drain(*ch);
      });
  // All 40 acks arrive in the order they were sent, so the full channel held back reading instead
  // of dropping or reordering events.
  ASSERT_EQ(acked.size(), static_cast<std::size_t>(kAcks));
  for (int i = 0; i < kAcks; ++i) EXPECT_EQ(acked[static_cast<std::size_t>(i)], ack_id(i));
  EXPECT_EQ(side.count<SessionEvent::Ended>(), 1);
}

}  // namespace
}  // namespace network::session
