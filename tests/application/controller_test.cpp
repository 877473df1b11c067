#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "controller_fixture.hpp"
#include "database/settings.hpp"
#include "database/sqlite.hpp"
#include "database/trusted_devices.hpp"
#include "runtime/log.hpp"

namespace wf_test {
namespace {

using protocol::Action;
using protocol::Body;
using protocol::DeviceState;
using namespace std::chrono_literals;

std::string text_of(UserErrorKind kind) { return std::string(user_error_message(kind)); }

using ControllerStartup = ControllerFixture;

TEST_F(ControllerStartup, FirstReadyStateLoadsTrustedDevicesAndReconnectsOnTheFirstTick) {
  PeerSide remembered = make_peer("Desk", 1);
  PeerSide blocked = make_peer("Blocked", 2);
  PeerSide plain = make_peer("Laptop", 3);
  seed_store([&](database::Database& db) {
    record_trusted(db, remembered);
    record_trusted(db, blocked);
    record_trusted(db, plain);
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) {
      return database::remember_peer_address(c, remembered.id, *database::parse_socket_address("192.168.1.20:38421"));
    }));
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) { return database::block_device(c, blocked.id); }));
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) { return database::save_clipboard_sync(c, true); }));
  });
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "first state");
    const auto& first = published.front();
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.phase, "ready");
    EXPECT_EQ(first.platform, "linux");
    EXPECT_EQ(first.local_addresses, std::vector<std::string>{"192.168.1.10"});
    EXPECT_TRUE(first.enabled);
    CO_ASSERT_EQ(first.devices.size(), 3u);
    EXPECT_EQ(first.devices[0].name, "Blocked");
    EXPECT_EQ(first.devices[0].state, DeviceState::Blocked);
    EXPECT_EQ(first.devices[1].state, DeviceState::Offline);
    EXPECT_EQ(first.devices[2].state, DeviceState::Offline);
    EXPECT_TRUE(first.devices[1].trusted);
    EXPECT_EQ(discovery_port, listen_on.port() == 0 ? discovery_port : listen_on.port());
    EXPECT_NE(discovery_port, 0);
    EXPECT_EQ(effects->settings.load(), 0x0101u);
    // The first one-second tick dials the device with a remembered address.
    co_await until([&] { return sessions.size() == 1; }, "reconnect dial");
    CO_ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(database::format_socket_address(dialled[0]), "192.168.1.20:38421");
    EXPECT_EQ(sessions[0].expected_peer_id, remembered.id);
    EXPECT_TRUE(sessions[0].outbound);
    EXPECT_EQ(device(remembered.id)->state, DeviceState::Connecting);
  });
  EXPECT_TRUE(discovery_ended);
}

TEST_F(ControllerStartup, TakenPortGivesTheErrorPhaseAndLaterActionsFail) {
  boost::asio::io_context other;
  boost::asio::ip::tcp::acceptor taken(other, endpoint("127.0.0.1", 0));
  listen_on = taken.local_endpoint();
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "error state");
    EXPECT_EQ(state().phase, "error");
    EXPECT_EQ(state().revision, 1u);
    EXPECT_EQ(state().notice, text_of(UserErrorKind::ListenPort));
    EXPECT_TRUE(state().devices.empty());
    EXPECT_TRUE(handle->stopped_flag.borrow().get());
    EXPECT_FALSE(discovery_events.has_value());
    const auto r = co_await application::dispatch_action(*handle, made<Action>(made<Action::Sync>(true)));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UserErrorKind::State);
  });
}

TEST_F(ControllerStartup, AStoreThatCannotOpenShowsItsKindOrTheKnownCause) {
  protector.fail_protect = true;  // the identity cannot be made: Identity
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "error state");
    EXPECT_EQ(state().phase, "error");
    EXPECT_EQ(state().notice, text_of(UserErrorKind::Identity));
  });
}

TEST_F(ControllerStartup, ALockedKeyringSaysWhatToDo) {
  protector.fail_protect = true;
  start_failure_notice = [] { return std::optional<std::string>(application::KEYRING_LOCKED_TEXT); };
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "error state");
    EXPECT_EQ(state().phase, "error");
    EXPECT_EQ(state().notice, std::string(application::KEYRING_LOCKED_TEXT));
  });
}

TEST_F(ControllerStartup, SharingThatCannotStartIsShownOffWithoutChangingTheStore) {
  seed_store([&](database::Database& db) {
    protocol::InputPreferences p;
    p.enabled = true;
    p.side = "left";
    p.target = "gc_target";
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) { return database::save_input_preferences(c, p); }));
  });
  input_start_failure = "No usable primary screen";
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "first state");
    EXPECT_EQ(state().phase, "ready");
    EXPECT_FALSE(state().input.enabled);
    EXPECT_EQ(state().notice, std::string(application::notices::kSharingStartFailed));
  });
  seed_store([&](database::Database& db) {
    auto p = db.call_blocking([](database::Connection& c) { return database::load_input_preferences(c); });
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->enabled);
  });
}

using ControllerPeers = ControllerFixture;

