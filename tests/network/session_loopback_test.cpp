// Two control sessions over loopback with real stores in temporary folders,
// plus hand-scripted peers for the misbehaviour and time-out tables. Timings
// are scaled down through SessionTimings.
#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "database/store.hpp"
#include "database/trusted_devices.hpp"
#include "loopback_support.hpp"
#include "network/envelope_channel.hpp"
#include "network/session.hpp"
#include "platform/fake/secret_protector.hpp"
#include "protocol/rules.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace network::session {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using protocol::Body;

// Named bodies: a braced Body inside a co_await expression would be an
// aggregate temporary (runtime/await_safety.hpp).
const Body kHello{Body::Hello{"Scripted", "0.3.2"}};
const Body kPing{Body::Ping{}}, kPong{Body::Pong{}}, kApprove{Body::Approve{}}, kReady{Body::Ready{}},
    kDeny{Body::Deny{}};

// Scaled-down timings with worked margins: the 900 ms receive limit is under the 2500 ms pairing
// deadline, which the pairing time-out test relies on, and the 400 ms silence limit spans four 100
// ms heartbeats.
const SessionTimings kFast{.handshake = 1500ms,
                           .pairing = 2500ms,
                           .heartbeat = 100ms,
                           .silence = 400ms,
                           .send = 2s,
                           .receive = 900ms};

// One installation: a store in a temporary folder with its own identity.
struct Device {
  // A fresh folder per Device under the system temporary directory; the destructor removes it, so
  // every Device starts from an empty store.
  fs::path dir;
  runtime::BlockingPool pool{2};
  platform::FakeSecretProtector protector;
  // Optional so the destructor can release the store explicitly, before stopping the pool and
  // deleting the folder under it.
  std::optional<database::StoredState> state;

  explicit Device(const std::string& name) {
    // One generator shared by every Device in the process, so repeated names get different
    // folders, e.g. the `ours` device that each row of a table creates anew.
    static std::mt19937_64 rng(std::random_device{}());
    dir = fs::temp_directory_path() / ("wf-session-" + name + "-" + std::to_string(rng()));
    // The opened state carries this installation's identity, which id() dereferences; trusts()
    // runs its queries against the same database.
    auto s = database::open_database(dir, pool, protector);
    EXPECT_TRUE(s) << "store did not open";
    state.emplace(std::move(*s));
  }
  ~Device() {
    // The order matters: the store goes first, then its worker pool, then the folder; remove_all
    // takes an error_code, so a leftover file is not thrown as an exception from a destructor.
    state.reset();
    pool.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const database::DeviceIdentity& id() const { return *state->identity; }
  // What the trust check says about `other` now.
  Result<bool> trusts(const Device& other) const {
    const auto& o = other.id();
    // Runs the trust check on the store's blocking pool and waits for its answer; the pairing test
    // expects Result<bool>(false) before pairing and true after it.
    return state->database.call_blocking([&](database::Connection& c) {
      return database::check_trusted_peer(c, o.device_id, o.public_key);
    });
  }
};

// The controller's side of one session, as the test drives it.
struct Side {
  // Every event in arrival order, the final Ended included, so tests read front() for Opened and
  // back() for Ended.
  std::vector<SessionEvent> events;
  // Filled from Opened; resetting it closes this side's command queue, which several reactions use
  // to end a connected session normally.
  std::optional<runtime::Sender<SessionCommand>> commands;
  std::optional<VoidResult> result;  // unused by the runner path
  std::string code;
  bool connected = false;

  template <class E>
  int count() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const SessionEvent& e) { return std::holds_alternative<E>(e.value); }));
  }
  // ASSERT in a void function returns from this function only, so the failure is recorded but the
  // caller goes on; try_send fails on a full queue instead of waiting for room.
  void command(SessionCommand c) {
    ASSERT_TRUE(commands.has_value());
    ASSERT_TRUE(commands->try_send(std::move(c)));
  }
};

// Called for each event after it is recorded; may send commands.
using React = std::function<void(Side&, const SessionEvent&)>;

