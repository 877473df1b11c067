// The controller's start-up and its peers (pairing, dialling, reconnecting,
// discovery), on fakes and a manual clock.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "controller_fixture.hpp"
#include "database/settings.hpp"
#include "database/sqlite.hpp"
#include "database/trusted_devices.hpp"
#include "runtime/log.hpp"

namespace wf_test {
namespace {

using namespace std::chrono_literals;

using ControllerStartup = ControllerFixture;

// Exercises the controller's start-up and its handling of peers against the fixture's doubles.
// Start-up tests seed the store with seed_store before run. They then check the first published
// state and the error phase for a taken port or for a store or keyring that fails. They also cover
// a stop asked while the store opens and sharing that cannot start. Peer tests drive fake sessions
// with open, connected and ended through the event senders the controller gave them, and read
// results from published states, cancelled tokens, drained commands and the dialled list.
// ControllerPeers adds the dialled-pairing steps several of them share.
TEST_F(ControllerStartup, FirstReadyStateLoadsTrustedDevicesAndReconnectsOnTheFirstTick) {
  // Seeds 1, 2 and 3 give each peer its own key, and so its own derived id.
  PeerSide remembered = make_peer("Desk", 1);
  PeerSide blocked = make_peer("Blocked", 2);
  PeerSide plain = make_peer("Laptop", 3);
  // seed_store opens the store with a pool of its own before the controller runs, so these records
  // are what start-up loads.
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
    // Revision 1 marks the very first publication.
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.phase, "ready");
    EXPECT_EQ(first.platform, "linux");
    // The only address is the one the fixture's lans double reports.
    EXPECT_EQ(first.local_addresses, std::vector<std::string>{"192.168.1.10"});
    // The seed saved clipboard sync on, and the first state is expected to show it enabled.
    EXPECT_TRUE(first.enabled);
    // All three trusted devices are listed. The blocked one is expected first, and the other two
    // stay offline until dialled.
    CO_ASSERT_EQ(first.devices.size(), 3u);
    EXPECT_EQ(first.devices[0].name, "Blocked");
    EXPECT_EQ(first.devices[0].state, DeviceState::Blocked);
    EXPECT_EQ(first.devices[1].state, DeviceState::Offline);
    EXPECT_EQ(first.devices[2].state, DeviceState::Offline);
    EXPECT_TRUE(first.devices[1].trusted);
    // With listen_on at port 0 the listener takes any free port, so only a fixed port is compared;
    // either way the port given to discovery must be set.
    EXPECT_EQ(discovery_port, listen_on.port() == 0 ? discovery_port : listen_on.port());
    EXPECT_NE(discovery_port, 0);
    EXPECT_EQ(effects->settings.load(), 0x0101u);
    // The first one-second tick dials the device with a remembered address.
    co_await until([&] { return sessions.size() == 1; }, "reconnect dial");
    // Of the three devices only the remembered one has an address, and exactly one dial is
    // expected.
    CO_ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(database::format_socket_address(dialled[0]), "192.168.1.20:38421");
    // A reconnect dial names the peer it expects, unlike a typed address, whose session names
    // none.
    EXPECT_EQ(sessions[0].expected_peer_id, remembered.id);
    EXPECT_TRUE(sessions[0].outbound);
    EXPECT_EQ(device(remembered.id)->state, DeviceState::Connecting);
  });
  // run stopped the controller after the body. That cancels discovery's token and lets the fake
  // run_discovery set discovery_ended.
  EXPECT_TRUE(discovery_ended);
}

TEST_F(ControllerStartup, TakenPortGivesTheErrorPhaseAndLaterActionsFail) {
  boost::asio::io_context other;
  // The acceptor on a separate io_context holds the port, so the controller's listener cannot bind
  // listen_on.
  boost::asio::ip::tcp::acceptor taken(other, endpoint("127.0.0.1", 0));
  listen_on = taken.local_endpoint();
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "error state");
    EXPECT_EQ(state().phase, "error");
    EXPECT_EQ(state().revision, 1u);
    EXPECT_EQ(state().notice, text_of(UserErrorKind::ListenPort));
    EXPECT_TRUE(state().devices.empty());
    // The controller has already stopped on its own, and discovery was never started.
    EXPECT_TRUE(handle->stopped_flag.borrow().get());
    EXPECT_FALSE(discovery_events.has_value());
    // After that stop, every action is refused with State.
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
  // A start_failure_notice that returns text replaces the generic message of the error kind.
  start_failure_notice = [] { return std::optional<std::string>(application::KEYRING_LOCKED_TEXT); };
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "error state");
    EXPECT_EQ(state().phase, "error");
    EXPECT_EQ(state().notice, std::string(application::KEYRING_LOCKED_TEXT));
  });
}