TEST_F(ControllerPeers, PairingThroughATypedAddress) {
  PeerSide peer = make_peer("Desk", 4);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>(" 192.168.1.20 ")));
    CO_ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].outbound);
    EXPECT_FALSE(sessions[0].expected_peer_id);
    open(0, peer, "192.168.1.20", 38421, false, true, "654321");
    co_await settle();
    const auto* view = device(peer.id);
    CO_ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->state, DeviceState::Pairing);
    EXPECT_EQ(view->pairing_code, "654321");
    EXPECT_FALSE(view->approved);

    // A wrong code or an old generation is refused and sends nothing.
    auto r = co_await act(made<Action::Approve>(peer.id, sessions[0].generation, "000000"));
    EXPECT_EQ(r.error(), UserErrorKind::State);
    EXPECT_EQ(state().notice, text_of(UserErrorKind::State));
    r = co_await act(made<Action::Approve>(peer.id, uuid(9), "654321"));
    EXPECT_EQ(r.error(), UserErrorKind::State);
    EXPECT_TRUE(drain(peer).empty());

    EXPECT_TRUE(co_await act(made<Action::Approve>(peer.id, sessions[0].generation, "654321")));
    EXPECT_FALSE(state().notice);
    auto commands = drain(peer);
    CO_ASSERT_EQ(commands.size(), 1u);
    CO_ASSERT_TRUE(std::holds_alternative<SessionCommand::Approve>(commands[0].value));
    EXPECT_EQ(std::get<SessionCommand::Approve>(commands[0].value).code, "654321");
    EXPECT_TRUE(device(peer.id)->approved);

    // The session records the pairing, then reports the connection.
    record_trusted(*store, peer);
    connected(0, peer);
    co_await until([&] { return device(peer.id)->state == DeviceState::Connected; });
    EXPECT_TRUE(device(peer.id)->trusted);
    EXPECT_FALSE(device(peer.id)->pairing_code);
    EXPECT_FALSE(state().notice);
    auto devices = store->call_blocking([](database::Connection& c) { return database::list_trusted_devices(c); });
    CO_ASSERT_TRUE(devices);
    CO_ASSERT_EQ(devices->size(), 1u);
    CO_ASSERT_TRUE((*devices)[0].address);
    EXPECT_EQ(database::format_socket_address(*(*devices)[0].address), "192.168.1.20:38421");

    // A second connection to a connected address is refused before dialling.
    const auto dials = dialled.size();
    r = co_await act(made<Action::ConnectAddress>("192.168.1.20"));
    EXPECT_EQ(r.error(), UserErrorKind::State);
    EXPECT_EQ(dialled.size(), dials);
  });
}

TEST_F(ControllerPeers, AddressThatCannotBeSavedLeavesThePeerConnectedWithANotice) {
  PeerSide peer = make_peer("Desk", 5);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_new_peer(peer, "192.168.1.20");  // never recorded as trusted in the store
    EXPECT_EQ(state().notice, std::string(application::notices::kAddressNotSaved));
  });
}

TEST_F(ControllerPeers, TypedAddressesThatAreRefused) {
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    for (const char* bad : {"192.168.1.10", "192.168.2.20", "172.32.0.1", "192.168.1.20:0", "host"}) {
      auto r = co_await act(made<Action::ConnectAddress>(bad));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), UserErrorKind::LocalAddress) << bad;
      EXPECT_EQ(state().notice, text_of(UserErrorKind::LocalAddress));
    }
    dial_fails = true;
    auto r = co_await act(made<Action::ConnectAddress>("192.168.1.20"));
    EXPECT_EQ(r.error(), UserErrorKind::Network);
    EXPECT_EQ(state().notice, "The connection was interrupted.");
    lans_fail = true;
    r = co_await act(made<Action::ConnectAddress>("192.168.1.20"));
    EXPECT_EQ(r.error(), UserErrorKind::Discovery);
    EXPECT_TRUE(sessions.empty());
  });
}

TEST_F(ControllerPeers, AHangingDialDoesNotHoldBackTheStop) {
  dial_hangs = true;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    // The action waits on an address that never answers; the clock never
    // moves, so only the stop can end it.
    Action dial{Action::ConnectAddress{"192.168.1.20"}};
    asio::co_spawn(io, application::dispatch_action(*handle, std::move(dial)), asio::detached);
    co_await until([&] { return dialled.size() == 1; }, "dial started");
  });
  EXPECT_TRUE(handle->stopped_flag.borrow().get());
}

// Two devices dial each other at once: the session dialled by the device
// whose id sorts first survives, in either order of arrival.
TEST_F(ControllerPeers, SimultaneousSessionsKeepTheOneDialledByTheLowerId) {
  for (const bool inbound_first : {true, false}) {
    for (const std::uint8_t seed : {10, 11, 12, 13}) {
      SCOPED_TRACE(testing::Message() << "inbound first " << inbound_first << ", seed " << int(seed));
      reset_between_runs();
      PeerSide peer = make_peer("Desk", seed);
      seed_store([&](database::Database& db) {
        record_trusted(db, peer);
        CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) {
          return database::remember_peer_address(c, peer.id, *database::parse_socket_address("192.168.1.20:38421"));
        }));
      });
      run([&]() -> runtime::Task<void> {
        co_await until([&] { return sessions.size() == 1; }, "our reconnect dial");
        // The peer's own dial arrives as an inbound session.
        sessions.push_back(StartedSession{uuid(77), false, std::nullopt, sessions[0].events,
                                          runtime::CancellationToken()});
        if (inbound_first) {
          open(1, peer, "192.168.1.20", 50000, true, false);
          co_await settle();
          open(0, peer, "192.168.1.20", 38421, true, true);
        } else {
          open(0, peer, "192.168.1.20", 38421, true, true);
          co_await settle();
          open(1, peer, "192.168.1.20", 50000, true, false);
        }
        co_await settle();
        const bool out_alive = !sessions[0].token.is_cancelled();
        const bool in_alive = !sessions[1].token.is_cancelled();
        EXPECT_NE(out_alive, in_alive);
        EXPECT_EQ(out_alive, application::sorts_first_by_bytes(local_id, peer.id));
        EXPECT_EQ(device(peer.id)->generation, out_alive ? sessions[0].generation : sessions[1].generation);
        EXPECT_EQ(device(peer.id)->state, DeviceState::Pairing);
        EXPECT_FALSE(state().notice) << "no pairing-ended notice";
      });
    }
  }
}

