// Two control sessions over loopback: pairing, trust, heartbeat, deny and the
// commands and time-outs that end a pairing.
#include "session_fixture.hpp"

namespace network::session {
namespace {

using namespace session_test;  // also brings its asio, tcp, Body and Loopback

// On the first run both handlers approve the pairing, and that approval is what records trust in
// both directions. The second run then shows that trusted peers reach Connected without anyone
// approving.
TEST(ControlSession, UntrustedPairingThenTrustedReconnectionWithoutCommands) {
  Device a("a"), b("b");
  // Neither device trusts the other before the first pairing. Trust is checked again after the
  // scope ends, to see what the approved pairing recorded.
  ASSERT_EQ(a.trusts(b), Result<bool>(false));
  {
    Side s, c;
    // A (client) approves at once; B (server) approves when opened as well.
    // Once connected, A sends a clipboard text and then, after B's event,
    // B closes its queue.
    run_pair(
        b, a, s, c,
        [&](Side& side, const SessionEvent& e) {
          // The first handler is B's, the server side (s). It approves on Opened, then waits for
          // the clipboard text that A sends.
          approve_on_open(side, e);
          if (auto* t = std::get_if<SessionEvent::ClipboardText>(&e.value)) {
            EXPECT_EQ(t->text, "hello there");
            side.commands.reset();  // connected: a closed queue ends the session normally
          }
        },
        [&](Side& side, const SessionEvent& e) {
          // The second handler is A's, the client side (c). It approves on Opened and sends the
          // clipboard text once it reaches Connected.
          approve_on_open(side, e);
          if (auto* conn = std::get_if<SessionEvent::Connected>(&e.value)) {
            EXPECT_TRUE(conn->supports_input);
            const std::string text = "hello there";
            // The digest is computed from the same text that is sent, so the clipboard body's hash
            // matches its text.
            side.command({SessionCommand::Send{Body{Body::Clipboard{
                "5b2d1c7e-8a44-4b8e-9d0f-3a6c2b1e7f90", text, protocol::sha256_hex(text)}}}});
          }
        });
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(c.connected);
    // Both sides show the same pairing code, and the code is six characters long.
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.code.size(), 6u);
    EXPECT_EQ(s.count<SessionEvent::Opened>(), 1);
    EXPECT_EQ(c.count<SessionEvent::Opened>(), 1);
    EXPECT_EQ(s.count<SessionEvent::ClipboardText>(), 1);
    ASSERT_FALSE(s.events.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(s.events.back().value));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
    // The server's first event is Opened. The peer is inbound (not outbound) and untrusted,
    // because this is the first pairing.
    auto& opened = std::get<SessionEvent::Opened>(s.events.front().value);
    EXPECT_EQ(opened.peer_id, a.id().device_id);
    EXPECT_EQ(opened.peer_name, a.id().device_name);
    EXPECT_FALSE(opened.trusted);
    EXPECT_FALSE(opened.outbound);
    EXPECT_EQ(opened.generation, "gen-server");
    EXPECT_TRUE(opened.peer_address.address().is_loopback());
  }
  EXPECT_EQ(a.trusts(b), Result<bool>(true));
  EXPECT_EQ(b.trusts(a), Result<bool>(true));

