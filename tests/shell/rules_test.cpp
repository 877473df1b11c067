/*
 * Tests the window shell's rules against fake windows and a handle rig in which the test plays the
 * controller. Closing the main window, exit requests and the shutdown coroutine are each checked,
 * then the notice's placement, the order in which a new state reaches the tray and the windows,
 * when pairing alerts are shown or withdrawn, how often the window may come forward, and the state
 * pump. Coroutines run on an io_context that test::settle drives until no handler is ready, so
 * each step's effects can be checked between publishes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../runtime/support.hpp"
#include "handle_rig.hpp"
#include "runtime/log.hpp"
#include "shell/fake_windows.hpp"
#include "shell/rules.hpp"

namespace {

using shell::CloseOutcome;
using shell::ExitDecision;
using shell::FakeWindows;
using shell_test::HandleRig;
using Calls = std::vector<std::string>;

TEST(CloseRule, DecidesByHandleKeepInTrayAndHideResult) {
  struct Case {
    const char* name;
    bool has_handle;
    bool keep_in_tray;
    bool hide_fails;
    CloseOutcome outcome;
    Calls calls;
    bool preview_cancelled;
  };
  const Case cases[] = {
      {"keep in tray hides", true, true, false, CloseOutcome::Hidden, {"hide main"}, true},
      {"keep in tray off exits", true, false, false, CloseOutcome::ExitRequested, {"exit 0"}, true},
      {"before setup hides", false, false, false, CloseOutcome::Hidden, {"hide main"}, false},
      {"hide fails: the close goes ahead", true, true, true, CloseOutcome::Proceeds, {"hide main (failed)"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandleRig rig;
    // The state is published before the handle is taken; publish also raises the revision.
    rig.publish([&](protocol::UiState& s) { s.settings.keep_in_tray = c.keep_in_tray; });
    const auto handle = rig.handle();
    FakeWindows windows;
    // A call named in failing is recorded with "(failed)" and reports failure to the rule.
    if (c.hide_fails) windows.failing.insert("hide main");
    // A change of preview_generation marks a cancelled preview, so it is read before the close.
    const auto before = rig.fx->preview_generation.load();
    // A null handle stands for the time before setup: the window hides and no preview is
    // cancelled.
    EXPECT_EQ(shell::on_main_close_requested(windows, c.has_handle ? &handle : nullptr), c.outcome);
    EXPECT_EQ(windows.calls, c.calls);
    EXPECT_EQ(rig.fx->preview_generation.load() != before, c.preview_cancelled);
  }
}

// The first request starts the shutdown and later ones are held; only once exiting is set does a
// request pass.
TEST(ExitRule, HoldsEveryRequestUntilTheControllerHasStoppedAndStartsOneShutdown) {
  shell::ExitFlags flags;
  EXPECT_EQ(shell::on_exit_requested(flags), ExitDecision::StartShutdown);
  EXPECT_EQ(shell::on_exit_requested(flags), ExitDecision::Hold);
  EXPECT_EQ(shell::on_exit_requested(flags), ExitDecision::Hold);
  flags.exiting = true;
  EXPECT_EQ(shell::on_exit_requested(flags), ExitDecision::LetThrough);
}

TEST(ExitRule, ShutdownCancelsWaitsForTheStoppedFlagLogsAndThenExits) {
  boost::asio::io_context io;
  HandleRig rig;
  auto flags = std::make_shared<shell::ExitFlags>();
  flags->shutdown_started = true;
  int exits = 0;
  logging::CaptureSink log;
  bool done = false;
  boost::asio::co_spawn(io, shell::watch_shutdown(rig.handle(), flags, [&] { ++exits; }),
                        [&](std::exception_ptr) { done = true; });
  // After settling the stop token is cancelled, yet the coroutine still waits, since the stopped
  // flag is false.
  test::settle(io);
  EXPECT_TRUE(rig.stop.is_cancelled());
  EXPECT_FALSE(done) << "the shutdown must wait for the controller";
  EXPECT_FALSE(flags->exiting);
  EXPECT_EQ(exits, 0);
  // Sending true releases the wait: exits runs exactly once and exiting is set.
  rig.stopped.first.send_replace(true);
  test::settle(io);
  EXPECT_TRUE(done);
  EXPECT_TRUE(flags->exiting);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(log.contains("INFO gromwellcap_sorn::shell: Wickerfrond stopped cleanly"));
}

TEST(ExitRule, ShutdownAfterAFailedStartEndsAtOnceAndAClosedFlagEndsTheWait) {
  for (bool already_stopped : {true, false}) {
    SCOPED_TRACE(already_stopped ? "flag already true" : "flag channel closed");
    boost::asio::io_context io;
    HandleRig rig;
    auto flags = std::make_shared<shell::ExitFlags>();
    int exits = 0;
    if (already_stopped) rig.stopped.first.send_replace(true);
    auto handle = rig.handle();
    if (!already_stopped) {
      // Moving the sender into a local that dies at the end of this block closes the stopped
      // channel, which must end the wait like a true flag.
      auto gone = std::move(rig.stopped.first);
    }
    // test::run drives the coroutine to its end; both cases must call exits once.
    test::run(io, shell::watch_shutdown(std::move(handle), flags, [&] { ++exits; }));
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(flags->exiting);
  }
}

TEST(NoticePlacement, SitsThreeHundredFiftyByOneNinetyInFromThePrimaryMonitorsCorner) {
  // Offsets from the bottom-right corner: 1920 − 350 = 1570 and 1080 − 190 = 890.
  EXPECT_EQ(shell::notice_position({0, 0, 1920, 1080}), (shell::Point{1570, 890}));
  // 1920 × 1080 physical at scale 1.5 is 1280 × 720 logical.
  EXPECT_EQ(shell::notice_position({0, 0, 1280, 720}), (shell::Point{930, 530}));
  // The origin counts: 1920 + 2560 − 350 = 4130 and −200 + 1440 − 190 = 1050.
  EXPECT_EQ(shell::notice_position({1920, -200, 2560, 1440}), (shell::Point{4130, 1050}));
}

TEST(ApplyState, NoticeFollowsNotificationsFileStatusAndMainVisibilityThenStateGoesToNoticeFirst) {
  struct Case {
    const char* name;
    bool notifications;
    bool file_status;
    std::optional<bool> main_shown;  // nothing: no main window
    bool visibility_query_fails;
    bool notice_shown;
  };
  const Case cases[] = {
      {"file status, main hidden", true, true, false, false, true},
      {"file status, main shown (or minimised)", true, true, true, false, false},
      {"file status, no main window", true, true, std::nullopt, false, true},
      {"file status, main's visibility unknown counts as shown", true, true, false, true, false},
      {"notifications off", false, true, false, false, false},
      {"no file status", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    // Erasing the entry models a shell without a main window.
    if (c.main_shown) {
      windows.shown["main"] = *c.main_shown;
    } else {
      windows.shown.erase("main");
    }
    if (c.visibility_query_fails) windows.failing.insert("visible main");
    protocol::UiState state = application::initial_ui_state("en-US");
    state.revision = 7;
    state.settings.notifications = c.notifications;
    if (c.file_status) state.file_status = "Receiving 2 files";
    std::vector<std::string> order;
    // The tray callback must run before any window call, and only once, with the state's revision.
    shell::apply_ui_state(windows, [&](const protocol::UiState& s) {
      order.push_back("tray " + std::to_string(s.revision));
      EXPECT_TRUE(windows.calls.empty()) << "the tray comes first";
    }, state);
    EXPECT_EQ(order, Calls{"tray 7"});
    EXPECT_EQ(windows.shown["paste-notice"], c.notice_shown);
    // The last two calls are the state emits, the notice's before the main window's; the main emit
    // is checked by prefix only.
    ASSERT_GE(windows.calls.size(), 3u);
    const Calls tail(windows.calls.end() - 2, windows.calls.end());
    EXPECT_EQ(tail[0], "emit paste-notice sorn-state");
    EXPECT_EQ(tail[1].rfind("emit main sorn-state", 0), 0u);
    std::string expected;
    protocol::serialize_ui_state(state, expected);
    // The first payload is the notice's emit, and it must carry the state serialized as is.
    EXPECT_EQ(windows.payloads.front(), expected);
  }
}

protocol::DeviceView pairing_device(std::string id, std::string generation, bool approved = false) {
  protocol::DeviceView d;
  d.id = std::move(id);
  d.name = "Desk " + d.id;
  d.state = protocol::DeviceState::Pairing;
  d.generation = std::move(generation);
  d.pairing_code = "042917";
  d.approved = approved;
  return d;
}

// next takes the state and whether the main window is visible, and returns the alerts to show and
// the generations whose notifications are withdrawn.
TEST(PairingAlerts, AnnounceEachWaitingPairingOnceWhileTheWindowIsHidden) {
  using Steps = shell::PairingAlerts::Steps;
  using Alert = shell::PairingAlerts::Alert;
  shell::PairingAlerts alerts;
  protocol::UiState state;
  state.settings.notifications = true;
  state.devices = {pairing_device("a", "g1")};
  EXPECT_EQ(alerts.next(state, false), (Steps{{Alert{"g1", "a", "Desk a", "042917"}}, {}}));
  // The same pairing again, in any later state: nothing more.
  ++state.revision;
  EXPECT_EQ(alerts.next(state, false), Steps{});
  EXPECT_EQ(alerts.next(state, true), Steps{});
  // Approved here: the notification goes; connected: nothing more.
  state.devices[0].approved = true;
  EXPECT_EQ(alerts.next(state, false), (Steps{{}, {"g1"}}));
  state.devices[0].state = protocol::DeviceState::Connected;
  state.devices[0].pairing_code.reset();
  EXPECT_EQ(alerts.next(state, false), Steps{});

  // The file notifications setting has no say: with it off, each pairing
  // is still a notification, once.
  state.settings.notifications = false;
  state.devices = {pairing_device("b", "g2"), pairing_device("c", "g3")};
  EXPECT_EQ(alerts.next(state, false),
            (Steps{{Alert{"g2", "b", "Desk b", "042917"}, Alert{"g3", "c", "Desk c", "042917"}}, {}}));
  EXPECT_EQ(alerts.next(state, false), Steps{});

  // A pairing met while the window is shown is seen there; one already
  // approved here, or one without a code, waits for nobody here. The two
  // pairings before have ended: their notifications go.
  state.settings.notifications = true;
  state.devices = {pairing_device("d", "g4"), pairing_device("e", "g5", true), pairing_device("f", "g6")};
  state.devices[2].pairing_code.reset();
  // d is met while the window is shown, e is approved and f has no code, so none is announced; g2
  // and g3 are gone, so both are withdrawn.
  EXPECT_EQ(alerts.next(state, true), (Steps{{}, {"g2", "g3"}}));
  // d has been met already, so it is not announced later even with the window hidden.
  EXPECT_EQ(alerts.next(state, false), Steps{});

  // A new attempt of the same device is a new pairing; one that ends takes
  // its notification with it.
  state.devices = {pairing_device("d", "g7")};
  EXPECT_EQ(alerts.next(state, false), (Steps{{Alert{"g7", "d", "Desk d", "042917"}}, {}}));
  state.devices[0].state = protocol::DeviceState::Offline;
  state.devices[0].generation.reset();
  // Losing its generation ends the pairing and withdraws g7.
  EXPECT_EQ(alerts.next(state, false), (Steps{{}, {"g7"}}));
}

// Where no notification service takes an alert, the window comes forward at
// most once a minute for each device, however often it asks.
TEST(PairingAlerts, TheWindowComesForwardAtMostOnceAMinutePerDevice) {
  shell::PairingAlerts alerts;
  const runtime::TimePoint t0{std::chrono::hours(5)};
  using std::chrono::seconds;
  struct Step {
    const char* device;
    seconds at;
    bool forward;
  };
  // Each device keeps its own minute, 60 s counting as passed: a at 0, 60 and 600 comes forward, a
  // at 59 and 119 does not; b at 2 and 62 does, b at 61 is only 59 s on.
  const Step steps[] = {
      {"a", seconds(0), true},   {"a", seconds(1), false}, {"b", seconds(2), true},
      {"a", seconds(59), false}, {"a", seconds(60), true}, {"b", seconds(61), false},
      {"b", seconds(62), true},  {"a", seconds(119), false}, {"a", seconds(600), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.device) + " at " + std::to_string(step.at.count()) + " s");
    EXPECT_EQ(alerts.bring_forward(step.device, t0 + step.at), step.forward);
  }
}

// By default the fake shows main; a failed visibility query counts as visible, and only a hidden
// or missing main counts as hidden.
TEST(PairingAlerts, MainCountsAsHiddenOnlyWhenItIsGoneOrHidden) {
  FakeWindows windows;
  EXPECT_TRUE(shell::main_window_visible(windows));
  windows.failing.insert("visible main");
  EXPECT_TRUE(shell::main_window_visible(windows));
  windows.failing.clear();
  windows.shown["main"] = false;
  EXPECT_FALSE(shell::main_window_visible(windows));
  windows.shown.erase("main");
  EXPECT_FALSE(shell::main_window_visible(windows));
}

// The state current when the pump starts, revision 1, is not applied; the two later publishes,
// revisions 2 and 3, are applied in order.
TEST(Pump, SendsEveryChangeAfterTheStartAndEndsWhenStopped) {
  boost::asio::io_context io;
  HandleRig rig;
  rig.publish([](protocol::UiState& s) { s.phase = "ready"; });  // current at the start: not sent
  std::vector<std::uint64_t> applied;
  bool done = false;
  boost::asio::co_spawn(io,
                        shell::pump_ui_state(rig.handle().ui_state, rig.stop, runtime::os_random(),
                                             [&](protocol::UiState s) { applied.push_back(s.revision); }),
                        [&](std::exception_ptr) { done = true; });
  test::settle(io);
  EXPECT_TRUE(applied.empty());
  rig.publish([](protocol::UiState& s) { s.enabled = true; });
  test::settle(io);
  rig.publish([](protocol::UiState& s) { s.enabled = false; });
  test::settle(io);
  EXPECT_EQ(applied, (std::vector<std::uint64_t>{2, 3}));
  // Cancelling the stop token ends the pump coroutine.
  rig.stop.cancel();
  test::settle(io);
  EXPECT_TRUE(done);
}

}  // namespace