TEST_F(ControllerPeers, ASecondSessionOfAConnectedPeerIsCancelled) {
  PeerSide peer = make_peer("Desk", 6);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_new_peer(peer, "192.168.1.20");
    sessions.push_back(StartedSession{uuid(5), false, std::nullopt, sessions[0].events, runtime::CancellationToken()});
    open(1, peer, "192.168.1.20", 50001, true, false);
    co_await settle();
    EXPECT_TRUE(sessions[1].token.is_cancelled());
    EXPECT_FALSE(sessions[0].token.is_cancelled());
    EXPECT_EQ(device(peer.id)->state, DeviceState::Connected);
    EXPECT_EQ(device(peer.id)->generation, sessions[0].generation);
  });
}

TEST_F(ControllerPeers, PairingEndedNoticeUnlessTheUserDenied) {
  PeerSide peer = make_peer("Desk", 7);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>("192.168.1.20")));
    open(0, peer, "192.168.1.20", 38421, false, true);
    co_await settle();
    session_event(0, SessionEvent{SessionEvent::Ended{sessions[0].generation}});
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));
    EXPECT_EQ(device(peer.id)->state, DeviceState::Offline);
    EXPECT_FALSE(device(peer.id)->generation);

    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>("192.168.1.20")));
    open(1, peer, "192.168.1.20", 38421, false, true);
    co_await settle();
    EXPECT_TRUE(co_await act(made<Action::Deny>(peer.id, sessions[1].generation)));
    auto commands = drain(peer);
    CO_ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SessionCommand::Deny>(commands[0].value));
    session_event(1, SessionEvent{SessionEvent::Ended{sessions[1].generation}});
    co_await settle();
    EXPECT_FALSE(state().notice);
    // A user-closed peer's next session is refused at once.
    sessions.push_back(StartedSession{uuid(6), false, std::nullopt, sessions[0].events, runtime::CancellationToken()});
    open(2, peer, "192.168.1.20", 50002, false, false);
    co_await settle();
    EXPECT_TRUE(sessions[2].token.is_cancelled());
  });
}

// "Pairing ended" goes as soon as the live state contradicts it: a new
// pairing that the other PC started (no action here clears it), or the
// device connecting.
TEST_F(ControllerPeers, PairingEndedNoticeGoesWhenANewPairingStartsOrTheDeviceConnects) {
  PeerSide peer = make_peer("Desk", 9);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>("192.168.1.20")));
    open(0, peer, "192.168.1.20", 38421, false, true);
    co_await settle();
    session_event(0, SessionEvent{SessionEvent::Ended{sessions[0].generation}});
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));

    // The other PC asks again: its code is on show, the old notice is not.
    CO_ASSERT_TRUE(co_await incoming("192.168.1.20"));
    open(1, peer, "192.168.1.20", 50000, false, false, "654321");
    co_await settle();
    EXPECT_EQ(device(peer.id)->state, DeviceState::Pairing);
    EXPECT_EQ(device(peer.id)->pairing_code, std::string("654321"));
    EXPECT_FALSE(state().notice) << "no pairing-ended notice above a code that waits";

    // Another PC's pairing ends while this one still waits; then both sides
    // of this one connect.
    PeerSide other = make_peer("Lab", 10);
    CO_ASSERT_TRUE(co_await incoming("192.168.1.21"));
    open(2, other, "192.168.1.21", 50001, false, false);
    co_await settle();
    session_event(2, SessionEvent{SessionEvent::Ended{sessions[2].generation}});
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));
    connected(1, peer);
    co_await until([&] { return device(peer.id)->state == DeviceState::Connected; }, "connected");
    EXPECT_NE(state().notice, std::string(application::notices::kPairingEnded)) << "no pairing-ended notice once both sides connected";
  });
}

TEST_F(ControllerPeers, ReconnectBacksOffTwoFourEightSixteenThirtyTwo) {
  PeerSide peer = make_peer("Desk", 8);
  seed_store([&](database::Database& db) {
    record_trusted(db, peer);
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) {
      return database::remember_peer_address(c, peer.id, *database::parse_socket_address("192.168.1.20:38421"));
    }));
  });
  dial_fails = true;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return dialled.size() == 1; }, "first dial");
    std::vector<long> gaps;
    auto last = clock.now();
    for (int i = 0; i < 6; ++i) {
      const auto before = dialled.size();
      for (int s = 0; s < 40 && dialled.size() == before; ++s) co_await advance(1s);
      gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - last).count());
      last = clock.now();
    }
    EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 32}));
    EXPECT_EQ(device(peer.id)->state, DeviceState::Offline);
  });
}

