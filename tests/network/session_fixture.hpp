// What the control-session tests share: two installations with real stores
// in temporary folders, the controller's side of a session, a runner for a
// pair of sessions over loopback, and a hand-scripted peer. Timings are
// scaled down through SessionTimings.
#pragma once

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
#include "runtime/error.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace network::session::session_test {


using namespace std::chrono_literals;
using testing::Loopback;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using protocol::Body;

// Named bodies: a braced Body inside a co_await expression would be an
// aggregate temporary (runtime/await_safety.hpp).
inline const Body kHello{Body::Hello{"Scripted", "0.3.2"}};
inline const Body kPing{Body::Ping{}}, kPong{Body::Pong{}}, kApprove{Body::Approve{}}, kReady{Body::Ready{}},
    kDeny{Body::Deny{}};

inline const SessionTimings kFast{.handshake = 1500ms,
                           .pairing = 2500ms,
                           .heartbeat = 100ms,
                           .silence = 400ms,
                           .send = 2s,
                           .receive = 900ms};

// One installation: a store in a temporary folder with its own identity.
struct Device {
  fs::path dir;
  runtime::BlockingPool pool{2};
  platform::fake::FakeSecretProtector protector;
  std::optional<database::StoredState> state;

  explicit Device(const std::string& name) {
    static std::mt19937_64 rng(std::random_device{}());
    dir = fs::temp_directory_path() / ("wf-session-" + name + "-" + std::to_string(rng()));
    auto s = database::open_database(dir, pool, protector);
    EXPECT_TRUE(s) << "store did not open";
    state.emplace(std::move(*s));
  }
  ~Device() {
    state.reset();
    pool.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const database::DeviceIdentity& id() const { return *state->identity; }
  // What the trust check says about `other` now.
  Result<bool> trusts(const Device& other) const {
    const auto& o = other.id();
    return state->database.call_blocking([&](database::Connection& c) {
      return database::check_trusted_peer(c, o.device_id, o.public_key);
    });
  }
};

// The controller's side of one session, as the test drives it.
struct Side {
  std::vector<SessionEvent> events;
  std::optional<runtime::Sender<SessionCommand>> commands;
  std::optional<VoidResult> result;  // unused by the runner path
  std::string code;
  bool connected = false;

  template <class E>
  int count() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const SessionEvent& e) { return std::holds_alternative<E>(e.value); }));
  }
  void command(SessionCommand c) {
    ASSERT_TRUE(commands.has_value());
    ASSERT_TRUE(commands->try_send(std::move(c)));
  }
};

// Called for each event after it is recorded; may send commands.
using React = std::function<void(Side&, const SessionEvent&)>;

inline runtime::Task<void> control(EventReceiver rx, Side& side, React react) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return;
    if (auto* opened = std::get_if<SessionEvent::Opened>(&ev->value)) {
      side.commands.emplace(std::move(opened->commands));
      side.code = opened->pairing_code;
    }
    if (std::holds_alternative<SessionEvent::Connected>(ev->value)) side.connected = true;
    const bool ended = std::holds_alternative<SessionEvent::Ended>(ev->value);
    side.events.push_back(std::move(*ev));
    if (react) react(side, side.events.back());
    if (ended) co_return;
  }
}

// How our side's session is started. Name one before a co_await that takes
// it: a braced one inside the co_await expression would be an aggregate
// temporary (runtime/await_safety.hpp).
struct Ours {
  std::string generation = "gen";
  bool outbound = false;
  SessionTimings timings = kFast;
  std::optional<std::string> expects;
  runtime::CancellationToken token;
};

// Starts our session on `sock` under run_session, its events going to `tx`
// alone: the channel closes once the session has ended.
inline void spawn_session(runtime::Executor ex, tcp::socket sock, Device& dev, EventSender tx, Ours how = {}) {
  runtime::spawn(ex, run_session(std::move(sock), std::move(how.expects), std::move(how.generation),
                                 dev.state->identity, dev.state->database, std::move(tx), std::move(how.token),
                                 how.outbound, how.timings));
}

