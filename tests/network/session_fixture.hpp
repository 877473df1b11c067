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

// Runs one session per side under run_session and the test's controllers.
inline void run_pair(Device& server, Device& client, Side& s, Side& c, React server_react, React client_react,
              std::optional<std::string> client_expects = std::nullopt) {
  Loopback net;
  net.run(
      [&](tcp::socket sock) -> asio::awaitable<void> {
        auto [tx, rx] = session_event_channel();
        std::optional<std::string> expects;
        std::string generation = "gen-server";
        runtime::CancellationToken token;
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
        runtime::spawn(co_await asio::this_coro::executor,
                       run_session(std::move(sock), client_expects, std::move(generation), client.state->identity,
                                   client.state->database, tx, token, true, kFast));
        { auto drop = std::move(tx); }
        co_await control(std::move(rx), c, client_react);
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

inline ScriptResult run_against_script(Device& ours, bool approve, Script script, SessionTimings timings = kFast) {
  auto peer = testing::make_identity("Scripted");
  ScriptResult out;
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

}  // namespace network::session::session_test