// Records the session's events until Ended or a closed channel. Opened is unpacked before the
// event is stored and react runs after, so a reaction can already send commands on the very event
// that brought them.
runtime::Task<void> control(EventReceiver rx, Side& side, React react) {
  for (;;) {
    auto ev = co_await rx.recv();
    // An empty receive means no sender is left; the loop ends without recording anything more.
    if (!ev) co_return;
    if (auto* opened = std::get_if<SessionEvent::Opened>(&ev->value)) {
      // The command sender is moved out of the event before it is stored; later checks on a stored
      // Opened read only its other fields.
      side.commands.emplace(std::move(opened->commands));
      side.code = opened->pairing_code;
    }
    if (std::holds_alternative<SessionEvent::Connected>(ev->value)) side.connected = true;
    const bool ended = std::holds_alternative<SessionEvent::Ended>(ev->value);
    side.events.push_back(std::move(*ev));
    // The reaction gets the stored event and the side, so it can change the side, e.g. reset its
    // commands to end the session.
    if (react) react(side, side.events.back());
    if (ended) co_return;
  }
}

// Runs one session per side under run_session and the test's controllers.
void run_pair(Device& server, Device& client, Side& s, Side& c, React server_react, React client_react,
              std::optional<std::string> client_expects = std::nullopt) {
  // Loopback::run gets the server's routine first and the client's second, each with its end of
  // one connection; the checks after every call rely on both having finished by then.
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        std::optional<std::string> expects;
        std::string generation = "gen-server";
        runtime::CancellationToken token;
        // The session runs as its own task on the same executor with a copy of tx; the local tx is
        // dropped just after, so the session holds the only sender and the channel closes once it
        // ends.
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), std::move(expects), std::move(generation), server.state->identity,
                                   server.state->database, tx, token, false, kFast));
        { auto drop = std::move(tx); }
        co_await control(std::move(rx), s, server_react);
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        std::string generation = "gen-client";
        runtime::CancellationToken token;
        // The client side dials out (outbound is true) and passes client_expects, which is nullopt
        // unless a test names a peer.
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), client_expects, std::move(generation), client.state->identity,
                                   client.state->database, tx, token, true, kFast));
        { auto drop = std::move(tx); }
        co_await control(std::move(rx), c, client_react);
      });
}

// Approves with the shown code when the session opens.
void approve_on_open(Side& side, const SessionEvent& e) {
  // Echoes the code shown in Opened back as the approval, the way both sides approve a pairing in
  // these tests; other events are ignored.
  if (auto* o = std::get_if<SessionEvent::Opened>(&e.value)) side.command({SessionCommand::Approve{o->pairing_code}});
}