// Our session on `sock` with the test's controller on its events.
inline asio::awaitable<void> run_ours(tcp::socket sock, Device& dev, Side& side, React react, Ours how) {
  auto [tx, rx] = session_event_channel();
  auto ex = co_await asio::this_coro::executor;
  spawn_session(ex, std::move(sock), dev, std::move(tx), std::move(how));
  co_await control(std::move(rx), side, std::move(react));
}

// Runs one session per side under run_session and the test's controllers.
inline void run_pair(Device& server, Device& client, Side& s, Side& c, React server_react, React client_react,
              std::optional<std::string> client_expects = std::nullopt) {
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        Ours how{.generation = "gen-server"};
        co_await run_ours(std::move(sock), server, s, server_react, std::move(how));
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        Ours how{.generation = "gen-client", .outbound = true, .expects = client_expects};
        co_await run_ours(std::move(sock), client, c, client_react, std::move(how));
      });
}

// Approves with the shown code when the session opens.
inline void approve_on_open(Side& side, const SessionEvent& e) {
  if (auto* o = std::get_if<SessionEvent::Opened>(&e.value)) side.command({SessionCommand::Approve{o->pairing_code}});
}

// ---- a hand-scripted peer -------------------------------------------------

// The script gets the open channel (after our session's hello arrived and its
// own hello was sent when `send_hello`).
using Script = std::function<asio::awaitable<void>(secure::SecureChannel&, const database::DeviceIdentity&)>;

struct ScriptResult {
  Side side;
  std::vector<std::string> warnings;
};

inline asio::awaitable<void> send_body(secure::SecureChannel& ch, const database::DeviceIdentity& me, Body body) {
  auto envelope = protocol::new_envelope(me.device_id, std::move(body));
  auto r = co_await secure::send_envelope(ch, std::move(envelope));
  (void)r;
}

inline asio::awaitable<void> drain(secure::SecureChannel& ch) {
  for (;;) {
    auto r = co_await secure::recv_encrypted(ch);
    if (!r) co_return;
  }
}

// Reads until our session's pair.ready; false when the channel closed first.
// Await this and pair_as_peer as a statement of their own: awaited inside an
// if condition they left g++ 12's coroutine frame jumping nowhere (SIGILL).
inline asio::awaitable<bool> wait_for_ready(secure::SecureChannel& ch) {
  for (;;) {
    auto r = co_await secure::recv_envelope(ch);
    if (!r) co_return false;
    if (r->body.is<Body::Ready>()) co_return true;
  }
}

// The peer's half of a pairing that our side approves: hello and approve,
// then our ready answered with its own. False when the channel closed first.
inline asio::awaitable<bool> pair_as_peer(secure::SecureChannel& ch, const database::DeviceIdentity& me) {
  co_await send_body(ch, me, kHello);
  co_await send_body(ch, me, kApprove);
  const bool ready = co_await wait_for_ready(ch);
  if (!ready) co_return false;
  co_await send_body(ch, me, kReady);
  co_return true;
}

// The peer's end of the control connection on `sock`: WebSocket, then the
// handshake as `me`.
inline asio::awaitable<Result<secure::SecureChannel>> open_as_peer(tcp::socket sock,
                                                                   const database::DeviceIdentity& me) {
  WF_CO_TRY_ASSIGN(auto ws, co_await secure::connect_websocket(std::move(sock), secure::CONTROL_PATH, 2s));
  co_return co_await secure::noise_handshake_within(std::move(ws), me, testing::bytes_of(secure::CONTROL_PROLOGUE),
                                                    true, {.handshake = 2s, .send = 2s, .receive = 5s});
}

inline ScriptResult run_against_script(Device& ours, bool approve, Script script, SessionTimings timings = kFast) {
  auto peer = testing::make_identity("Scripted");
  ScriptResult out;
  logging::CaptureSink log;
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        Ours how{.timings = timings};
        React react = approve ? React(approve_on_open) : React();
        co_await run_ours(std::move(sock), ours, out.side, std::move(react), std::move(how));
      },
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto ch = co_await open_as_peer(std::move(sock), peer);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        co_await script(*ch, peer);
        co_await drain(*ch);
      });
  for (const auto& line : log.lines())
    if (line.find("Peer session ended") != std::string::npos) out.warnings.push_back(line);
  return out;
}

}  // namespace network::session::session_test
