/*
 * Tests how the tray maps UiState onto a FakeTrayView that records each call as text, and how menu
 * ids are routed. Tray tracks the phase, sharing state and language so that it touches the view
 * only for values that changed. handle_tray_menu_event turns a menu id into window steps on
 * FakeWindows, an exit, or a Sync action sent to the controller. MenuRig plays the controller and
 * runs spawned tasks and queued main-thread work only when the test says so.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../runtime/support.hpp"
#include "handle_rig.hpp"
#include "shell/fake_windows.hpp"
#include "tray/fake_tray_view.hpp"
#include "tray/tray.hpp"

namespace {

using shell::FakeWindows;
using shell_test::HandleRig;
using Calls = std::vector<std::string>;
using tray::FakeTrayView;

// Byte sequence placed between the words of the sharing label and the tooltip.
const std::string kDash = "\xE2\x80\x94";

// Starts from the initial UI state and changes only phase and enabled.
protocol::UiState state_with(const std::string& phase, bool enabled) {
  auto s = application::initial_ui_state("en-US");
  s.phase = phase;
  s.enabled = enabled;
  return s;
}

TEST(TrayUpdate, ChoosesTextsAndStateByPhaseAndSharing) {
  struct Case {
    const char* phase;
    bool enabled;
    std::string sharing;
    std::string tooltip;
    bool sharing_enabled;
  };
  // Only the "ready" phase enables the sharing item; while starting or in error, the label reads
  // paused and the tooltip says unavailable, whatever enabled is.
  const Case cases[] = {
      {"starting", true, "Sharing is paused " + kDash + " resume", "Wickerfrond " + kDash + " sharing unavailable", false},
      {"error", false, "Sharing is paused " + kDash + " resume", "Wickerfrond " + kDash + " sharing unavailable", false},
      {"ready", true, "Sharing is on " + kDash + " pause", "Wickerfrond " + kDash + " clipboard sharing on", true},
      {"ready", false, "Sharing is paused " + kDash + " resume", "Wickerfrond " + kDash + " sharing paused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.enabled ? " on" : " off"));
    auto view = std::make_unique<FakeTrayView>();
    // The call log is reached through a pointer taken before the view moves into the Tray.
    auto* calls = &view->calls;
    tray::Tray t(std::move(view));
    t.update(state_with(c.phase, c.enabled));
    // The first update sets all four fixed labels, then the sharing label, its enabled flag and
    // the tooltip, in that order.
    EXPECT_EQ(*calls, (Calls{"label sorn-open Open Wickerfrond", "label sorn-settings Settings", "label sorn-help Help",
                             "label sorn-exit Exit Wickerfrond", "label sorn-sharing " + c.sharing,
                             std::string("enabled sorn-sharing ") + (c.sharing_enabled ? "yes" : "no"),
                             "tooltip " + c.tooltip}));
  }
}

TEST(TrayUpdate, TouchesNothingWhenUnchangedAndRelabelsFixedItemsOnlyOnALanguageChange) {
  auto view = std::make_unique<FakeTrayView>();
  auto* calls = &view->calls;
  tray::Tray t(std::move(view));
  auto s = state_with("ready", false);
  t.update(s);
  calls->clear();
  s.revision = 5;
  // Fields the tray does not show leave its remembered values equal, so the view gets no calls.
  s.sent = 3;  // other fields change: the tray's four values do not
  t.update(s);
  EXPECT_TRUE(calls->empty());
  s.enabled = true;
  t.update(s);
  // Enabling changes only the sharing label, its enabled flag and the tooltip; the language is
  // unchanged, so the fixed items are not relabelled.
  EXPECT_EQ(*calls, (Calls{"label sorn-sharing Sharing is on " + kDash + " pause", "enabled sorn-sharing yes",
                           "tooltip Wickerfrond " + kDash + " clipboard sharing on"}));
}

TEST(TrayInitialMenu, StartsWithSharingDisabledAndTheStartingTooltip) {
  const auto items = tray::initial_items("en-US");
  // Five items, with the sharing item at index 1.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].id, tray::ITEM_SHARING);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[1].text, "Sharing is paused " + kDash + " resume");
  EXPECT_EQ(tray::initial_tooltip("en-US"), "Wickerfrond " + kDash + " starting");
}

struct MenuRig {
  boost::asio::io_context io;
  HandleRig rig;
  FakeWindows windows;
  // The handle and context use the members above them, so the declaration order here is also the
  // order they must be initialised in.
  application::Handle handle = rig.handle();
  std::vector<std::function<void()>> main_queue;
  tray::MenuContext context{windows, handle,
                            [this](runtime::Task<void> task) {
                              // Spawned tasks run only when the io_context is driven, which
                              // happens in test::settle.
                              boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
                            },
                            [this](std::function<void()> fn) { main_queue.push_back(std::move(fn)); }};

  // Plays the controller: answers the next queued action with `reply`.
  std::optional<protocol::Action> answer(std::uint8_t reply) {
    // Settling first lets the spawned task queue its action; an empty try_recv means nothing was
    // sent.
    test::settle(io);
    auto request = rig.actions.second.try_recv();
    if (!request) return std::nullopt;
    request->reply.send(reply);
    // Settling again lets the task handle the reply, which may queue work on main_queue.
    test::settle(io);
    return request->action;
  }
};

TEST(TrayMenu, ItemsOpenThePanelsExitAndShowTheWindow) {
  struct Case {
    std::string_view id;
    Calls calls;
  };
  // Ids are matched exactly, so an upper-case id or an unknown one does nothing; settings and help
  // also emit the panel event to the main window.
  const Case cases[] = {
      {tray::ITEM_OPEN, {"show main", "unminimize main", "focus main"}},
      {tray::ITEM_SETTINGS, {"show main", "unminimize main", "focus main", "emit main wicker-panel"}},
      {tray::ITEM_HELP, {"show main", "unminimize main", "focus main", "emit main wicker-panel"}},
      {tray::ITEM_EXIT, {"exit 0"}},
      {"SORN-OPEN", {}},
      {"sorn-tray", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    MenuRig m;
    // The main window starts hidden.
    m.windows.shown["main"] = false;
    tray::handle_tray_menu_event(m.context, c.id);
    EXPECT_EQ(m.windows.calls, c.calls);
    if (c.id == tray::ITEM_SETTINGS) {
      EXPECT_EQ(m.windows.payloads, Calls{"\"settings\""});
    }
    if (c.id == tray::ITEM_HELP) {
      EXPECT_EQ(m.windows.payloads, Calls{"\"help\""});
    }
  }
}

TEST(TrayMenu, ShowingTheMainWindowGoesOnWhenAStepFails) {
  MenuRig m;
  m.windows.failing = {"show main", "unminimize main"};
  tray::handle_tray_menu_event(m.context, tray::ITEM_OPEN);
  // A failed step is logged as failed, and the remaining steps still run.
  EXPECT_EQ(m.windows.calls, (Calls{"show main (failed)", "unminimize main (failed)", "focus main"}));
}

TEST(TrayMenu, SharingItemSendsTheNegatedFlagOnlyWhenReadyAndShowsTheWindowOnARefusal) {
  {
    SCOPED_TRACE("starting: nothing is sent");
    MenuRig m;
    tray::handle_tray_menu_event(m.context, tray::ITEM_SHARING);
    // In the initial "starting" phase no action reaches the controller.
    EXPECT_FALSE(m.answer(status::kSuccess));
  }
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on: pause" : "off: resume");
    MenuRig m;
    m.rig.publish([&](protocol::UiState& s) {
      s.phase = "ready";
      s.enabled = enabled;
    });
    tray::handle_tray_menu_event(m.context, tray::ITEM_SHARING);
    auto sent = m.answer(status::kSuccess);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->is<protocol::Action::Sync>());
    // The Sync action carries the negation of the current enabled flag.
    EXPECT_EQ(sent->get_if<protocol::Action::Sync>()->enabled, !enabled);
    EXPECT_TRUE(m.main_queue.empty());
  }
  {
    SCOPED_TRACE("refused: the main window is shown");
    MenuRig m;
    m.rig.publish([](protocol::UiState& s) { s.phase = "ready"; });
    tray::handle_tray_menu_event(m.context, tray::ITEM_SHARING);
    // A State-kind refusal makes the handler queue a showing of the main window, which runs only
    // when the test invokes it.
    ASSERT_TRUE(m.answer(status::from_kind(UserErrorKind::State)));
    ASSERT_EQ(m.main_queue.size(), 1u);
    m.main_queue.front()();
    EXPECT_EQ(m.windows.calls, (Calls{"show main", "unminimize main", "focus main"}));
  }
}

}  // namespace
