// A controller running on one thread with a manual clock, a real store in a
// temporary folder, and doubles of sessions, discovery, dialling, the
// clipboard, sharing and effects. Test bodies are coroutines on the same
// thread, so every step is deterministic.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application.hpp"
#include "application/services.hpp"
#include "clipboard/fake_clipboard.hpp"
#include "crossing_fx/fake_crossing_fx.hpp"
#include "database/device_id.hpp"
#include "database/store.hpp"
#include "input/fake_input.hpp"
#include "platform/fake/autostart.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/await_safety.hpp"
#include "runtime/error.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"

// Assertions for coroutine bodies, which cannot `return` early: a failed one
// is recorded and ends the body by throwing.
#define CO_ASSERT_TRUE(c) \
  do { bool ok_ = static_cast<bool>(c); EXPECT_TRUE(ok_) << #c; if (!ok_) throw std::runtime_error(#c); } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) \
  do { EXPECT_EQ(a, b); if (!((a) == (b))) throw std::runtime_error(#a " == " #b); } while (0)
#define CO_ASSERT_NE(a, b) \
  do { EXPECT_NE(a, b); if ((a) == (b)) throw std::runtime_error(#a " != " #b); } while (0)
#define CO_ASSERT_LT(a, b) \
  do { EXPECT_LT(a, b); if (!((a) < (b))) throw std::runtime_error(#a " < " #b); } while (0)

namespace wf_test {

namespace asio = boost::asio;
using application::SessionCommand;
using application::SessionEvent;
using protocol::Action;
using protocol::Body;
using protocol::DeviceState;

// The user text of `kind`, as notices and responses show it.
inline std::string text_of(UserErrorKind kind) { return std::string(user_error_message(kind)); }

// One session the controller started.
struct StartedSession {
  std::string generation;
  bool outbound = false;
  std::optional<std::string> expected_peer_id;
  runtime::Sender<SessionEvent> events;
  runtime::CancellationToken token;
};

// The session end of one peer: what a real session would hand over.
struct PeerSide {
  std::string id;
  std::string name;
  std::array<std::uint8_t, 32> key{};
  std::optional<runtime::Receiver<SessionCommand>> commands;
  std::optional<runtime::Sender<SessionCommand>> commands_tx;
};

// Takes every command queued for a peer.
inline std::vector<SessionCommand> drain(PeerSide& peer) {
  std::vector<SessionCommand> out;
  while (auto c = peer.commands->try_recv()) out.push_back(std::move(*c));
  return out;
}

// The bodies of type T among the Send commands, in order.
template <class T>
std::vector<T> bodies_of(const std::vector<SessionCommand>& commands) {
  std::vector<T> out;
  for (const auto& c : commands)
    if (const auto* send = std::get_if<SessionCommand::Send>(&c.value))
      if (const auto* b = send->body.get_if<T>()) out.push_back(*b);
  return out;
}

// Test bodies write made<Action::Sync>(true) where they would write a braced
// value inside a co_await expression (runtime/await_safety.hpp).
using runtime::made;

inline std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline discovery::LanAddress lan(const char* address, const char* netmask) {
  return discovery::LanAddress{*protocol::Ipv4Address::parse(address), *protocol::Ipv4Address::parse(netmask)};
}

inline boost::asio::ip::tcp::endpoint endpoint(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// Holds the injection thread's calls while closed, as a desktop that has not
// answered yet would.
class InjectorGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !closed_; });
  }
  void set_closed(bool closed) {
    {
      std::lock_guard lock(mutex_);
      closed_ = closed;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

// The controller's injector, which runs on the injection thread: every call
// first passes `gate`, then takes `mutex` (the test reads the double under
// it, see with_injector).
struct ForwardingInjector final : input::InputInjector {
  ForwardingInjector(input::FakeInputInjector& target, std::mutex& mutex, InjectorGate& gate)
      : target(target), mutex(mutex), gate(gate) {}
  template <class F>
  auto call(F f) const {
    gate.pass();
    std::lock_guard lock(mutex);
    return f(target);
  }
  input::InjectStatus inject(const protocol::Body& body) override {
    return call([&](auto& t) { return t.inject(body); });
  }
  input::InjectStatus release_all() override {
    return call([](auto& t) { return t.release_all(); });
  }
  bool active() const override {
    std::lock_guard lock(mutex);
    return target.active();
  }
  void set_active(bool active) override {
    std::lock_guard lock(mutex);
    target.set_active(active);
  }
  std::optional<platform::ScreenPoint> cursor_position() override {
    return call([](auto& t) { return t.cursor_position(); });
  }
  std::optional<platform::ScreenSize> primary_screen_size() override {
    return call([](auto& t) { return t.primary_screen_size(); });
  }
  input::FakeInputInjector& target;
  std::mutex& mutex;
  InjectorGate& gate;
};

class ControllerFixture : public ::testing::Test {
 protected:
  using TestBody = std::function<runtime::Task<void>()>;

  void SetUp() override {
    char tmpl[] = "/tmp/wf-controller-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A device as a peer presents it: a key and the id derived from it.
  PeerSide make_peer(std::string name, std::uint8_t seed, std::size_t queue = 32) {
    PeerSide p;
    for (std::size_t i = 0; i < p.key.size(); ++i) p.key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    p.id = network::secure::device_id_for_key(p.key);
    p.name = std::move(name);
    auto tx_and_rx = runtime::channel<SessionCommand>(queue);
    auto& tx = tx_and_rx.first;
    auto& rx = tx_and_rx.second;
    p.commands.emplace(std::move(rx));
    p.commands_tx.emplace(std::move(tx));
    return p;
  }

  // Opens the store once before the controller does, to seed it.
  template <class F>
  void seed_store(F f) {
    runtime::BlockingPool seed_pool(1);
    auto stored = database::open_database(dir / data_name, seed_pool, protector);
    ASSERT_TRUE(stored) << static_cast<int>(stored.error());
    f(stored->database);
  }

  void record_trusted(database::Database& db, const PeerSide& p) {
    ASSERT_TRUE(db.call_blocking([&](database::Connection& c) {
      return database::record_trusted_device(c, p.id, p.name, p.key);
    }));
  }

  // Forgets what one run recorded, so a test can run the controller again
  // on the same data folder.
  void reset_between_runs() {
    data_name = "data" + std::to_string(++runs);
    io.restart();
    published.clear();
    sessions.clear();
    dialled.clear();
    discovery_events.reset();
    clipboard_events.reset();
    store.reset();
    handle.reset();
    incoming_connections.reset();
  }

  // Runs the controller and `body`; stops the controller when the body ends.
  void run(TestBody body) {
    services = std::make_shared<application::Services>();
    auto& s = *services;
    s.executor = io.get_executor();
    s.clock = &clock;
    s.random = random.get();
    s.pool = &pool;
    s.start_failure_notice = start_failure_notice;
    s.open_store = [this](std::filesystem::path folder,
                          runtime::CancellationToken) -> runtime::Task<Result<database::StoredState>> {
      auto job = [this, folder] { return database::open_database(folder, pool, protector); };
      auto opened = co_await runtime::spawn_blocking(pool, std::move(job));
      if (!opened) co_return fail(UserErrorKind::State);
      if (*opened) {
        store.emplace((*opened)->database);
        local_id = (*opened)->identity->device_id;
      }
      co_return std::move(*opened);
    };
    s.start_clipboard_worker = [this](runtime::Sender<clipboard::ClipboardEvent> events)
        -> Result<clipboard::ClipboardWorker> {
      clipboard_events.emplace(events);
      return clipboard.start(std::move(events));
    };
    s.create_input_controller = [this](protocol::CrossingFeel feel,
                                       runtime::Sender<input::controller::OutboundInput> queue,
                                       crossing_fx::CrossingFx fx) -> input::controller::SharedInputController {
      input = std::make_shared<input::FakeInputController>(feel, std::move(queue), std::move(fx));
      if (input_start_failure) input->start_failure = input_start_failure;
      return input;
    };
    s.make_injector = [this]() -> std::unique_ptr<input::InputInjector> {
      return std::make_unique<ForwardingInjector>(injector, injector_mutex, injector_gate);
    };
    s.start_crossing_fx = [this] { return effects; };
    s.autostart = autostart;
    s.lan_addresses = [this]() -> Result<std::vector<discovery::LanAddress>> {
      if (lans_fail) return fail(UserErrorKind::Discovery);
      return lans;
    };
    s.run_discovery = [this](application::DiscoveryStart start) -> runtime::Task<void> {
      discovery_events.emplace(start.events);
      discovery_port = start.port;
      wake = start.wake;
      co_await start.token.cancelled();
      discovery_ended = true;
    };
    s.run_session = [this](application::SessionStart start) -> runtime::Task<void> {
      sessions.push_back(StartedSession{start.generation, start.outbound, start.expected_peer_id, start.events,
                                        start.token});
      co_await start.token.cancelled();
      (void)start.events.try_send(SessionEvent{SessionEvent::Ended{start.generation}});
    };
    s.dial = [this](protocol::Ipv4SocketAddress address, runtime::Duration limit,
                    runtime::CancellationToken token) -> runtime::Task<Result<asio::ip::tcp::socket>> {
      dialled.push_back(address);
      if (dial_hangs) {
        runtime::Deadline deadline(clock, clock.now() + limit);
        (void)co_await runtime::select(*random, deadline, token);
        co_return fail(UserErrorKind::Network);
      }
      if (dial_fails) co_return fail(UserErrorKind::Network);
      co_return asio::ip::tcp::socket(io);
    };
    s.system_language = [] { return std::string("en-US"); };
    s.purge_staging = purge_staging;
    s.on_publish = [this](const protocol::UiState& state) { published.push_back(state); };
    s.listen_on = listen_on;
    s.accept_connections = [this](runtime::Sender<application::Accepted> connections) -> runtime::Task<void> {
      incoming_connections.emplace(std::move(connections));
      co_return;
    };

    handle.emplace(application::start_application(dir / data_name, services));
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        io,
        [this, body, &failure]() -> asio::awaitable<void> {
          // A failed body still stops the controller, so the loop ends; a
          // desktop it left holding the injection thread answers first, or
          // the stop would wait on that thread.
          try {
            co_await body();
          } catch (...) {
            failure = std::current_exception();
          }
          injector_gate.set_closed(false);
          co_await stop();
        },
        [&](std::exception_ptr e) {
          if (e && !failure) failure = e;
          finished = true;
        });
    io.run();
    ASSERT_TRUE(finished) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  // Lets the controller run until `done` holds; fails the test when it does
  // not within 20 s. Store calls run on real threads, so after a burst of
  // quick yields it waits in steps of a millisecond.
  template <class P>
  runtime::Task<void> until(P done, const char* what = "condition") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    asio::steady_timer timer(io);
    for (int i = 0;; ++i) {
      if (done()) co_return;
      if (std::chrono::steady_clock::now() > deadline) break;
      if (i < 2000) {
        co_await asio::post(io, asio::use_awaitable);
      } else {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    ADD_FAILURE() << "never reached: " << what;
    throw std::runtime_error(what);
  }

  runtime::Task<void> settle() {
    for (int i = 0; i < 200; ++i) co_await asio::post(io, asio::use_awaitable);
  }

  runtime::Task<VoidResult> act(protocol::Action::Variant action) {
    protocol::Action request{std::move(action)};
    auto r = co_await application::dispatch_action(*handle, std::move(request));
    co_await settle();
    co_return r;
  }

  runtime::Task<void> advance(std::chrono::seconds d) {
    for (int i = 0; i < d.count(); ++i) {
      clock.advance(std::chrono::seconds(1));
      co_await settle();
    }
  }

  runtime::Task<void> stop() {
    handle->stop_token.cancel();
    auto flag = handle->stopped_flag;
    while (!flag.borrow_and_update().get())
      if (const bool more = co_await flag.changed(); !more) break;
  }

  const protocol::UiState& state() const { return published.back(); }
  const protocol::DeviceView* device(const std::string& id) const {
    for (const auto& d : state().devices)
      if (d.id == id) return &d;
    return nullptr;
  }

  // Sends an event as the session `index` would.
  void session_event(std::size_t index, SessionEvent event) {
    CO_ASSERT_LT(index, sessions.size());
    CO_ASSERT_TRUE(sessions[index].events.try_send(std::move(event)));
  }

  // Opened for session `index` of `peer`.
  void open(std::size_t index, PeerSide& peer, const char* ip, std::uint16_t port, bool trusted, bool outbound,
            std::string code = "123456") {
    session_event(index, SessionEvent{SessionEvent::Opened{peer.id, peer.name, code, sessions[index].generation,
                                                           endpoint(ip, port), *peer.commands_tx,
                                                           sessions[index].token, trusted, outbound}});
  }
  void connected(std::size_t index, const PeerSide& peer, bool input = true) {
    session_event(index, SessionEvent{SessionEvent::Connected{peer.id, sessions[index].generation, input}});
  }
  void ended(std::size_t index) { session_event(index, SessionEvent{SessionEvent::Ended{sessions[index].generation}}); }

  // Input from `peer`, which controls this PC, as session `index` delivers it.
  void peer_input(std::size_t index, const PeerSide& peer, protocol::Body body) {
    session_event(index,
                  SessionEvent{SessionEvent::Input{peer.id, sessions[index].generation, uuid(40), std::move(body)}});
  }

  // A TCP connection from `ip` reaches the listener; true when the controller
  // started a session for it.
  runtime::Task<bool> incoming(const char* ip) {
    co_await until([&] { return incoming_connections.has_value(); }, "listener running");
    const std::size_t before = sessions.size();
    application::Accepted accepted{asio::ip::tcp::socket(io), endpoint(ip, 50000)};
    CO_ASSERT_TRUE(co_await incoming_connections->send(std::move(accepted)));
    co_await settle();
    co_return sessions.size() > before;
  }

  // The user's dial to 192.168.1.20, dispatched without waiting for its
  // answer (with dial_hangs, it never comes); returns once the dial started.
  runtime::Task<void> dial_in_background() {
    protocol::Action dial{protocol::Action::ConnectAddress{"192.168.1.20"}};
    asio::co_spawn(io, application::dispatch_action(*handle, std::move(dial)), asio::detached);
    co_await until([&] { return dialled.size() == 1; }, "dial started");
  }

  // A peer paired and connected through an address typed by the user.
  runtime::Task<std::size_t> connect_new_peer(PeerSide& peer, const char* ip) {
    const std::size_t index = sessions.size();
    auto r = co_await act(made<protocol::Action::ConnectAddress>(ip));
    EXPECT_TRUE(r);
    co_await until([&] { return sessions.size() > index; }, "session started");
    open(index, peer, ip, 38421, true, true);
    co_await settle();
    connected(index, peer);
    co_await until([&] { return device(peer.id) && device(peer.id)->state == protocol::DeviceState::Connected; },
                   "peer connected");
    co_return index;
  }

  std::filesystem::path dir;
  std::string data_name = "data";
  int runs = 0;
  asio::io_context io;
  runtime::ManualClock clock;
  std::unique_ptr<runtime::RandomSource> random = runtime::seeded_random(7);
  runtime::BlockingPool pool{2};
  platform::fake::FakeSecretProtector protector;
  std::function<std::optional<std::string>()> start_failure_notice;
  std::shared_ptr<application::Services> services;
  clipboard::FakeClipboard clipboard{io.get_executor()};
  std::optional<runtime::Sender<clipboard::ClipboardEvent>> clipboard_events;
  std::shared_ptr<platform::fake::FakeAutostart> autostart = std::make_shared<platform::fake::FakeAutostart>();
  std::shared_ptr<crossing_fx::FakeCrossingFx> effects = std::make_shared<crossing_fx::FakeCrossingFx>();
  std::shared_ptr<input::FakeInputController> input;
  std::optional<Error> input_start_failure;
  // The controller owns its injector; this one outlives it, so a test can
  // look at what was held and released after the controller has stopped.
  input::FakeInputInjector injector;
  std::mutex injector_mutex;
  InjectorGate injector_gate;
  // Reads or changes the injector double while the injection thread runs.
  template <class F>
  auto with_injector(F f) {
    std::lock_guard lock(injector_mutex);
    return f(injector);
  }
  std::vector<discovery::LanAddress> lans{lan("192.168.1.10", "255.255.255.0")};
  bool lans_fail = false;
  std::optional<runtime::Sender<discovery::DiscoveryEvent>> discovery_events;
  std::uint16_t discovery_port = 0;
  std::shared_ptr<runtime::Notify> wake;
  bool discovery_ended = false;
  std::vector<StartedSession> sessions;
  // What the listener would hand the controller.
  std::optional<runtime::Sender<application::Accepted>> incoming_connections;
  std::vector<protocol::Ipv4SocketAddress> dialled;
  bool dial_fails = false;
  bool dial_hangs = false;
  std::vector<protocol::UiState> published;
  // The purge of stale staging folders the controller runs; none when empty.
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> purge_staging;
  std::optional<database::Database> store;
  std::string local_id;
  boost::asio::ip::tcp::endpoint listen_on{boost::asio::ip::make_address("127.0.0.1"), 0};
  std::optional<application::Handle> handle;
};

}  // namespace wf_test