  // Reconnection: nobody sends a command; both reach Connected; the first
  // side to see Connected closes its queue.
  Side s, c;
  // The client handler is nullptr, so only the server side reacts. Nobody calls approve, because
  // both devices already trust each other.
  run_pair(
      b, a, s, c, [](Side& side, const SessionEvent& e) {
        if (std::holds_alternative<SessionEvent::Connected>(e.value)) side.commands.reset();
      },
      nullptr);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(c.connected);
  EXPECT_TRUE(std::get<SessionEvent::Opened>(s.events.front().value).trusted);
  // The client's Opened marks the connection as outbound. The server's Opened, checked just above,
  // now reports the peer as trusted.
  EXPECT_TRUE(std::get<SessionEvent::Opened>(c.events.front().value).outbound);
}

TEST(ControlSession, HeartbeatKeepsAnIdleConnectionAliveAndRoutesInput) {
  Device a("a"), b("b");
  Side s, c;
  int input_events = 0;
  // After Connected, A waits several silence limits' worth of heartbeats
  // (the server side ends once it has seen an input event sent late).
  run_pair(
      b, a, s, c,
      [&](Side& side, const SessionEvent& e) {
        approve_on_open(side, e);
        if (std::holds_alternative<SessionEvent::Input>(e.value)) {
          ++input_events;
          side.commands.reset();
        }
      },
      [&](Side& side, const SessionEvent& e) {
        approve_on_open(side, e);
        if (std::holds_alternative<SessionEvent::Connected>(e.value)) {
          // Queue the input only after three silence limits have passed: the
          // heartbeat must have kept both ends alive meanwhile.
          auto sender = *side.commands;
          // The command queue is copied into the detached thread, so the delayed send does not
          // depend on the handler's frame. The result of try_send is ignored.
          std::thread([sender]() mutable {
            std::this_thread::sleep_for(3 * kFast.silence);
            (void)sender.try_send(SessionCommand{SessionCommand::Send{Body{Body::InputMove{3, -4}}}});
          }).detach();
        }
      });
  // The server closes its queue on the first Input, so exactly one input event arrives.
  EXPECT_EQ(input_events, 1);
  auto it = std::find_if(s.events.begin(), s.events.end(),
                         [](const SessionEvent& e) { return std::holds_alternative<SessionEvent::Input>(e.value); });
  ASSERT_NE(it, s.events.end());
  const auto& input = std::get<SessionEvent::Input>(it->value);
  EXPECT_EQ(input.body, (Body{Body::InputMove{3, -4}}));
  // A message id of 36 characters has the same length as the hyphenated identifier used in the
  // clipboard body above (8+4+4+4+12 digits plus four hyphens).
  EXPECT_EQ(input.message_id.size(), 36u);
}

TEST(ControlSession, DenyEndsBothSessionsNormallyAndRecordsNothing) {
  Device a("a"), b("b");
  Side s, c;
  logging::CaptureSink log;
  // The server side has no handler, so only the client acts: it denies as soon as it sees Opened.
  run_pair(
      b, a, s, c, nullptr, [](Side& side, const SessionEvent& e) {
        if (std::holds_alternative<SessionEvent::Opened>(e.value)) side.command({SessionCommand::Deny{}});
      });
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(s.events.back().value));
  EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
  // A denied pairing does not log "Peer session ended", and it records trust in neither direction.
  EXPECT_FALSE(log.contains("Peer session ended"));
  EXPECT_EQ(a.trusts(b), Result<bool>(false));
  EXPECT_EQ(b.trusts(a), Result<bool>(false));
}

// Each row makes the client side act on its Opened event. In every case the client must end
// without connecting, log the row's warning category, and report its own generation.
TEST(ControlSession, CommandsThatEndAPairing) {
  struct Row {
    const char* name;
    std::function<void(Side&, const std::string& code)> act;
    const char* category;  // expected warning of the acting side
  };
  const std::vector<Row> table = {
      {"approve with a code one digit short",
       [](Side& side, const std::string& code) { side.command({SessionCommand::Approve{code.substr(0, 5)}}); },
       "This device cannot connect in its current state."},
      {"send during pairing",
       [](Side& side, const std::string&) { side.command({SessionCommand::Send{Body{Body::Ping{}}}}); },
       "This device cannot connect in its current state."},
      {"queue closed during pairing", [](Side& side, const std::string&) { side.commands.reset(); },
       "This device cannot connect in its current state."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Fresh devices and a fresh log sink for each row keep trust and captured warnings from
    // leaking into the next row.
    Device a("a"), b("b");
    Side s, c;
    logging::CaptureSink log;
    run_pair(b, a, s, c, nullptr, [&](Side& side, const SessionEvent& e) {
      if (auto* o = std::get_if<SessionEvent::Opened>(&e.value)) row.act(side, o->pairing_code);
    });
    EXPECT_FALSE(c.connected);
    // The expected warning is matched in the form the log writes it, category="...".
    EXPECT_TRUE(log.contains(std::string("category=\"") + row.category + "\""));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
    EXPECT_EQ(std::get<SessionEvent::Ended>(c.events.back().value).generation, "gen-client");
  }
}

TEST(ControlSession, ExpectedPeerMismatchEndsWithIdentityBeforeHello) {
  Device a("a"), b("b");
  Side s, c;
  logging::CaptureSink log;
  // The seventh argument gives the client an expected peer id that b does not have. The client
  // therefore ends before sending any hello.
  run_pair(b, a, s, c, nullptr, nullptr, std::string("gc_") + std::string(64, '0'));
  // The client's only event is Ended, and no Opened reaches either side.
  EXPECT_EQ(c.events.size(), 1u);  // only Ended
  EXPECT_EQ(c.count<SessionEvent::Opened>(), 0);
  EXPECT_EQ(s.count<SessionEvent::Opened>(), 0) << "the server must not get a hello";
  EXPECT_TRUE(log.contains("This device's identity could not be verified."));
}

TEST(ControlSession, PairingWithoutActivityEndsOnTheReceiveTimeout) {
  Device a("a"), b("b");
  Side s, c;
  logging::CaptureSink log;
  const auto start = std::chrono::steady_clock::now();
  // Neither side has a handler, so the pairing sits idle until a time-out ends it.
  run_pair(b, a, s, c, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(log.contains("The connection was interrupted."));
  // The pairing ends on the shorter receive time-out, which is logged as an interrupted
  // connection, well before kFast.pairing has passed.
  EXPECT_LT(took, kFast.pairing) << "the receive time-out comes before the pairing deadline";
}

}  // namespace
}  // namespace network::session