// The first run pairs two untrusted devices and checks that each then trusts the other; the second
// run reconnects the same pair with no approval and no commands.
TEST(ControlSession, UntrustedPairingThenTrustedReconnectionWithoutCommands) {
  Device a("a"), b("b");
  // Two fresh stores start with no trust either way.
  ASSERT_EQ(a.trusts(b), Result<bool>(false));
  {
    Side s, c;
    // A (client) approves at once; B (server) approves when opened as well.
    // Once connected, A sends a clipboard text and then, after B's event,
    // B closes its queue.
    run_pair(
        b, a, s, c,
        [&](Side& side, const SessionEvent& e) {
          approve_on_open(side, e);
          // Server side: the clipboard text the client sends arrives as one ClipboardText event
          // carrying the same text.
          if (auto* t = std::get_if<SessionEvent::ClipboardText>(&e.value)) {
            EXPECT_EQ(t->text, "hello there");
            side.commands.reset();  // connected: a closed queue ends the session normally
          }
        },
        [&](Side& side, const SessionEvent& e) {
          approve_on_open(side, e);
          if (auto* conn = std::get_if<SessionEvent::Connected>(&e.value)) {
            EXPECT_TRUE(conn->supports_input);
            const std::string text = "hello there";
            // The clipboard body is a fixed event id, the text, and the text's SHA-256 in hex as
            // protocol::sha256_hex gives it.
            side.command({SessionCommand::Send{Body{Body::Clipboard{
                "5b2d1c7e-8a44-4b8e-9d0f-3a6c2b1e7f90", text, protocol::sha256_hex(text)}}}});
          }
        });
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(c.connected);
    EXPECT_EQ(s.code, c.code);
    // Both ends show the same pairing code, six characters long.
    EXPECT_EQ(s.code.size(), 6u);
    EXPECT_EQ(s.count<SessionEvent::Opened>(), 1);
    EXPECT_EQ(c.count<SessionEvent::Opened>(), 1);
    EXPECT_EQ(s.count<SessionEvent::ClipboardText>(), 1);
    ASSERT_FALSE(s.events.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(s.events.back().value));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
    // The server's first event is Opened, naming A's device id and name, untrusted on first
    // contact and not outbound, with the server's generation.
    auto& opened = std::get<SessionEvent::Opened>(s.events.front().value);
    EXPECT_EQ(opened.peer_id, a.id().device_id);
    EXPECT_EQ(opened.peer_name, a.id().device_name);
    EXPECT_FALSE(opened.trusted);
    EXPECT_FALSE(opened.outbound);
    EXPECT_EQ(opened.generation, "gen-server");
    EXPECT_TRUE(opened.peer_address.address().is_loopback());
  }
  // Approval on both sides leaves each store trusting the other device.
  EXPECT_EQ(a.trusts(b), Result<bool>(true));
  EXPECT_EQ(b.trusts(a), Result<bool>(true));

  // Reconnection: nobody sends a command; both reach Connected; the first
  // side to see Connected closes its queue.
  Side s, c;
  // Only the server reacts, closing its queue on Connected; the client's nullptr reaction sends
  // nothing, so its session ends when the peer's does.
  run_pair(
      b, a, s, c, [](Side& side, const SessionEvent& e) {
        if (std::holds_alternative<SessionEvent::Connected>(e.value)) side.commands.reset();
      },
      nullptr);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(c.connected);
  // This time the server's Opened marks the peer as trusted, and the client's Opened marks its own
  // session as the outbound one.
  EXPECT_TRUE(std::get<SessionEvent::Opened>(s.events.front().value).trusted);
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
          // The server closes its queue on the first input, ending its session, so exactly one
          // Input event is expected.
          side.commands.reset();
        }
      },
      [&](Side& side, const SessionEvent& e) {
        approve_on_open(side, e);
        if (std::holds_alternative<SessionEvent::Connected>(e.value)) {
          // Queue the input only after three silence limits have passed: the
          // heartbeat must have kept both ends alive meanwhile.
          auto sender = *side.commands;
          // A detached thread holds a copy of the sender and sleeps 3 × 400 ms = 1200 ms, twelve
          // 100 ms heartbeat periods, before queueing the input; the try_send result is ignored.
          std::thread([sender]() mutable {
            std::this_thread::sleep_for(3 * kFast.silence);
            (void)sender.try_send(SessionCommand{SessionCommand::Send{Body{Body::InputMove{3, -4}}}});
          }).detach();
        }
      });
  EXPECT_EQ(input_events, 1);
  auto it = std::find_if(s.events.begin(), s.events.end(),
                         [](const SessionEvent& e) { return std::holds_alternative<SessionEvent::Input>(e.value); });
  ASSERT_NE(it, s.events.end());
  const auto& input = std::get<SessionEvent::Input>(it->value);
  EXPECT_EQ(input.body, (Body{Body::InputMove{3, -4}}));
  // The Input event carries the received message id; 36 characters is the length of a hyphenated
  // UUID like the ids used in this file.
  EXPECT_EQ(input.message_id.size(), 36u);
}

TEST(ControlSession, DenyEndsBothSessionsNormallyAndRecordsNothing) {
  Device a("a"), b("b");
  Side s, c;
  logging::CaptureSink log;
  // Only the client reacts, with Deny on Opened; the server never approves, so neither side
  // reaches Connected and neither store records trust.
  run_pair(
      b, a, s, c, nullptr, [](Side& side, const SessionEvent& e) {
        if (std::holds_alternative<SessionEvent::Opened>(e.value)) side.command({SessionCommand::Deny{}});
      });
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(s.events.back().value));
  EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
  // A deny is a normal end, so the log has no "Peer session ended" line.
  EXPECT_FALSE(log.contains("Peer session ended"));
  EXPECT_EQ(a.trusts(b), Result<bool>(false));
  EXPECT_EQ(b.trusts(a), Result<bool>(false));
}