// The stop is asked while the store opens: once it has opened, nothing more
// is set up, and the stop is no failed start.
TEST_F(ControllerStartup, AStopDuringStartUpSetsNothingMoreUp) {
  run([&]() -> runtime::Task<void> {
    // The stop is cancelled before the body first yields, so it lands while open_store still runs
    // on the blocking pool.
    handle->stop_token.cancel();
    // Waits for the stopped flag rather than a published state, since no state is expected.
    co_await until([&] { return handle->stopped_flag.borrow().get(); }, "the stop");
    EXPECT_FALSE(clipboard_events.has_value()) << "the clipboard worker was started";
    EXPECT_FALSE(discovery_events.has_value()) << "discovery was started";
    EXPECT_TRUE(published.empty()) << "published phase " << state().phase;
  });
}

TEST_F(ControllerStartup, SharingThatCannotStartIsShownOffWithoutChangingTheStore) {
  seed_store([&](database::Database& db) {
    // Saved preferences with sharing on make start-up try to start the input controller.
    protocol::InputPreferences p;
    p.enabled = true;
    p.side = "left";
    p.target = "gc_target";
    CO_ASSERT_TRUE(db.call_blocking([&](database::Connection& c) { return database::save_input_preferences(c, p); }));
  });
  // The fake input controller is built with this failure, so starting it fails.
  input_start_failure = Error(UserErrorKind::Permission, "no usable primary screen");
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); }, "first state");
    EXPECT_EQ(state().phase, "ready");
    // Sharing is shown off with a notice while the phase stays ready.
    EXPECT_FALSE(state().input.enabled);
    EXPECT_EQ(state().notice, std::string(application::notices::kSharingStartFailed));
  });
  // Reopening the store after the run shows that the failed start did not save sharing as off.
  seed_store([&](database::Database& db) {
    auto p = db.call_blocking([](database::Connection& c) { return database::load_input_preferences(c); });
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->enabled);
  });
}

// Fixture with the dialled-pairing steps. index must be the entry sessions gets next, since open
// addresses that session.
struct ControllerPeers : ControllerFixture {
  // The user dials 192.168.1.20 and `peer` answers as session `index`, its
  // pairing waiting for approval.
  runtime::Task<void> dialled_pairing(PeerSide& peer, std::size_t index) {
    // The fake run_session records the new session while act settles, so open can address it at
    // once.
    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>("192.168.1.20")));
    // Untrusted and outbound, so the peer waits for approval as a pairing.
    open(index, peer, "192.168.1.20", 38421, false, true);
    co_await settle();
  }
  // ... and the pairing of session 0 ends unapproved.
  runtime::Task<void> dialled_pairing_ends(PeerSide& peer) {
    co_await dialled_pairing(peer, 0);
    // Ending before any approval is the unapproved end that the pairing-ended notice reports.
    ended(0);
    co_await settle();
  }
};

TEST_F(ControllerPeers, PairingThroughATypedAddress) {
  PeerSide peer = make_peer("Desk", 4);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    // Spaces around the address are accepted.
    EXPECT_TRUE(co_await act(made<Action::ConnectAddress>(" 192.168.1.20 ")));
    CO_ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].outbound);
    // A typed address names no expected peer.
    EXPECT_FALSE(sessions[0].expected_peer_id);
    // 654321 is the code this session shows; the approvals below are checked against it.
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

    // The matching approval clears the notice and sends the session one Approve carrying the code.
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
    // The check against connected devices comes before the dial, so dialled does not grow.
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
    // connect_new_peer never records the peer as trusted, so saving its address fails. The peer
    // still ends up connected, with this notice.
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
    // A failing dial reports Network, whose user text is checked as shown.
    dial_fails = true;
    auto r = co_await act(made<Action::ConnectAddress>("192.168.1.20"));
    EXPECT_EQ(r.error(), UserErrorKind::Network);
    EXPECT_EQ(state().notice, "The connection was interrupted.");
    // When the local addresses cannot be read, the typed address is refused with Discovery; none
    // of these attempts started a session.
    lans_fail = true;
    r = co_await act(made<Action::ConnectAddress>("192.168.1.20"));
    EXPECT_EQ(r.error(), UserErrorKind::Discovery);
    EXPECT_TRUE(sessions.empty());
  });
}