TEST_F(ControllerPeers, DiscoveryAgesStrangersAndKeepsTrustedNames) {
  PeerSide trusted = make_peer("Paired name", 9);
  seed_store([&](database::Database& db) { record_trusted(db, trusted); });
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return discovery_events.has_value() && !published.empty(); });
    auto found = [&](const std::string& id, const char* name, const char* ip) {
      discovery::DiscoveredDevice d{id, name, *protocol::Ipv4Address::parse(ip), 38421};
      CO_ASSERT_TRUE(discovery_events->try_send(discovery::DiscoveryEvent{discovery::DiscoveryEvent::Found{d}}));
    };
    found("gc_stranger", "Stranger", "192.168.1.30");
    found(trusted.id, "Advertised name", "192.168.1.31");
    co_await settle();
    EXPECT_EQ(device("gc_stranger")->state, DeviceState::Discovered);
    EXPECT_EQ(device(trusted.id)->name, "Paired name");
    // The trusted peer is offline with a new address: the next tick dials it.
    clock.advance(1s);
    co_await until([&] { return dialled.size() == 1; }, "reconnect of the advertised peer");
    EXPECT_EQ(database::format_socket_address(dialled[0]), "192.168.1.31:38421");

    co_await advance(15s);
    EXPECT_EQ(device("gc_stranger")->state, DeviceState::Offline);
    co_await advance(45s);
    EXPECT_EQ(device("gc_stranger"), nullptr);

    // A full table takes no new device but still updates a known one.
    for (int i = 0; i < 130; ++i) {
      found("gc_many" + std::to_string(i), "Many", "192.168.1.40");
      if (i % 50 == 49) co_await settle();
    }
    co_await settle();
    EXPECT_EQ(state().devices.size(), 128u);
    EXPECT_EQ(device("gc_many127"), nullptr);

    EXPECT_TRUE(discovery_events->try_send(discovery::DiscoveryEvent{discovery::DiscoveryEvent::Limited{}}));
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kDiscoveryLimited));
  });
}

// The listener's fair shares: a host that opens connections and never
// finishes a handshake gets MAX_HANDSHAKES_PER_ADDRESS of them, and incoming
// connections that are not trusted never take the slots kept for this PC's
// own dials.
using ControllerListener = ControllerFixture;

std::vector<std::string> refusal_lines(const logging::CaptureSink& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.find("Incoming connection refused") != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(ControllerListener, HandshakesAreLimitedPerAddress) {
  PeerSide stranger = make_peer("Stranger", 40);
  logging::CaptureSink log;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    for (std::size_t i = 0; i < application::MAX_HANDSHAKES_PER_ADDRESS; ++i)
      CO_ASSERT_TRUE(co_await incoming("192.168.1.30"));
    EXPECT_FALSE(co_await incoming("192.168.1.30"));
    EXPECT_FALSE(co_await incoming("192.168.1.30"));
    EXPECT_TRUE(co_await incoming("192.168.1.31")) << "another host still gets in";
    for (const auto& s : sessions) EXPECT_FALSE(s.outbound);

    // A session that finished its handshake no longer counts against its
    // address, and one that ended frees its place.
    open(0, stranger, "192.168.1.30", 50000, false, false);
    co_await settle();
    EXPECT_EQ(device(stranger.id)->state, DeviceState::Pairing);
    EXPECT_TRUE(co_await incoming("192.168.1.30"));
    EXPECT_FALSE(co_await incoming("192.168.1.30"));
    session_event(1, SessionEvent{SessionEvent::Ended{sessions[1].generation}});
    co_await settle();
    EXPECT_TRUE(co_await incoming("192.168.1.30"));
    EXPECT_FALSE(co_await incoming("192.168.1.30"));

    // Refusals are logged once per period, with how many there were.
    auto lines = refusal_lines(log);
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("reason=\"too many handshakes from this address\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("address=\"192.168.1.30\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("refused=1"), std::string::npos) << lines[0];
    co_await advance(10s);
    EXPECT_FALSE(co_await incoming("192.168.1.30"));
    lines = refusal_lines(log);
    CO_ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("refused=4"), std::string::npos) << lines[1];
  });
}

TEST_F(ControllerListener, UntrustedConnectionsLeaveTheReservedSlotsToOwnDials) {
  PeerSide desk = make_peer("Desk", 41);
  PeerSide laptop = make_peer("Laptop", 42);
  logging::CaptureSink log;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    // Three hosts together fill the untrusted share.
    std::size_t admitted = 0;
    for (const char* ip : {"192.168.1.30", "192.168.1.31", "192.168.1.32"})
      for (std::size_t i = 0; i < application::MAX_HANDSHAKES_PER_ADDRESS; ++i) admitted += co_await incoming(ip);
    EXPECT_EQ(admitted, application::MAX_UNTRUSTED_INBOUND);
    EXPECT_FALSE(co_await incoming("192.168.1.33"));
    auto lines = refusal_lines(log);
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no free slot for untrusted connections"), std::string::npos) << lines[0];

    // A paired device's session leaves the share once it has opened; a new
    // device's once it is connected.
    open(0, desk, "192.168.1.30", 50000, true, false);
    co_await settle();
    EXPECT_TRUE(co_await incoming("192.168.1.33"));
    open(1, laptop, "192.168.1.30", 50001, false, false);
    co_await settle();
    EXPECT_FALSE(co_await incoming("192.168.1.34")) << "pairing with a new device is not trusted yet";
    connected(1, laptop);
    co_await until([&] { return device(laptop.id)->state == DeviceState::Connected; }, "laptop connected");
    EXPECT_TRUE(co_await incoming("192.168.1.34"));
    EXPECT_FALSE(co_await incoming("192.168.1.35"));

    // Twelve sessions run: this PC's own dials take every slot left, up to
    // the cap of sixteen.
    for (int i = 0; i < 4; ++i) {
      const std::string address = "192.168.1." + std::to_string(50 + i);
      EXPECT_TRUE(co_await act(made<Action::ConnectAddress>(address))) << address;
    }
    auto r = co_await act(made<Action::ConnectAddress>("192.168.1.60"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UserErrorKind::State);
    EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s.outbound; }), 4);
  });
}