TEST(ControlSession, CommandsThatEndAPairing) {
  struct Row {
    const char* name;
    std::function<void(Side&, const std::string& code)> act;
    const char* category;  // expected warning of the acting side
  };
  // Each row makes the client do one thing not allowed while pairing and expects it to log the
  // same category and never connect.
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
  // Fresh devices per row, so no trust or stored state passes from one row to the next.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Device a("a"), b("b");
    Side s, c;
    logging::CaptureSink log;
    run_pair(b, a, s, c, nullptr, [&](Side& side, const SessionEvent& e) {
      // The act runs on Opened with the shown code; e.g. the first row approves with
      // code.substr(0, 5), five of the six characters.
      if (auto* o = std::get_if<SessionEvent::Opened>(&e.value)) row.act(side, o->pairing_code);
    });
    EXPECT_FALSE(c.connected);
    EXPECT_TRUE(log.contains(std::string("category=\"") + row.category + "\""));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(c.events.back().value));
    // Ended carries the generation the session was started with; for the client that is
    // gen-client.
    EXPECT_EQ(std::get<SessionEvent::Ended>(c.events.back().value).generation, "gen-client");
  }
}

TEST(ControlSession, ExpectedPeerMismatchEndsWithIdentityBeforeHello) {
  Device a("a"), b("b");
  Side s, c;
  logging::CaptureSink log;
  // The client is started with an expected peer string; the test requires it to end before any
  // hello, with Ended as its only event and no Opened on either side.
  run_pair(b, a, s, c, nullptr, nullptr, std::string("gc_") + std::string(64, '0'));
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
  // Neither side reacts, so both wait in pairing with nothing sent; 900 ms without a message ends
  // it, well before the 2500 ms pairing deadline.
  run_pair(b, a, s, c, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(log.contains("The connection was interrupted."));
  EXPECT_LT(took, kFast.pairing) << "the receive time-out comes before the pairing deadline";
}

// ---- a hand-scripted peer -------------------------------------------------

// The script gets the open channel (after our session's hello arrived and its
// own hello was sent when `send_hello`).
using Script = std::function<asio::awaitable<void>(secure::SecureChannel&, const database::DeviceIdentity&)>;

struct ScriptResult {
  Side side;
  std::vector<std::string> warnings;
};

// Wraps the body in a new envelope from `me` and sends it; the result is discarded, so a script
// keeps going after a closed channel and finds out at its next receive.
asio::awaitable<void> send_body(secure::SecureChannel& ch, const database::DeviceIdentity& me, Body body) {
  auto envelope = protocol::new_envelope(me.device_id, std::move(body));
  auto r = co_await secure::send_envelope(ch, std::move(envelope));
  (void)r;
}

// Reads and throws away until a receive fails, which keeps the scripted peer's end open until our
// session closes the connection.
asio::awaitable<void> drain(secure::SecureChannel& ch) {
  for (;;) {
    auto r = co_await secure::recv_encrypted(ch);
    if (!r) co_return;
  }
}

// Our session takes the server end, driven by control and approving on Opened only when `approve`
// is set; the scripted peer dials in, upgrades, completes the handshake as client, runs the
// script, then drains. Afterwards only log lines containing "Peer session ended" are kept.
ScriptResult run_against_script(Device& ours, bool approve, Script script, SessionTimings timings = kFast) {
  auto peer = testing::make_identity("Scripted");
  ScriptResult out;
  // The capture sink exists before the run starts, so it holds the lines logged during the run
  // when they are filtered below.
  logging::CaptureSink log;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        std::optional<std::string> expects;
        std::string generation = "gen";
        runtime::CancellationToken token;
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), std::move(expects), std::move(generation), ours.state->identity,
                                   ours.state->database, tx, token, false, timings));
        { auto drop = std::move(tx); }
        co_await control(std::move(rx), out.side, approve ? React(approve_on_open) : React());
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ws = co_await secure::connect_websocket(std::move(sock), secure::CONTROL_PATH, 2s);
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        // The prologue goes in as a byte span over CONTROL_PROLOGUE's characters, and the scripted
        // peer takes the client role.
        auto ch = co_await secure::noise_handshake_within(
            std::move(*ws), peer,
            std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                      secure::CONTROL_PROLOGUE.size()),
            true, {.handshake = 2s, .send = 2s, .receive = 5s});
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        co_await script(*ch, peer);
        co_await drain(*ch);
      });
  for (const auto& line : log.lines())
    if (line.find("Peer session ended") != std::string::npos) out.warnings.push_back(line);
  return out;
}


