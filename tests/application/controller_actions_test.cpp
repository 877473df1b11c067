// The controller's listener limits and the user's actions, on fakes and a
// manual clock.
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
    ended(1);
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
    co_await dial_in_background();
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
    co_await until([&] { return with_injector([](auto& i) { return i.injected.size() == 2; }); }, "replayed");
    with_injector([](auto& i) {
      EXPECT_EQ(i.held_keys.size(), 1u);
      EXPECT_EQ(i.held_buttons.size(), 1u);
      EXPECT_EQ(i.releases, 0);
    });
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
    with_injector([](auto& i) { i.cursor = platform::ScreenPoint{3, 500}; });
    peer_input(ia, a, Body{Body::InputBegin{1, 0, 32768}});  // A's right side: in at this screen's left edge
    peer_input(ia, a, Body{Body::InputMove{2, 0}});  // away from the edge
    peer_input(ia, a, Body{Body::InputMove{0, -4}});  // along it
    const auto replayed = [&](std::size_t n) {
      return [this, n] { return with_injector([n](auto& i) { return i.injected.size() == n; }); };
    };
    co_await until(replayed(3), "replayed");
    co_await settle();
    EXPECT_TRUE(bodies_of<Body::InputReturn>(drain(a)).empty());
    peer_input(ia, a, Body{Body::InputMove{-1, 0}});
    std::vector<SessionCommand> answers;
    co_await until([&] {
      for (auto& c : drain(a)) answers.push_back(std::move(c));
      return !bodies_of<Body::InputReturn>(answers).empty();
    }, "input.return");
    EXPECT_EQ(bodies_of<Body::InputReturn>(answers).size(), 1u);
    EXPECT_GT(input->generation->load(), generation) << "remote control ended";
    EXPECT_GE(with_injector([](auto& i) { return i.releases; }), 1);
    peer_input(ia, a, Body{Body::InputMove{-1, 0}});
    co_await until(replayed(5), "replayed");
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
    const std::string off(application::notices::kPeerRefusedInput);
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

// The notice answers a refused input.begin only. The target answers every
// message it refuses with input.pause and nothing it replays: when it has
// taken the first messages of a crossing (locked later, a replay that
// failed, its queue full, or input still on its way after it handed control
// back), fewer pauses come back than messages went out, and nothing is said.
TEST_F(ControllerActions, TheRefusalNoticeShowsOnlyWhenTheTargetRefusedTheBegin) {
  PeerSide a = make_peer("A", 29);
  struct Case {
    const char* what;
    bool returned;      // A handed control back before its pauses
    int pauses;         // of the three messages sent: input.begin, two moves
    bool notice;
  };
  const Case cases[] = {
      {"refused from input.begin on (sharing off there, or locked)", false, 3, true},
      {"locked, or its replay failed, after input.begin", false, 2, false},
      {"refused only the last move (its queue was full)", false, 1, false},
      {"pushed back while the last move was on its way", true, 1, false},
  };
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    for (const Case& c : cases) {
      // Each case its own run of refusals, with no notice showing.
      EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
      EXPECT_TRUE(co_await act(made<Action::Effects>(protocol::EffectsPreferences{})));
      CO_ASSERT_FALSE(state().notice.has_value());
      (void)drain(a);
      const auto generation = input->generation->load();
      for (const Body& body : {Body{Body::InputBegin{1, 0, 0}}, Body{Body::InputMove{3, 0}}, Body{Body::InputMove{3, 1}}})
        EXPECT_TRUE(input->input_queue.try_send(input::controller::OutboundInput{body, clock.now(), generation}));
      co_await settle();
      EXPECT_EQ(drain(a).size(), 3u) << c.what;
      if (c.returned) peer_input(ia, a, Body{Body::InputReturn{}});
      for (int i = 0; i < c.pauses; ++i) {
        peer_input(ia, a, Body{Body::InputPause{}});
        co_await settle();
        if (i + 1 < c.pauses) {
          EXPECT_FALSE(state().notice.has_value()) << c.what << ": " << i + 1 << " answers of 3";
        }
      }
      input->crossing_ended.send_if_modified([](std::uint64_t& v) { return ++v, true; });
      co_await settle();
      EXPECT_EQ(state().notice.has_value(), c.notice) << c.what;
    }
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
    const std::array answers{input::InjectStatus::NotExpected, input::InjectStatus::Failed,
                             input::InjectStatus::Refused};
    for (const auto answer : answers) {
      const int releases = with_injector([answer](auto& i) {
        i.answer = answer;
        return i.releases;
      });
      const auto notice = state().notice;
      peer_input(ia, a, Body{Body::InputKey{30, false, true}});
      std::size_t pauses = 0;
      co_await until([&] { return (pauses += bodies_of<Body::InputPause>(drain(a)).size()) > 0; }, "input.pause");
      co_await settle();
      pauses += bodies_of<Body::InputPause>(drain(a)).size();
      EXPECT_EQ(pauses, 1u) << static_cast<int>(answer);
      EXPECT_GT(with_injector([](auto& i) { return i.releases; }), releases) << static_cast<int>(answer);
      EXPECT_EQ(state().notice, notice) << "no error is shown";
    }
  });
}

// Replaying a controlling peer's input never holds up the loop: while the
// desktop has not answered the injection of a key, clipboard text from the
// same peer is written all the same; the keys still arrive, in order, once it
// answers, and are released at the stop.
TEST_F(ControllerActions, ASlowDesktopUnderTheReplayLeavesClipboardTextPrompt) {
  PeerSide a = make_peer("A", 29);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    EXPECT_TRUE(co_await act(made<Action::Input>(true, a.id, "right", "instant")));
    peer_input(ia, a, Body{Body::InputBegin{1, 0, 32768}});
    co_await until([&] { return with_injector([](auto& i) { return i.injected.size() == 1; }); }, "began");
    // Each round: a key pressed and released on A, then a copy on A, while
    // the desktop holds every injection call.
    for (int n = 1; n <= 5; ++n) {
      const auto written = clipboard.with_script([](auto& s) { return s.written.size(); });
      const auto injected = with_injector([](auto& i) { return i.injected.size(); });
      injector_gate.set_closed(true);
      peer_input(ia, a, Body{Body::InputKey{30, false, true}});
      peer_input(ia, a, Body{Body::InputKey{30, false, false}});
      session_event(ia, SessionEvent{SessionEvent::ClipboardText{a.id, sessions[ia].generation, uuid(100 + n),
                                                                 "text " + std::to_string(n)}});
      co_await until([&] { return clipboard.with_script([](auto& s) { return s.written.size(); }) > written; },
                     "text written while the desktop holds the key");
      EXPECT_EQ(with_injector([](auto& i) { return i.injected.size(); }), injected) << "the key was not applied yet";
      injector_gate.set_closed(false);
      co_await until([&] { return with_injector([](auto& i) { return i.injected.size(); }) == injected + 2; },
                     "the key applied once the desktop answers");
    }
    EXPECT_TRUE(bodies_of<Body::InputPause>(drain(a)).empty()) << "every key was applied";
  });
  // Every key went down and up in order behind the text, and nothing is held.
  ASSERT_EQ(injector.injected.size(), 11u);
  for (std::size_t i = 1; i < injector.injected.size(); ++i)
    EXPECT_EQ(injector.injected[i].get_if<Body::InputKey>()->down, i % 2 == 1) << i;
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_GE(injector.releases, 1);
}

}  // namespace
}  // namespace wf_test