using ControllerActions = ControllerFixture;

TEST_F(ControllerActions, RefusalsAndTheirNotices) {
  PeerSide peer = make_peer("Desk", 12);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    struct Case {
      Action::Variant action;
      UserErrorKind expect;
    };
    const Case cases[] = {
        {Action::Connect{"gc_unknown"}, UserErrorKind::State},
        {Action::Disconnect{"gc_unknown"}, UserErrorKind::State},
        {Action::Forget{"gc_unknown"}, UserErrorKind::State},
        {Action::Block{"gc_unknown"}, UserErrorKind::State},
        {Action::Deny{"gc_unknown", uuid(1)}, UserErrorKind::State},
        {Action::Input{true, "gc_unknown", "right", "instant"}, UserErrorKind::State},
        {Action::Input{true, peer.id, "Right", "instant"}, UserErrorKind::State},
        {Action::Input{true, peer.id, "right", "fast"}, UserErrorKind::State},
        {Action::Effects{protocol::EffectsPreferences{protocol::EffectStyle::Ripple,
                                                      protocol::EffectIntensity::Vivid, false}},
         UserErrorKind::State},
    };
    for (const auto& c : cases) {
      const auto r = co_await act(c.action);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expect) << c.action.index();
      EXPECT_EQ(state().notice, text_of(c.expect)) << c.action.index();
    }
    EXPECT_EQ(effects->settings.load(), 0x0101u);

    // A language the store refuses replaces the notice; a good one keeps it.
    auto r = co_await act(made<Action::Language>("xx-XX"));
    EXPECT_EQ(r.error(), UserErrorKind::State);
    EXPECT_TRUE(co_await act(made<Action::Language>("de-DE")));
    EXPECT_EQ(state().language, "de-DE");
    EXPECT_EQ(state().notice, text_of(UserErrorKind::State));
    // Any other successful action clears it.
    EXPECT_TRUE(co_await act(made<Action::Effects>(protocol::EffectsPreferences{protocol::EffectStyle::Ripple,
                                                                         protocol::EffectIntensity::Vivid, true})));
    EXPECT_FALSE(state().notice);
    EXPECT_EQ(effects->settings.load(), 0x0202u);
    EXPECT_EQ(state().effects.style, protocol::EffectStyle::Ripple);
  });
}

TEST_F(ControllerActions, SettingsTouchStartAtLoginOnlyWhenItChanges) {
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    protocol::Settings s;
    s.keep_in_tray = false;
    EXPECT_TRUE(co_await act(made<Action::Settings>(s)));
    EXPECT_TRUE(autostart->requests.empty());
    s.start_with_windows = true;
    EXPECT_TRUE(co_await act(made<Action::Settings>(s)));
    EXPECT_EQ(autostart->requests, std::vector<bool>{true});
    EXPECT_TRUE(state().settings.start_with_windows);
    autostart->failure = UserErrorKind::Permission;
    s.start_with_windows = false;
    auto r = co_await act(made<Action::Settings>(s));
    EXPECT_EQ(r.error(), UserErrorKind::Permission);
    EXPECT_TRUE(state().settings.start_with_windows);
    EXPECT_EQ(state().notice, text_of(UserErrorKind::Permission));
  });
  seed_store([&](database::Database& db) {
    auto s = db.call_blocking([](database::Connection& c) { return database::load_desktop_preferences(c); });
    CO_ASSERT_TRUE(s);
    EXPECT_TRUE(s->start_with_windows);
    EXPECT_FALSE(s->keep_in_tray);
  });
}

TEST_F(ControllerActions, ForgetAndBlockOfAConnectedPeer) {
  PeerSide a = make_peer("A", 20);
  PeerSide b = make_peer("B", 21);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    record_trusted(*store, a);
    record_trusted(*store, b);
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    const auto ib = co_await connect_new_peer(b, "192.168.1.21");
    // Sharing targets A; forgetting A turns it off and saves that.
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "left", "balanced")));
    EXPECT_EQ(input->starts.back(), protocol::ScreenSide::Left);
    EXPECT_EQ(input->feel.borrow().get(), protocol::CrossingFeel::Balanced);
    EXPECT_TRUE(co_await act(made<Action::Forget>(a.id)));
    EXPECT_TRUE(sessions[ia].token.is_cancelled());
    EXPECT_FALSE(device(a.id)->trusted);
    EXPECT_FALSE(state().input.enabled);
    EXPECT_FALSE(state().input.target);
    EXPECT_EQ(input->starts.back(), std::nullopt);
    // Blocking B.
    EXPECT_TRUE(co_await act(made<Action::Block>(b.id)));
    EXPECT_TRUE(sessions[ib].token.is_cancelled());
    EXPECT_EQ(device(b.id)->state, DeviceState::Blocked);
    // A forgotten device cannot be blocked any more.
    auto r = co_await act(made<Action::Block>(a.id));
    EXPECT_EQ(r.error(), UserErrorKind::State);
    auto devices = store->call_blocking([](database::Connection& c) { return database::list_trusted_devices(c); });
    CO_ASSERT_TRUE(devices);
    CO_ASSERT_EQ(devices->size(), 1u);
    EXPECT_TRUE((*devices)[0].blocked);
    EXPECT_FALSE((*devices)[0].address);
    auto prefs = store->call_blocking([](database::Connection& c) { return database::load_input_preferences(c); });
    CO_ASSERT_TRUE(prefs);
    EXPECT_FALSE(prefs->enabled);
  });
}