struct MisbehaviourRow {
  const char* name;
  bool approve;
  Script script;
  const char* category;  // nullptr: no warning
};

TEST(ControlSession, MisbehaviourAndTimeoutTable) {
  const std::vector<MisbehaviourRow> table = {
      {"ping as the first message", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         // A ping sent before any hello is logged as an unsupported message.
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
         // Ready arrives while our side has not approved (approve is false in this row), which
         // ends the pairing with the state warning.
         co_await send_body(ch, me, kReady);
       },
       "This device cannot connect in its current state."},
      {"repeated envelope id", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         auto e = protocol::new_envelope(me.device_id, kApprove);
         // The copy keeps the same envelope id, so the second send repeats an id this session has
         // already received; the row expects an unsupported-message warning.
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
         // The approve carries the same id as the hello sent just before it.
         approve.id = id;
         (void)co_await secure::send_envelope(ch, std::move(approve));
         // Wait for our approve and ready, then answer ready and deny later.
         int readies = 0;
         // Waits for our session's pair.ready, which follows its own approval; a closed channel
         // ends the script early.
         while (readies == 0) {
           auto r = co_await secure::recv_envelope(ch);
           if (!r) co_return;
           if (r->body.is<Body::Ready>()) ++readies;
         }
         // Answering ready completes the pairing, so the approve sent next reaches a connected
         // session.
         co_await send_body(ch, me, kReady);
         // Once connected, a pair.approve is out of place.
         co_await send_body(ch, me, kApprove);
       },
       "The other device sent an unsupported message."},
      {"activity within every receive time-out, but no approval before the pairing deadline", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         // Each approve comes inside the 900 ms receive limit; 20 rounds 300 ms apart would take
         // about 6 s, but the 2500 ms pairing deadline ends the session after roughly eight, and a
         // failed send then returns.
         auto ex = co_await asio::this_coro::executor;
         // A pair.approve (each with a fresh id) every 300 ms keeps the
         // receive time-out from firing; the pairing deadline ends it.
         for (int i = 0; i < 20; ++i) {
           auto envelope = protocol::new_envelope(me.device_id, kApprove);
           auto sent = co_await secure::send_envelope(ch, std::move(envelope));
           if (!sent) co_return;
           asio::steady_timer t(ex, 300ms);
           co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
         }
       },
       "This device cannot connect in its current state."},
      {"pair.deny during pairing ends normally", false,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         // A deny from the peer during pairing is a normal end: this row expects no warning at
         // all.
         co_await send_body(ch, me, kDeny);
       },
       nullptr},
      {"a peer that goes silent once connected", true,
       [](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
         co_await send_body(ch, me, kHello);
         co_await send_body(ch, me, kApprove);
         for (;;) {
           auto r = co_await secure::recv_envelope(ch);
           if (!r) co_return;
           if (r->body.is<Body::Ready>()) break;
         }
         // After ready the peer stays quiet; once 400 ms pass without a message our session drops
         // it, and drain then sees the close.
         co_await send_body(ch, me, kReady);
         // Say nothing more; the session drops us after the silence limit.
       },
       "The connection was interrupted."},
  };
  // Each row gets a new store; a row with a category allows exactly one "Peer session ended" line,
  // and that line must contain the category.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Device ours("ours");
    auto r = run_against_script(ours, row.approve, row.script);
    if (row.category) {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(row.category), std::string::npos) << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
    ASSERT_FALSE(r.side.events.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Ended>(r.side.events.back().value));
    // Whatever the cause, Ended comes exactly once and last.
    EXPECT_EQ(r.side.count<SessionEvent::Ended>(), 1);
  }
}