TEST_F(ControllerPeers, AHangingDialDoesNotHoldBackTheStop) {
  // The fake dial waits on its token or on a deadline of the manual clock, which this test never
  // advances.
  dial_hangs = true;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    // The action waits on an address that never answers; the clock never
    // moves, so only the stop can end it.
    co_await dial_in_background();
  });
  // run returned, so the stop ended the hanging dial and the controller reached its stopped flag.
  EXPECT_TRUE(handle->stopped_flag.borrow().get());
}

// Two devices dial each other at once: the session dialled by the device
// whose id sorts first survives, in either order of arrival.
TEST_F(ControllerPeers, SimultaneousSessionsKeepTheOneDialledByTheLowerId) {
  // Both arrival orders are tried with four peer ids, whose order against the local id decides
  // which session wins.
  for (const bool inbound_first : {true, false}) {
    for (const std::uint8_t seed : {10, 11, 12, 13}) {
      SCOPED_TRACE(testing::Message() << "inbound first " << inbound_first << ", seed " << int(seed));
      // Each pass starts from a new data folder and cleared records.
      reset_between_runs();
      PeerSide peer = make_peer("Desk", seed);
      // A trusted peer with a remembered address makes the controller dial it; that dial is the
      // outbound session 0.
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
        // Session 1 is the peer's own dial, arriving from port 50000 and sharing session 0's event
        // sender.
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
        // Exactly one of the two tokens must be left uncancelled.
        const bool out_alive = !sessions[0].token.is_cancelled();
        const bool in_alive = !sessions[1].token.is_cancelled();
        EXPECT_NE(out_alive, in_alive);
        // The outbound session survives exactly when sorts_first_by_bytes(local_id, peer.id)
        // holds.
        EXPECT_EQ(out_alive, application::sorts_first_by_bytes(local_id, peer.id));
        // The device follows the survivor's generation, and it stays Pairing because neither
        // session reported Connected.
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
    // A second, inbound session for the same peer, sharing session 0's event sender.
    sessions.push_back(StartedSession{uuid(5), false, std::nullopt, sessions[0].events, runtime::CancellationToken()});
    open(1, peer, "192.168.1.20", 50001, true, false);
    co_await settle();
    // The newcomer is cancelled, while the connected session and its generation stay.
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
    // The pairing ended without approval: the notice shows, the device is offline, and no
    // generation is left.
    co_await dialled_pairing_ends(peer);
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));
    EXPECT_EQ(device(peer.id)->state, DeviceState::Offline);
    EXPECT_FALSE(device(peer.id)->generation);

    co_await dialled_pairing(peer, 1);
    // The same peer pairs again as session 1, and the user denies it.
    EXPECT_TRUE(co_await act(made<Action::Deny>(peer.id, sessions[1].generation)));
    auto commands = drain(peer);
    CO_ASSERT_EQ(commands.size(), 1u);
    // The Deny is sent to the session. When it then ends, no notice follows, since the user chose
    // the end.
    EXPECT_TRUE(std::holds_alternative<SessionCommand::Deny>(commands[0].value));
    ended(1);
    co_await settle();
    EXPECT_FALSE(state().notice);
    // A user-closed peer's next session is refused at once.
    sessions.push_back(StartedSession{uuid(6), false, std::nullopt, sessions[0].events, runtime::CancellationToken()});
    // Session 2, inbound from the denied peer, is cancelled as soon as it opens.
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
    co_await dialled_pairing_ends(peer);
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));

    // The other PC asks again: its code is on show, the old notice is not.
    CO_ASSERT_TRUE(co_await incoming("192.168.1.20"));
    // Session 1 comes in through the listener, untrusted and inbound, with code 654321.
    open(1, peer, "192.168.1.20", 50000, false, false, "654321");
    co_await settle();
    EXPECT_EQ(device(peer.id)->state, DeviceState::Pairing);
    EXPECT_EQ(device(peer.id)->pairing_code, std::string("654321"));
    EXPECT_FALSE(state().notice) << "no pairing-ended notice above a code that waits";

    // Another PC's pairing ends while this one still waits; then both sides
    // of this one connect.
    PeerSide other = make_peer("Lab", 10);
    // A second peer pairs in and ends unapproved, which raises the notice again even though Desk
    // still waits.
    CO_ASSERT_TRUE(co_await incoming("192.168.1.21"));
    open(2, other, "192.168.1.21", 50001, false, false);
    co_await settle();
    ended(2);
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kPairingEnded));
    // Desk connecting contradicts the notice, so it goes.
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
  // Every dial fails, so the peer is dialled again and again; the gaps between dials show the
  // backoff.
  dial_fails = true;
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return dialled.size() == 1; }, "first dial");
    std::vector<long> gaps;
    auto last = clock.now();
    for (int i = 0; i < 6; ++i) {
      const auto before = dialled.size();
      // Steps of one second, at most 40, until the next dial; the time since the previous dial is
      // its gap.
      for (int s = 0; s < 40 && dialled.size() == before; ++s) co_await advance(1s);
      gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - last).count());
      last = clock.now();
    }
    // Gaps double from 2 s up to 32 s and then stay at 32 s: 2, 4, 8, 16, 32, 32.
    EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 32}));
    EXPECT_EQ(device(peer.id)->state, DeviceState::Offline);
  });
}