TEST_F(ControllerActions, ChoosingAnotherTargetPausesTheOldOne) {
  PeerSide a = make_peer("A", 22);
  PeerSide b = make_peer("B", 23);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_new_peer(a, "192.168.1.20");
    (void)co_await connect_new_peer(b, "192.168.1.21");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "deliberate")));
    EXPECT_TRUE(bodies_of<Body::InputPause>(drain(a)).empty());
    EXPECT_TRUE(co_await act(made<Action::Input>(true, b.id, "right", "instant")));
    EXPECT_EQ(bodies_of<Body::InputPause>(drain(a)).size(), 1u);
    // The target is ready: its session's fingerprint is the effects token.
    EXPECT_TRUE(input->is_target_ready());
    EXPECT_NE(effects->peer_token.load(), 0u);
    EXPECT_TRUE(co_await act(made<Action::Disconnect>(b.id)));
    EXPECT_FALSE(input->is_target_ready());
    EXPECT_EQ(effects->peer_token.load(), 0u);
  });
}

TEST_F(ControllerActions, SyncOffDropsSessionsOnlyWhileInputSharingIsOff) {
  PeerSide a = make_peer("A", 24);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    EXPECT_TRUE(clipboard.with_script([](auto& s) { return s.sync_enabled; }));
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    EXPECT_TRUE(co_await act(made<Action::Sync>(false)));
    EXPECT_FALSE(sessions[ia].token.is_cancelled());
    EXPECT_FALSE(clipboard.with_script([](auto& s) { return s.sync_enabled; }));
    EXPECT_TRUE(co_await act(made<Action::Input>(false, a.id, "right", "instant")));
    EXPECT_TRUE(co_await act(made<Action::Sync>(false)));
    EXPECT_TRUE(sessions[ia].token.is_cancelled());
    EXPECT_EQ(device(a.id)->state, DeviceState::Offline);
  });
}

TEST_F(ControllerActions, ActionsQueuedWhileTheControllerIsBusyAllComplete) {
  dial_hangs = true;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    Action dial{Action::ConnectAddress{"192.168.1.20"}};
    asio::co_spawn(io, application::dispatch_action(*handle, std::move(dial)), asio::detached);
    co_await until([&] { return dialled.size() == 1; }, "dial started");
    // 33 more while the dial waits: 32 fill the queue, the 33rd waits for room.
    int done = 0, failed = 0;
    for (int i = 0; i < 33; ++i) {
      Action language{Action::Language{"automatic"}};
      asio::co_spawn(io, application::dispatch_action(*handle, std::move(language)),
                     [&](std::exception_ptr, VoidResult r) {
                       ++done;
                       if (!r) ++failed;
                     });
    }
    co_await settle();
    EXPECT_EQ(done, 0);
    clock.advance(10s);  // the dial gives up
    co_await until([&] { return done == 33; }, "every queued action answered");
    EXPECT_EQ(failed, 0);
  });
}

TEST_F(ControllerActions, StoppingWhileAPeerControlsThisPcReleasesHeldInput) {
  PeerSide a = make_peer("A", 25);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    peer_input(ia, a, Body{Body::InputKey{30, false, true}});
    peer_input(ia, a, Body{Body::InputMouseButton{1, true}});
    co_await settle();
    EXPECT_EQ(injector.held_keys.size(), 1u);
    EXPECT_EQ(injector.held_buttons.size(), 1u);
    EXPECT_EQ(injector.releases, 0);
  });
  EXPECT_GE(injector.releases, 1);
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_TRUE(injector.held_buttons.empty());
}

TEST_F(ControllerActions, PushingThePointerBackPastTheEntryEdgeHandsControlBack) {
  PeerSide a = make_peer("A", 25);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "left", "instant")));
    drain(a);
    const auto generation = input->generation->load();
    peer_input(ia, a, Body{Body::InputBegin{1, 0, 32768}});  // A's right side: in at this screen's left edge
    injector.cursor = platform::ScreenPoint{3, 500};
    peer_input(ia, a, Body{Body::InputMove{2, 0}});  // away from the edge
    peer_input(ia, a, Body{Body::InputMove{0, -4}});  // along it
    co_await settle();
    EXPECT_TRUE(bodies_of<Body::InputReturn>(drain(a)).empty());
    peer_input(ia, a, Body{Body::InputMove{-1, 0}});
    co_await settle();
    EXPECT_EQ(bodies_of<Body::InputReturn>(drain(a)).size(), 1u);
    EXPECT_GT(input->generation->load(), generation) << "remote control ended";
    EXPECT_GE(injector.releases, 1);
    peer_input(ia, a, Body{Body::InputMove{-1, 0}});
    co_await settle();
    EXPECT_TRUE(bodies_of<Body::InputReturn>(drain(a)).empty()) << "the detector went with remote control";
  });
}