// An incoming connection that sends nothing is closed at the first-byte
// limit, long before the handshake's; one that has sent a byte and stalls
// gets the handshake's whole time. Both end as interrupted connections.
TEST(ControlSession, SilentIncomingConnectionsAreClosedEarly) {
  struct Row {
    const char* name;
    std::string sends;
    SessionTimings timings;
  };
  // Row one sends nothing, so the 200 ms first-byte limit closes it long before 30 s; row two
  // sends one byte, after which only the 1 s handshake limit applies.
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
          auto [tx, rx] = session_event_channel();
          std::optional<std::string> expects;
          std::string generation = "gen";
          runtime::CancellationToken token;
          runtime::spawn(co_await asio::this_coro::executor,
                         run_session(std::move(sock), std::move(expects), std::move(generation),
                                     ours.state->identity, ours.state->database, tx, token, false, row.timings));
          { auto drop = std::move(tx); }
          co_await control(std::move(rx), side, nullptr);
        },
        [&](tcp::socket sock) -> asio::awaitable<void> {
          // The raw socket speaks no WebSocket: it writes the row's bytes, if any, then blocks on
          // a one-byte read that completes, with an error or end of stream, once the session
          // closes.
          if (!row.sends.empty())
            co_await asio::async_write(sock, asio::buffer(row.sends), asio::use_awaitable);
          // Wait for the session to close the connection.
          char byte;
          (void)co_await sock.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          // Measured from before Loopback starts, so the time includes connection setup, which
          // only adds to the second row's wait past its 1 s bound.
          closed_after = std::chrono::steady_clock::now() - start;
        });
    ASSERT_TRUE(closed_after.has_value());
    if (row.sends.empty()) {
      // 15 s is half the 30 s handshake limit, far above the 200 ms first-byte limit.
      EXPECT_LT(*closed_after, row.timings.handshake / 2) << "closed at the first-byte limit";
    } else {
      EXPECT_GE(*closed_after, row.timings.handshake) << "the handshake keeps its whole time";
    }
    // Neither row gets as far as Opened; each still ends with exactly one Ended.
    EXPECT_EQ(side.count<SessionEvent::Opened>(), 0);
    EXPECT_EQ(side.count<SessionEvent::Ended>(), 1);
    EXPECT_TRUE(log.contains("The connection was interrupted."));
  }
}

TEST(ControlSession, PingIsAnsweredWithExactlyOnePong) {
  Device ours("ours");
  int pongs = 0;
  auto r = run_against_script(
      ours, true, [&](secure::SecureChannel& ch, const database::DeviceIdentity& me) -> asio::awaitable<void> {
        co_await send_body(ch, me, kHello);
        co_await send_body(ch, me, kApprove);
        for (;;) {
          auto m = co_await secure::recv_envelope(ch);
          if (!m) co_return;
          if (m->body.is<Body::Ready>()) break;
        }
        co_await send_body(ch, me, kReady);
        // One ping from the peer once connected; the loop below answers the session's own
        // heartbeat pings so the peer keeps talking, and counts pongs.
        co_await send_body(ch, me, kPing);
        // Read for a while, answering the session's own pings, and count pongs.
        const auto until = std::chrono::steady_clock::now() + 3 * kFast.heartbeat;
        while (std::chrono::steady_clock::now() < until) {
          auto m = co_await secure::recv_envelope(ch);
          if (!m) co_return;
          if (m->body.is<Body::Pong>()) ++pongs;
          if (m->body.is<Body::Ping>()) co_await send_body(ch, me, kPong);
        }
        co_await send_body(ch, me, kDeny);  // out of place once connected: ends it
      });
  EXPECT_EQ(pongs, 1);
  EXPECT_TRUE(r.side.connected);
}