TEST_F(ControllerPeers, DiscoveryAgesStrangersAndKeepsTrustedNames) {
  PeerSide trusted = make_peer("Paired name", 9);
  seed_store([&](database::Database& db) { record_trusted(db, trusted); });
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return discovery_events.has_value() && !published.empty(); });
    // Sends a Found event as discovery would, always at port 38421.
    auto found = [&](const std::string& id, const char* name, const char* ip) {
      discovery::DiscoveredDevice d{id, name, *protocol::Ipv4Address::parse(ip), 38421};
      CO_ASSERT_TRUE(discovery_events->try_send(discovery::DiscoveryEvent{discovery::DiscoveryEvent::Found{d}}));
    };
    found("gc_stranger", "Stranger", "192.168.1.30");
    // The trusted peer advertises another name and address, and the stored name is kept.
    found(trusted.id, "Advertised name", "192.168.1.31");
    co_await settle();
    EXPECT_EQ(device("gc_stranger")->state, DeviceState::Discovered);
    EXPECT_EQ(device(trusted.id)->name, "Paired name");
    // The trusted peer is offline with a new address: the next tick dials it.
    clock.advance(1s);
    // After one tick, the trusted peer, offline with a new advertised address, is dialled at that
    // address.
    co_await until([&] { return dialled.size() == 1; }, "reconnect of the advertised peer");
    EXPECT_EQ(database::format_socket_address(dialled[0]), "192.168.1.31:38421");

    // Fifteen more seconds age the stranger to offline, and 45 after that remove it from the list.
    co_await advance(15s);
    EXPECT_EQ(device("gc_stranger")->state, DeviceState::Offline);
    co_await advance(45s);
    EXPECT_EQ(device("gc_stranger"), nullptr);

    // A full table takes no new device but still updates a known one.
    for (int i = 0; i < 130; ++i) {
      // Settling after every fiftieth event lets the controller take the queued ones, so try_send
      // in found keeps succeeding.
      found("gc_many" + std::to_string(i), "Many", "192.168.1.40");
      if (i % 50 == 49) co_await settle();
    }
    co_await settle();
    // The table keeps 128 devices: the trusted peer plus gc_many0 to gc_many126, so gc_many127 and
    // later are left out.
    EXPECT_EQ(state().devices.size(), 128u);
    EXPECT_EQ(device("gc_many127"), nullptr);

    // A Limited event from discovery shows a notice of its own.
    EXPECT_TRUE(discovery_events->try_send(discovery::DiscoveryEvent{discovery::DiscoveryEvent::Limited{}}));
    co_await settle();
    EXPECT_EQ(state().notice, std::string(application::notices::kDiscoveryLimited));
  });
}

}  // namespace
}  // namespace wf_test
