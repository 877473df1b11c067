// The effects thread's logic over the fake desktop, on a manual clock: what
// plays, where, for how long, and what stops it.
#include "crossing_fx/fx_window.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "crossing_fx/engine.hpp"
#include "crossing_fx/render.hpp"
#include "platform/fake/overlay.hpp"
#include "runtime/log.hpp"

namespace crossing_fx::windows {
namespace {

using namespace std::chrono_literals;
using protocol::ScreenSide;

// The fixture writes this token into shared state, so plays pass the token check.
constexpr std::uint64_t TOKEN = 0xfeed;
// The primary monitor; the fixture adds a 1280 by 1024 monitor at scale 2 to its right.
const platform::MonitorArea MAIN{0, 0, 1920, 1080, 1.0f};

// Drives FxWindow on the test thread, with a clock that reads the now field. Time moves only when
// a test advances it, and the tests call on_wake, on_timer and the other handlers themselves.
struct Fixture : ::testing::Test {
  FxTime now{std::chrono::seconds(1000)};
  // The clock lambda reads now through this, so a command is stamped with whatever now holds at
  // the post.
  std::shared_ptr<CrossingFxShared> shared = std::make_shared<CrossingFxShared>([this] { return now; });
  CrossingFxHandle handle{shared, std::nullopt};
  platform::fake::FakeOverlay overlay;
  platform::fake::FakeSystemState system;
  // Declared after shared, overlay and system, so all three exist when it is constructed.
  FxWindow window{shared, overlay, system};

  Fixture() {
    overlay.monitors = {MAIN, {1920, 0, 1280, 1024, 2.0f}};
    shared->peer_token = TOKEN;
    window.start();
  }

  // Posts a Play made `age` ago and lets the effects thread take it.
  void play(bool arriving, ScreenSide side, std::int32_t x, std::int32_t y, std::chrono::milliseconds age = 0ms,
            std::optional<std::uint64_t> seed = std::nullopt) {
    // Stepping the clock back for the post and forward again makes the command age milliseconds
    // old when on_wake takes it.
    now -= age;
    handle.play_crossing_effect(arriving, side, x, y, seed);
    now += age;
    window.on_wake();
  }