TEST(ControlSession, AFullEventChannelHoldsBackReadingAndLosesNothing) {
  Device ours("ours");
  auto peer = testing::make_identity("Peer");
  // Forty acks through a two-slot channel drained one per 20 ms take at least 800 ms to deliver,
  // so the session must wait for room many times.
  constexpr int kAcks = 40;
  Side side;
  std::vector<std::string> acked;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        // A controller with room for two events that takes its time.
        auto [tx, rx] = runtime::channel<SessionEvent>(2);
        std::optional<std::string> expects;
        std::string generation = "gen";
        runtime::CancellationToken token;
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), std::move(expects), std::move(generation), ours.state->identity,
                                   ours.state->database, tx, token, false, kFast));
        { auto drop = std::move(tx); }
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          // The 20 ms pause before each receive keeps the two-slot channel full for most of the
          // run.
          asio::steady_timer slow(ex, 20ms);
          co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
          auto ev = co_await rx.recv();
          if (!ev) break;
          if (auto* o = std::get_if<SessionEvent::Opened>(&ev->value)) {
            side.commands.emplace(std::move(o->commands));
            // This loop stands in for control so it can pause before each receive; it unpacks
            // Opened the same way and approves with the shown code.
            side.command({SessionCommand::Approve{o->pairing_code}});
          }
          if (auto* a = std::get_if<SessionEvent::ClipboardAck>(&ev->value)) {
            acked.push_back(a->event_id);
            if (acked.size() == kAcks) side.commands.reset();  // ends the session normally
          }
          const bool ended = std::holds_alternative<SessionEvent::Ended>(ev->value);
          side.events.push_back(std::move(*ev));
          if (ended) break;
        }
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ws = co_await secure::connect_websocket(std::move(sock), secure::CONTROL_PATH, 2s);
        if (!ws) co_return;
        auto ch = co_await secure::noise_handshake_within(
            std::move(*ws), peer,
            std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                      secure::CONTROL_PROLOGUE.size()),
            true, {.handshake = 2s, .send = 2s, .receive = 5s});
        if (!ch) co_return;
        co_await send_body(*ch, peer, kHello);
        co_await send_body(*ch, peer, kApprove);
        for (;;) {
          auto m = co_await secure::recv_envelope(*ch);
          if (!m) co_return;
          if (m->body.is<Body::Ready>()) break;
        }
        co_await send_body(*ch, peer, kReady);
        for (int i = 0; i < kAcks; ++i) {
          char id[37];
          // 24 fixed characters plus a 12-digit zero-padded index make 36, e.g. index 7 ends in
          // 000000000007; the 37th byte holds the terminator.
          std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
          const Body ack{Body::Ack{id}};
          co_await send_body(*ch, peer, ack);
        }
        co_await drain(*ch);
      });
  // All 40 acks arrived and, checked index by index, in the order they were sent.
  ASSERT_EQ(acked.size(), static_cast<std::size_t>(kAcks));
  for (int i = 0; i < kAcks; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    EXPECT_EQ(acked[static_cast<std::size_t>(i)], id);
  }
  EXPECT_EQ(side.count<SessionEvent::Ended>(), 1);
}

TEST(SessionRunner, CancelledWhilePairingLogsNothingAndOffersEnded) {
  Device ours("ours");
  auto peer = testing::make_identity("Peer");
  Side side;
  logging::CaptureSink log;
  runtime::CancellationToken token;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        std::optional<std::string> expects;
        std::string generation = "gen";
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), std::move(expects), std::move(generation), ours.state->identity,
                                   ours.state->database, tx, token, false, kFast));
        { auto drop = std::move(tx); }
        co_await control(std::move(rx), side, [&](Side&, const SessionEvent& e) {
          // Cancels the token on Opened, while pairing is still under way; the runner then logs no
          // warning and still delivers Ended.
          if (std::holds_alternative<SessionEvent::Opened>(e.value)) token.cancel();
        });
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ws = co_await secure::connect_websocket(std::move(sock), secure::CONTROL_PATH, 2s);
        if (!ws) co_return;
        auto ch = co_await secure::noise_handshake_within(
            std::move(*ws), peer,
            std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                      secure::CONTROL_PROLOGUE.size()),
            true, {.handshake = 2s, .send = 2s, .receive = 5s});
        if (!ch) co_return;
        co_await send_body(*ch, peer, kHello);
        // The connection closes at once when the token fires.
        const auto start = std::chrono::steady_clock::now();
        co_await drain(*ch);
        // The drain must end within 1 s of the hello, well under the 2500 ms pairing deadline.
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
        // Awaited directly, not spawned, so runner_returned shows run_session itself returned.
        co_await run_session(std::move(sock), std::move(expects), std::move(generation), ours.state->identity,
                             ours.state->database, tx, token, false, kFast);
        runner_returned = true;
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ws = co_await secure::connect_websocket(std::move(sock), secure::CONTROL_PATH, 2s);
        if (!ws) co_return;
        auto ch = co_await secure::noise_handshake_within(
            std::move(*ws), peer,
            std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                      secure::CONTROL_PROLOGUE.size()),
            true, {.handshake = 2s, .send = 2s, .receive = 5s});
        if (!ch) co_return;
        co_await send_body(*ch, peer, kHello);
        co_await drain(*ch);
      });
  EXPECT_TRUE(runner_returned);
  // The State failure at Opened is logged under this category.
  EXPECT_TRUE(log.contains("This device cannot connect in its current state."));
}