// A crossing the target refuses (it has not chosen this PC) tells the user
// once per run of refusals; a crossing that goes through, or a change of the
// sharing settings, starts a new run.
TEST_F(ControllerActions, ACrossingTheTargetRefusesShowsOneNoticePerRunOfRefusals) {
  PeerSide a = make_peer("A", 27);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    const auto clear_notice = [&]() -> runtime::Task<void> {
      EXPECT_TRUE(co_await act(made<Action::Effects>(protocol::EffectsPreferences{})));
      EXPECT_FALSE(state().notice);
    };
    // One crossing: input.begin goes out, then A answers it (or not), then
    // the crossing ends here.
    const auto crossing = [&](bool refused) -> runtime::Task<void> {
      (void)drain(a);
      EXPECT_TRUE(input->input_queue.try_send(input::controller::OutboundInput{
          Body{Body::InputBegin{1, 0, 0}}, clock.now(), input->generation->load()}));
      co_await settle();
      EXPECT_EQ(bodies_of<Body::InputBegin>(drain(a)).size(), 1u);
      if (refused) {
        peer_input(ia, a, Body{Body::InputPause{}});
        peer_input(ia, a, Body{Body::InputPause{}});  // the answer to a move that followed
      }
      co_await settle();
      input->crossing_ended.send_if_modified([](std::uint64_t& v) { return ++v, true; });
      co_await settle();
    };
    const std::string off(application::notices::kPeerInputOff);
    co_await crossing(true);
    EXPECT_EQ(state().notice, off);
    co_await clear_notice();
    co_await crossing(true);
    EXPECT_FALSE(state().notice) << "once per run";
    co_await crossing(false);  // went through
    co_await crossing(true);
    EXPECT_EQ(state().notice, off) << "a new run after a crossing that went through";
    co_await clear_notice();
    co_await crossing(true);
    EXPECT_FALSE(state().notice);
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "balanced")));
    co_await crossing(true);
    EXPECT_EQ(state().notice, off) << "a new run after the settings changed";
    // A pause with no crossing of this PC's (A ends its own control) says nothing.
    co_await clear_notice();
    peer_input(ia, a, Body{Body::InputPause{}});
    co_await settle();
    EXPECT_FALSE(state().notice);
  });
}

// input.return and input.pause at the controlling PC: the return notice,
// with the arriving effect for a return only; refused ones get no answer.
TEST_F(ControllerActions, ReturnAndPauseAtTheControllingPcSendTheNoticeAndRefusedOnesAreNotAnswered) {
  PeerSide a = make_peer("A", 28);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    auto notices = input->returns.subscribe();
    for (const bool pause : {false, true}) {
      const auto generation = input->generation->load();
      peer_input(ia, a, pause ? Body{Body::InputPause{}} : Body{Body::InputReturn{}});
      co_await settle();
      auto notice = notices.try_recv();
      CO_ASSERT_TRUE(notice.has_value());
      EXPECT_EQ(notice->play_effect, !pause);
      if (!pause) {
        EXPECT_NE(notice->seed, 0u);
      }
      EXPECT_GT(input->generation->load(), generation);
      EXPECT_TRUE(drain(a).empty()) << "no answer";
    }
    // Refused (sharing off): never answered.
    EXPECT_TRUE(co_await act(made<Action::Input>(false, a.id, "right", "instant")));
    (void)drain(a);
    peer_input(ia, a, Body{Body::InputReturn{}});
    peer_input(ia, a, Body{Body::InputPause{}});
    co_await settle();
    EXPECT_TRUE(bodies_of<Body::InputPause>(drain(a)).empty());
    peer_input(ia, a, Body{Body::InputKey{30, false, true}});
    co_await settle();
    EXPECT_EQ(bodies_of<Body::InputPause>(drain(a)).size(), 1u) << "other input is refused with a pause";
  });
}

// Every injection that is not applied ends remote control with input.pause,
// and is never read as a user-facing error (NotExpected is 0, the value of
// LocalAddress).
TEST_F(ControllerActions, AnInjectionNotAppliedPausesTheControllingPeerWithoutAnError) {
  PeerSide a = make_peer("A", 26);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    (void)drain(a);
    const std::array answers{platform::InjectStatus::NotExpected, platform::InjectStatus::Failed,
                             platform::InjectStatus::Refused};
    for (const auto answer : answers) {
      injector.answer = answer;
      const int releases = injector.releases;
      const auto notice = state().notice;
      peer_input(ia, a, Body{Body::InputKey{30, false, true}});
      co_await settle();
      EXPECT_EQ(bodies_of<Body::InputPause>(drain(a)).size(), 1u) << static_cast<int>(answer);
      EXPECT_GT(injector.releases, releases) << static_cast<int>(answer);
      EXPECT_EQ(state().notice, notice) << "no error is shown";
    }
  });
}

using ControllerClipboard = ControllerFixture;

TEST_F(ControllerClipboard, CopiedTextReachesEveryConnectedPeerAndAcksCount) {
  PeerSide a = make_peer("A", 30);
  PeerSide b = make_peer("B", 31);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    const auto ib = co_await connect_new_peer(b, "192.168.1.21");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    // Sync is switched on once, for the first event after it became active.
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests; }), std::vector<bool>{true});
    drain(a);
    drain(b);
    CO_ASSERT_TRUE(clipboard.copy("hello"));
    co_await settle();
    auto to_a = bodies_of<Body::Clipboard>(drain(a));
    CO_ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(to_a[0].content, "hello");
    EXPECT_EQ(to_a[0].hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(bodies_of<Body::Clipboard>(drain(b)).size(), 1u);
    // One ack from each peer counts two; a stale or unknown one counts nothing.
    session_event(ia, SessionEvent{SessionEvent::ClipboardAck{a.id, sessions[ia].generation, to_a[0].event_id}});
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, uuid(3), to_a[0].event_id}});
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, "other"}});
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, to_a[0].event_id}});
    session_event(ia, SessionEvent{SessionEvent::ClipboardAck{a.id, sessions[ia].generation, to_a[0].event_id}});
    co_await settle();
    EXPECT_EQ(state().sent, 2u);
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests; }), std::vector<bool>{true});
  });
}