  // An animation exists only while an effect runs.
  bool playing() const { return window.animation().has_value(); }
  void tick(std::chrono::milliseconds step) {
    now += step;
    window.on_timer();
  }
};

// A play 181 ms old is dropped with nothing presented, while 180 ms still plays. The 180 ms play's
// first frame is drawn 180 ms into the effect, so it already has lit pixels, and the timer runs at
// 17 ms.
TEST_F(Fixture, CommandsOlderThan180msAreDropped) {
  play(true, ScreenSide::Left, 0, 500, 181ms);
  EXPECT_FALSE(playing());
  EXPECT_TRUE(overlay.presents.empty());

  play(true, ScreenSide::Left, 0, 500, 180ms);
  ASSERT_TRUE(playing());
  ASSERT_EQ(overlay.presents.size(), 1u);
  EXPECT_GT(overlay.presents[0].non_zero, 0u) << "the first frame is already 180 ms along";
  EXPECT_EQ(overlay.timer_period, 17u);
}

// A departing portal posted 170 ms ago is past its length at its first frame, so nothing is shown
// and no timer starts.
TEST_F(Fixture, DepartingPortalTakenAfterItsLengthEndsAtItsFirstFrame) {
  play(false, ScreenSide::Left, 0, 500, 170ms);
  EXPECT_FALSE(playing());
  EXPECT_TRUE(overlay.presents.empty());
  EXPECT_EQ(overlay.timer_period, 0u);
}

// Seed 77 arriving on the left plays and ends within 400 ms. At 8000 ms after it was first seen
// the same play is dropped, while the departing play with that seed is a separate key and plays.
// Another 8001 ms on, the arriving play is accepted again.
TEST_F(Fixture, TheSamePlayWithinEightSecondsPlaysOnce) {
  play(true, ScreenSide::Left, 0, 500, 0ms, 77);
  ASSERT_TRUE(playing());
  tick(400ms);
  ASSERT_FALSE(playing()) << "ran its 300 ms";
  const std::size_t presents = overlay.presents.size();

  now += 7600ms;  // 8 s after the first was seen: still inside the window
  play(true, ScreenSide::Left, 0, 500, 0ms, 77);
  EXPECT_FALSE(playing());
  play(false, ScreenSide::Left, 0, 500, 0ms, 77);  // another direction is another key
  EXPECT_TRUE(playing());
  // One timer frame plus the departing play's first frame make two presents.
  window.on_timer();
  now += 1ms;
  EXPECT_EQ(overlay.presents.size(), presents + 2);
  tick(400ms);

  now += 8000ms;
  play(true, ScreenSide::Left, 0, 500, 0ms, 77);
  EXPECT_TRUE(playing()) << "past 8 s it plays again";
}

// The mailbox holds one command, so the second post replaces the first; the next on_wake finds it
// empty and presents nothing.
TEST_F(Fixture, TwoPostsBeforeTheWakeShowOnlyTheSecond) {
  handle.play_crossing_effect(true, ScreenSide::Left, 0, 300, std::nullopt);
  handle.play_crossing_effect(true, ScreenSide::Left, 0, 700, std::nullopt);
  window.on_wake();
  ASSERT_TRUE(playing());
  EXPECT_EQ(std::get<PlayCommand>(window.animation()->command).y, 700);
  window.on_wake();
  EXPECT_EQ(overlay.presents.size(), 1u);
}

// On the 1920 by 1080 monitor a departing play needs the point within 8 pixels of the named edge.
// That means x ≤ 8 or x ≥ 1911 (1919 − 8), and y ≤ 8 or y ≥ 1071 (1079 − 8).
TEST_F(Fixture, DepartingPlaysWithinEightPixelsOfItsEdge) {
  struct Case {
    ScreenSide side;
    std::int32_t x, y;
    bool plays;
  };
  const Case cases[] = {
      {ScreenSide::Left, 8, 500, true},      {ScreenSide::Left, 9, 500, false},
      {ScreenSide::Right, 1911, 500, true},  {ScreenSide::Right, 1910, 500, false},
      {ScreenSide::Above, 900, 8, true},     {ScreenSide::Above, 900, 9, false},
      {ScreenSide::Below, 900, 1071, true},  {ScreenSide::Below, 900, 1070, false},
      {ScreenSide::Right, 0, 500, false},  // near the left edge, not the named one
  };
  for (const auto& c : cases) {
    // A centred play is started first, so each refused case also checks that it halts the running
    // one.
    play(true, ScreenSide::Left, 960, 540);  // something running, which a rejected command halts
    ASSERT_TRUE(playing());
    play(false, c.side, c.x, c.y);
    EXPECT_EQ(playing(), c.plays) << static_cast<int>(c.side) << " " << c.x << "," << c.y;
    // Moving 9 s on keeps the next case out of the 8 s repeat window.
    now += 9s;
  }
}

// A play is a square of half-side ceil(120 × scale) around its point. At (960, 540) that gives
// 840, 420, 240 wide; on the 2× monitor it gives 600 − 240 = 360 in and 480 wide. At (3, 2) it is
// clipped to 3 + 120 by 2 + 120.
TEST_F(Fixture, PlayRectangleFollowsTheMonitorScaleAndIsClippedAtCorners) {
  play(true, ScreenSide::Left, 960, 540);
  ASSERT_TRUE(playing());
  EXPECT_EQ(window.animation()->rect, (platform::OverlayRect{840, 420, 240, 240}));

  play(true, ScreenSide::Left, 1920 + 600, 500);  // the 2× monitor
  ASSERT_TRUE(playing());
  EXPECT_EQ(window.animation()->rect, (platform::OverlayRect{1920 + 360, 260, 480, 480}));
  EXPECT_EQ(window.animation()->scale, 2.0f);

  play(true, ScreenSide::Above, 3, 2);
  ASSERT_TRUE(playing());
  EXPECT_EQ(window.animation()->rect, (platform::OverlayRect{0, 0, 123, 122}));
  tick(60ms);
  const platform::fake::FakePresent& frame = overlay.presents.back();
  EXPECT_EQ(frame.rect, (platform::OverlayRect{0, 0, 123, 122}));
  // The effect stays centred on the crossing point inside the smaller surface.
  std::vector<std::uint32_t> expected(123 * 122);
  // The expected pixels come straight from render_effect with the play's own sequence at 60 ms,
  // and the frame must match them exactly.
  const auto seq = std::get<PlayCommand>(window.animation()->command).seq;
  render::render_effect({seq, 1, 2, 1, true}, 123, 122, 3.0f, 2.0f, 1.0f, 60ms, expected);
  EXPECT_GT(frame.non_zero, 100u);
  EXPECT_EQ(frame.pixels, expected);
}

// The monitor scale must lie in 0.5 to 8 inclusive, and NaN is refused.
TEST_F(Fixture, MonitorScaleLimits) {
  const struct {
    float scale;
    bool plays;
  } cases[] = {{0.49f, false}, {0.5f, true}, {8.0f, true}, {8.01f, false}, {NAN, false}};
  for (const auto& c : cases) {
    overlay.monitors = {{0, 0, 4000, 3000, c.scale}};
    play(true, ScreenSide::Left, 2000, 1500);
    EXPECT_EQ(playing(), c.plays) << c.scale;
    if (c.plays) {
      // For example, scale 0.5 gives half 60, and scale 8 gives half 960.
      const auto half = static_cast<std::int32_t>(std::ceil(120.0f * c.scale));
      EXPECT_EQ(window.animation()->rect, (platform::OverlayRect{2000 - half, 1500 - half, 2 * half, 2 * half}));
    }
  }
  // x of −5 lies on no monitor, so the play is refused.
  play(true, ScreenSide::Left, -5, 500);  // off every monitor
  EXPECT_FALSE(playing());
}

TEST_F(Fixture, PreviewLimitsAndPlacement) {
  const struct {
    PreviewRegion region;
    bool plays;
  } cases[] = {
      {{100, 100, 80, 60, 0.5f}, true},      {{100, 100, 79, 60, 1.0f}, false},
      {{100, 100, 2400, 1200, 1.0f}, true},  {{100, 100, 400, 1201, 1.0f}, false},
      {{100, 100, 400, 200, 4.5f}, false},   {{-1000, 100, 400, 200, 1.0f}, false},  // centre off every monitor
  };
  // Posted as they come, past the handle's own checks: the effects thread
  // repeats them.
  for (const auto& c : cases) {
    // Bumping preview_generation makes each command the current preview.
    PreviewCommand preview{now, ++shared->preview_generation, 1, c.region.x, c.region.y, c.region.width,
                           c.region.height, c.region.scale};
    ASSERT_TRUE(post_fx_command(*shared, preview));
    window.on_wake();
    EXPECT_EQ(playing(), c.plays) << c.region.width << "x" << c.region.height << " " << c.region.scale;
  }
  // Clipped to the monitor that holds the centre.
  ASSERT_TRUE(handle.start_preview({1700, 900, 400, 300, 1.0f}));
  window.on_wake();
  ASSERT_TRUE(playing());
  EXPECT_EQ(window.animation()->rect, (platform::OverlayRect{1700, 900, 220, 180}));
  EXPECT_EQ(window.animation()->duration, 420ms);
}

// Columns from 240 on stay dark through 119 ms, are lit by 200 ms, and the preview ends at 420 ms.
TEST_F(Fixture, PreviewShowsTheArrivingLayerFrom120ms) {
  ASSERT_TRUE(handle.start_preview({100, 100, 400, 200, 1.0f}));
  window.on_wake();
  ASSERT_TRUE(playing());
  const auto right_half_lit = [&] {
    const platform::fake::FakePresent& p = overlay.presents.back();
    std::size_t lit = 0;
    for (std::int32_t y = 0; y < p.rect.height; ++y)
      for (std::int32_t x = 240; x < p.rect.width; ++x) lit += p.pixels[static_cast<std::size_t>(y) * 400 + x] != 0;
    return lit;
  };
  // Times are set absolutely from this start rather than added, so each check lands at its exact
  // age.
  const FxTime at = now;
  for (auto when : {34ms, 68ms, 102ms, 119ms}) {
    now = at + when;
    window.on_timer();
    EXPECT_EQ(right_half_lit(), 0u) << when.count();
  }
  now = at + 200ms;
  window.on_timer();
  ASSERT_TRUE(playing());
  EXPECT_GT(right_half_lit(), 0u);
  now = at + 420ms;  // 120 ms + the arriving portal's 300 ms
  window.on_timer();
  EXPECT_FALSE(playing());
}

// cancel_preview stops a preview but leaves a play, and a new peer token stops a play but leaves a
// preview.
TEST_F(Fixture, CancellingThePreviewLeavesAPlayRunningAndANewTokenTheReverse) {
  ASSERT_TRUE(handle.start_preview({100, 100, 400, 200, 1.0f}));
  window.on_wake();
  handle.cancel_preview();
  window.on_wake();
  EXPECT_FALSE(playing());

  play(true, ScreenSide::Left, 0, 500);
  handle.cancel_preview();
  window.on_wake();
  // The play outlives the generation bump at its next frame.
  tick(17ms);
  EXPECT_TRUE(playing());

  ASSERT_TRUE(handle.start_preview({100, 100, 400, 200, 1.0f}));
  window.on_wake();
  handle.set_peer_token(TOKEN + 1);
  tick(17ms);
  EXPECT_TRUE(playing()) << "a preview does not depend on the peer token";

  play(true, ScreenSide::Left, 0, 500);
  handle.set_peer_token(TOKEN + 2);
  tick(17ms);
  EXPECT_FALSE(playing());
}

// A new settings word bumps the revision, and the animation checks it at its next tick, then stops
// and hides the overlay.
TEST_F(Fixture, ASettingsChangeStopsTheAnimationAtItsNextFrame) {
  play(true, ScreenSide::Left, 0, 500);
  ASSERT_TRUE(playing());
  handle.set_effect_settings(0x0202);
  tick(17ms);
  EXPECT_FALSE(playing());
  EXPECT_FALSE(overlay.shown);

  // Storing the same word again changes nothing.
  play(true, ScreenSide::Left, 0, 500);
  // The same word leaves the revision as it was, so the fresh play keeps running.
  const auto revision = shared->effect_revision.load();
  handle.set_effect_settings(0x0202);
  EXPECT_EQ(shared->effect_revision.load(), revision);
  tick(17ms);
  EXPECT_TRUE(playing());
}

// Locking hides the overlay, frees its pixels and stops the timer. A play posted while locked is
// taken and dropped. Suspend and resume likewise stop the current effect but let a later play run.
TEST_F(Fixture, LockHidesAndReleasesAndDropsCommandsUntilUnlock) {
  play(true, ScreenSide::Left, 0, 500);
  ASSERT_TRUE(overlay.shown);
  window.on_session(platform::SessionChange::Locked);
  EXPECT_FALSE(playing());
  EXPECT_FALSE(overlay.shown);
  EXPECT_TRUE(overlay.pixels.empty()) << "the surface is freed";
  EXPECT_EQ(overlay.timer_period, 0u);

  play(true, ScreenSide::Left, 0, 600);
  EXPECT_FALSE(playing());
  window.on_session(platform::SessionChange::Unlocked);
  // The locked-time command was already taken and dropped, so this wake finds nothing.
  window.on_wake();
  EXPECT_FALSE(playing()) << "the command posted while locked was discarded";
  play(true, ScreenSide::Left, 0, 700);
  EXPECT_TRUE(playing());

  window.on_session(platform::SessionChange::Suspending);
  EXPECT_FALSE(playing());
  window.on_session(platform::SessionChange::Resumed);
  play(true, ScreenSide::Left, 0, 800);
  EXPECT_TRUE(playing());
}

// A power change (the power profile among them) looks at the gates again and
// stops a running effect only when a gate closes.
TEST_F(Fixture, APowerChangeStopsAnEffectOnlyWhenItClosesAGate) {
  play(true, ScreenSide::Left, 0, 500);
  ASSERT_TRUE(playing());
  window.on_power_changed();
  tick(17ms);
  EXPECT_TRUE(playing()) << "a change that keeps every gate open";
  EXPECT_TRUE(overlay.shown);
  // Turning power saver on closes a gate: the effect stops and allowed clears, until gates clear
  // and the next change reopens.
  system.gates.power_saver = true;
  window.on_power_changed();
  EXPECT_FALSE(playing());
  EXPECT_FALSE(shared->allowed.load());
  system.gates = {};
  window.on_power_changed();
  EXPECT_TRUE(shared->allowed.load());
}

// Each row pairs gate flags with a compositor state that the test expects to pause effects. In
// every row the play stops, allowed clears, previews answer EFFECTS_PAUSED and plays are dropped,
// until on_display_changed with clear gates and a compositor reopens them.
TEST_F(Fixture, DesktopSettingsAndTheCompositorGateEffects) {
  struct Case {
    platform::AnimationGates gates;
    bool compositor;
  };
  const Case cases[] = {
      {{false, false, false}, true},
      {{true, true, false}, true},
      {{true, false, true}, true},
      {{true, false, false}, false},
  };
  for (const auto& c : cases) {
    play(true, ScreenSide::Left, 0, 500);
    ASSERT_TRUE(playing());
    system.gates = c.gates;
    overlay.compositor = c.compositor;
    window.on_settings_changed();
    EXPECT_FALSE(playing());
    EXPECT_FALSE(shared->allowed.load());
    EXPECT_EQ(user_error_text(handle.start_preview({100, 100, 400, 200, 1.0f}).error()), EFFECTS_PAUSED);
    play(true, ScreenSide::Left, 0, 600);
    EXPECT_FALSE(playing());

    system.gates = {};
    overlay.compositor = true;
    window.on_display_changed();
    EXPECT_TRUE(shared->allowed.load());
    // Keeps the next row's play out of the 8 s repeat window.
    now += 9s;
  }
}

// A present that takes 13 ms drops the timer to 33 ms and the intensity to 0 for the rest of that
// effect. The next play starts again at 17 ms and intensity 1, and exactly 12 ms does not count as
// slow.
TEST_F(Fixture, ASlowFrameSwitchesTo33msAndSubtle) {
  play(true, ScreenSide::Left, 0, 500);
  ASSERT_EQ(window.animation()->intensity, 1);
  overlay.on_present = [this] { now += 13ms; };
  tick(17ms);
  EXPECT_EQ(overlay.timer_period, 33u);
  EXPECT_EQ(window.animation()->intensity, 0);
  overlay.on_present = {};
  tick(33ms);
  EXPECT_EQ(overlay.timer_period, 33u) << "a fast frame does not return to 17 ms";
  // 300 ms ends the slowed play before the next one starts.
  tick(300ms);
  play(true, ScreenSide::Left, 0, 600);
  EXPECT_EQ(overlay.timer_period, 17u);
  EXPECT_EQ(window.animation()->intensity, 1);

  overlay.on_present = [this] { now += 12ms; };  // exactly 12 ms is not slow
  tick(17ms);
  EXPECT_EQ(overlay.timer_period, 17u);
}

// A failed present stops the effect, disables the renderer and logs it. From then on every post is
// refused and previews answer EFFECTS_UNAVAILABLE, even with the overlay working again.
TEST_F(Fixture, OverlayFailuresDisableTheRendererForGood) {
  logging::CaptureSink log;
  overlay.fail_present = true;
  play(true, ScreenSide::Left, 0, 500);
  EXPECT_FALSE(playing());
  EXPECT_TRUE(shared->disabled.load());
  EXPECT_TRUE(log.contains("gromwellcap_sorn::crossing_fx::windows: Crossing renderer disabled; core sharing is unchanged"))
      << ::testing::PrintToString(log.lines());
  overlay.fail_present = false;
  handle.play_crossing_effect(true, ScreenSide::Left, 0, 500, std::nullopt);
  EXPECT_FALSE(shared->command.has_value()) << "every post is refused";
  EXPECT_EQ(user_error_text(handle.start_preview({100, 100, 400, 200, 1.0f}).error()), EFFECTS_UNAVAILABLE);
}

// Two 240 by 240 plays share one surface.
TEST_F(Fixture, SurfaceIsReusedWhileItsSizeStays) {
  play(true, ScreenSide::Left, 600, 500);
  play(true, ScreenSide::Left, 700, 500);
  EXPECT_EQ(overlay.surfaces_made, 1u);
  // At x 0 the square is clipped to 120 wide, so a second surface is made. A failing surface then
  // disables the renderer.
  play(true, ScreenSide::Left, 0, 500);  // clipped: another size
  EXPECT_EQ(overlay.surfaces_made, 2u);
  overlay.fail_surface = true;
  play(true, ScreenSide::Left, 900, 500);
  EXPECT_TRUE(shared->disabled.load());
}

}  // namespace
}  // namespace crossing_fx::windows