TEST(SessionRunner, SendSessionEndWaitsForRoomAndGivesUpOnCancel) {
  asio::io_context io;
  auto [tx, rx] = runtime::channel<SessionEvent>(1);
  // The one slot holds a filler Ended, so the next delivery has to wait for room.
  ASSERT_TRUE(tx.try_send(SessionEvent{SessionEvent::Ended{"filler"}}));
  runtime::CancellationToken token;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SessionEvent e{SessionEvent::Ended{"g"}};
    co_await send_session_end(tx, std::move(e), token);
    finished = true;
  }, asio::detached);
  // poll runs only handlers that are ready: send_session_end starts and suspends on the full
  // channel.
  io.poll();
  EXPECT_FALSE(finished) << "must wait while the channel is full";
  // Cancelling lets the waiting delivery give up; its event is dropped rather than queued.
  token.cancel();
  io.run_for(1s);
  EXPECT_TRUE(finished);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SessionEvent::Ended>(first->value).generation, "filler");
  EXPECT_FALSE(rx.try_recv()) << "the cancelled delivery was dropped";

  // With room, the event is queued; with the receiver gone, nothing waits.
  asio::io_context io2;
  auto [tx2, rx2] = runtime::channel<SessionEvent>(1);
  bool done2 = false;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    runtime::CancellationToken never;
    SessionEvent h{SessionEvent::Ended{"h"}}, i{SessionEvent::Ended{"i"}};
    // The first call finds room and queues h; the receiver is then dropped, and the second call
    // must return without waiting, or done2 would still be false after run_for.
    co_await send_session_end(tx2, std::move(h), never);
    { auto gone = std::move(rx2); }
    co_await send_session_end(tx2, std::move(i), never);
    done2 = true;
  }, asio::detached);
  io2.run_for(1s);
  EXPECT_TRUE(done2);
}

TEST(PeerSupportsInput, VersionTable) {
  // Exactly three dot-separated decimal parts, each within 32 unsigned bits (4294967295 passes,
  // 4294967296 fails); a leading plus is accepted, while a minus, a space, an empty part or a
  // trailing dot fail. 0.3.0 is accepted and 0.2.9 is not.
  const std::vector<std::pair<std::string, bool>> table = {
      {"0.3.0", true},  {"0.2.9", false}, {"1.0.0", true},       {"0.3", false},        {"0.3.2.1", false},
      {"0.3.0.", false}, {"0.3.x", false}, {"4294967296.0.0", false}, {"4294967295.0.0", true},
      {"+0.+3.+0", true}, {"+0.+2.+9", false}, {"-1.3.0", false}, {"0. 3.0", false}, {"", false},
      {"0..3", false}, {"+.3.0", false}, {"0.3.2", true}};
  for (const auto& [v, expected] : table) EXPECT_EQ(peer_supports_input(v), expected) << v;
  // The running version, which the table above also accepts.
  EXPECT_EQ(current_version(), "0.3.2");
}

}  // namespace
}  // namespace network::session