TEST_F(ControllerClipboard, APeerThatFellBehindIsDroppedAndTheOtherStillGetsTheText) {
  PeerSide a = make_peer("A", 32);
  PeerSide b = make_peer("B", 33);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    const auto ib = co_await connect_new_peer(b, "192.168.1.21");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    drain(b);
    // 256 texts stay unacknowledged by A; B acknowledges each.
    for (int i = 0; i < 256; ++i) {
      CO_ASSERT_TRUE(clipboard.copy("t" + std::to_string(i)));
      co_await settle();
      drain(a);
      for (const auto& text : bodies_of<Body::Clipboard>(drain(b)))
        session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, text.event_id}});
      co_await settle();
    }
    EXPECT_EQ(device(a.id)->state, DeviceState::Connected);
    EXPECT_EQ(state().sent, 256u);
    CO_ASSERT_TRUE(clipboard.copy("next"));
    co_await settle();
    EXPECT_EQ(device(a.id)->state, DeviceState::Offline);
    EXPECT_TRUE(sessions[ia].token.is_cancelled());
    EXPECT_EQ(state().notice, std::string(application::notices::kFellBehind));
    const auto to_b = bodies_of<Body::Clipboard>(drain(b));
    CO_ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].content, "next");
  });
}

// A text that fits the clipboard limit but whose envelope would be larger
// than one encrypted message is sent to nobody, and every session stays.
TEST_F(ControllerClipboard, ATextTooLargeForOneMessageIsNotSentAndSessionsStay) {
  PeerSide a = make_peer("A", 34);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    CO_ASSERT_TRUE(clipboard.copy(std::string(32768, '\x01')));  // each byte is written as \u0001
    co_await settle();
    EXPECT_TRUE(drain(a).empty());
    EXPECT_FALSE(sessions[ia].token.is_cancelled());
    EXPECT_EQ(device(a.id)->state, DeviceState::Connected);
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardUnreadable));
    CO_ASSERT_TRUE(clipboard.copy(std::string(32768, 'x')));
    co_await settle();
    EXPECT_EQ(bodies_of<Body::Clipboard>(drain(a)).size(), 1u);
  });
}

TEST_F(ControllerClipboard, ReceivedTextIsWrittenOnceAckedEveryTimeAndRetriedWhileBusy) {
  PeerSide a = make_peer("A", 35);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    auto text = [&](std::string id, std::string content) {
      session_event(ia, SessionEvent{SessionEvent::ClipboardText{a.id, sessions[ia].generation, std::move(id),
                                                                 std::move(content)}});
    };
    // Busy three times, free on the fourth: written after 25 + 50 + 100 ms.
    clipboard.with_script([](auto& s) { return s.busy_writes = 3; });
    text(uuid(1), "from A");
    co_await settle();
    EXPECT_TRUE(clipboard.with_script([](auto& s) { return s.written.empty(); }));
    clock.advance(25ms);
    co_await settle();
    clock.advance(50ms);
    co_await settle();
    clock.advance(100ms);
    co_await until([&] { return state().received == 1; }, "written");
    text(uuid(1), "from A");
    co_await settle();
    EXPECT_EQ(state().received, 1u);
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.written.size(); }), 1u);
    EXPECT_EQ(bodies_of<Body::Ack>(drain(a)).size(), 2u);

    // 32,768 bytes are written; one more byte, or a NUL, is refused unacked.
    text(uuid(2), std::string(32768, 'y'));
    co_await settle();
    EXPECT_EQ(state().received, 2u);
    text(uuid(3), std::string(32769, 'y'));
    co_await settle();
    text(uuid(4), std::string("a\0b", 3));
    co_await settle();
    EXPECT_EQ(state().received, 2u);
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardBusy));
    EXPECT_EQ(bodies_of<Body::Ack>(drain(a)).size(), 1u);
  });
}

TEST_F(ControllerClipboard, AResumeDrainedWithOldCopiesStillWakesDiscovery) {
  PeerSide a = make_peer("A", 36);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty() && wake; });
    (void)co_await connect_new_peer(a, "192.168.1.20");
    (void)wake->try_take();
    // Reports wait in the queue while the sharing change is served: they are
    // dropped, but the resume among them still restarts discovery.
    CO_ASSERT_TRUE(clipboard.report(clipboard::ClipboardEvent{clipboard::ClipboardEvent::Resumed{}}));
    CO_ASSERT_TRUE(clipboard.report(clipboard::ClipboardEvent{clipboard::ClipboardEvent::Unreadable{}}));
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    EXPECT_TRUE(wake->try_take());
    EXPECT_NE(state().notice, std::string(application::notices::kClipboardUnreadable));
  });
}

TEST_F(ControllerClipboard, AnUnconfirmedSyncChangeIsRetriedAfterEveryEvent) {
  PeerSide a = make_peer("A", 37);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_new_peer(a, "192.168.1.20");
    clipboard.with_script([](auto& s) { return s.ignore_set_enabled = true; });
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardUnavailable));
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 2u);
    clipboard.with_script([](auto& s) { return s.ignore_set_enabled = false; });
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 3u);
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 3u);
  });
}

TEST_F(ControllerClipboard, PublishingOnlyOnChange) {
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto count = published.size();
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    co_await advance(3s);
    EXPECT_EQ(published.size(), count);
    EXPECT_TRUE(co_await act(made<Action::Language>("fr-FR")));
    EXPECT_EQ(published.size(), count + 1);
    EXPECT_EQ(state().revision, published[count - 1].revision + 1);
  });
}

}  // namespace
}  // namespace wf_test
