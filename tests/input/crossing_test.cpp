/*
 * Checks the pure crossing rules: when a pointer sample crosses a screen edge, with one table of
 * timed samples per feel, and where the entry point lands on the far screen. It also checks how a
 * detector is re-armed after a crossing, how it ignores pushes while the target is not ready, the
 * scaling between pixels and wire units, and the two-way key table between evdev codes and scan
 * keys. Each case builds a fresh detector, so no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "input/crossing.hpp"
#include "input/keymap.hpp"

namespace {

using namespace std::chrono_literals;
using input::CrossingDetector;
using protocol::CrossingFeel;
using protocol::ScreenSide;

// Every case uses a 1920x1080 screen, so the right and bottom edge pixels are 1919 and 1079. The
// target is ready from the start, so only the side, the feel and the samples decide whether a
// crossing happens.
CrossingDetector detector(ScreenSide side, CrossingFeel feel = CrossingFeel::Instant) {
  CrossingDetector d;
  d.side = side;
  d.feel = feel;
  d.screen_width = 1920;
  d.screen_height = 1080;
  d.target_ready = true;
  return d;
}

// One pointer sample: the position, the motion since the previous sample, the time on the test's
// clock, and whether this sample alone should make detect_crossing return an entry point.
struct Sample {
  int x, y, dx, dy;
  std::chrono::milliseconds at;
  bool crosses;
};

struct Case {
  const char* name;
  ScreenSide side;
  CrossingFeel feel;
  std::vector<Sample> samples;
};

// The zone is four pixels deep: x=1915 is 1919-1915=4 from the right edge and crosses, while 1914
// is 5 away and does not. Balanced needs a push summing to at least 4 that has lasted 45 ms (10 at
// 0 ms then 1 at 45 ms crosses). Deliberate needs a sum of 8 and 100 ms, and motion along the edge
// adds nothing (3+4 stays at 7). A sample outside the zone restarts the clock: from 60 ms the
// cross comes at 105 ms, not 104.
TEST(CrossingDetection, SamplesCrossAsTheFeelRequires) {
  const std::vector<Case> cases = {
      {"instant: one pixel toward the edge inside the zone", ScreenSide::Right, CrossingFeel::Instant,
       {{1915, 500, 1, 0, 0ms, true}}},
      {"instant: distance 5 is outside the zone", ScreenSide::Right, CrossingFeel::Instant,
       {{1914, 500, 50, 0, 0ms, false}, {1915, 500, 1, 0, 0ms, true}}},
      {"instant: motion along or away from the edge does not push", ScreenSide::Left, CrossingFeel::Instant,
       {{0, 500, 0, 9, 0ms, false}, {2, 500, 3, 0, 0ms, false}, {2, 500, -1, 0, 0ms, true}}},
      {"a cursor beyond the edge on another monitor is in the zone", ScreenSide::Above, CrossingFeel::Instant,
       {{300, -40, 0, -2, 0ms, true}}},
      {"below", ScreenSide::Below, CrossingFeel::Instant, {{700, 1079, 0, 1, 0ms, true}}},
      {"balanced: a big first push waits for time", ScreenSide::Right, CrossingFeel::Balanced,
       {{1919, 500, 10, 0, 0ms, false}, {1919, 500, 1, 0, 44ms, false}, {1919, 500, 1, 0, 45ms, true}}},
      {"balanced: the sum must reach 4", ScreenSide::Right, CrossingFeel::Balanced,
       {{1919, 500, 1, 0, 0ms, false}, {1919, 500, 1, 0, 60ms, false}, {1919, 500, 1, 0, 70ms, false},
        {1919, 500, 1, 0, 80ms, true}}},
      {"deliberate: 7 never crosses", ScreenSide::Right, CrossingFeel::Deliberate,
       {{1919, 500, 3, 0, 0ms, false}, {1919, 500, 4, 0, 500ms, false}, {1919, 500, 0, 5, 900ms, false},
        {1919, 500, 7, 0, 2000ms, false}}},
      {"deliberate: 8 crosses once 100 ms have passed", ScreenSide::Right, CrossingFeel::Deliberate,
       {{1919, 500, 4, 0, 0ms, false}, {1919, 500, 4, 0, 99ms, false}, {1919, 500, 1, 0, 100ms, true}}},
      {"a sample outside the zone restarts the push", ScreenSide::Right, CrossingFeel::Balanced,
       {{1919, 500, 4, 0, 0ms, false}, {1900, 500, 4, 0, 50ms, false}, {1919, 500, 4, 0, 60ms, false},
        {1919, 500, 1, 0, 104ms, false}, {1919, 500, 1, 0, 105ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same detector carries through all samples of a case, so the push state builds up from
    // one sample to the next.
    CrossingDetector d = detector(c.side, c.feel);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(input::detect_crossing(d, s.x, s.y, s.dx, s.dy, s.at).has_value(), s.crosses);
    }
  }
}

// The entry lands one pixel in from the border the pointer comes in across, and the other
// coordinate is clamped into the screen. Leaving on the right gives x=1. Leaving on the left gives
// x=1918 (1920-2), and y=1200 is clamped to 1079. Leaving above gives y=1078, and x=-30 is clamped
// to 0.
TEST(CrossingDetection, EntryPointsAreClampedAndPutOnTheEnteringBorder) {
  const struct {
    ScreenSide side;
    int x, y, dx, dy;
    input::EntryPoint entry;
  } cases[] = {
      {ScreenSide::Right, 1919, 500, 3, 0, {1, 500}},
      {ScreenSide::Below, 700, 1079, 0, 3, {700, 1}},
      {ScreenSide::Left, 0, 1200, -3, 0, {1918, 1079}},
      {ScreenSide::Above, -30, -5, 0, -3, {0, 1078}},
  };
  for (const auto& c : cases) {
    CrossingDetector d = detector(c.side);
    const auto entry = input::detect_crossing(d, c.x, c.y, c.dx, c.dy, 0ms);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, c.entry);
  }
}

// After a crossing the detector stays active until reset_crossing. Even then it only crosses again
// once a sample has been at least 23 pixels from the edge: 1919-22 leaves it unarmed, and 1919-23
// arms it. reset_crossing returns true only when it actually ended an active crossing.
TEST(CrossingDetection, AfterACrossingTheEdgeMustBeLeftBeforeTheNext) {
  CrossingDetector d = detector(ScreenSide::Right);
  ASSERT_TRUE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms));
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms)) << "active until reset";
  EXPECT_TRUE(input::reset_crossing(d));
  EXPECT_FALSE(input::reset_crossing(d));
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms));
  EXPECT_FALSE(input::detect_crossing(d, 1919 - 22, 500, -5, 0, 0ms)) << "distance 22 does not arm";
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms));
  EXPECT_FALSE(input::detect_crossing(d, 1919 - 23, 500, -5, 0, 0ms)) << "distance 23 arms";
  EXPECT_TRUE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms));

  // A position that may not cross re-arms the same way, once not active.
  input::note_position(d, 1000, 500);
  // note_position follows the same 23-pixel arming rule for positions that are not allowed to
  // cross, but it does nothing while a crossing is still active.
  EXPECT_FALSE(d.armed) << "not while active";
  EXPECT_TRUE(input::reset_crossing(d));
  input::note_position(d, 1919 - 22, 500);
  EXPECT_FALSE(d.armed);
  input::note_position(d, 1919 - 23, 500);
  EXPECT_TRUE(d.armed);
}

// Clearing target_ready ends the push in progress (push_start becomes empty) but keeps the
// detector armed. With the Balanced feel, the push that starts again at 60 ms is too young to
// cross.
TEST(CrossingDetection, NothingCrossesWhileTheTargetIsNotReady) {
  CrossingDetector d = detector(ScreenSide::Right, CrossingFeel::Balanced);
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 0ms));
  d.target_ready = false;
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 50ms));
  EXPECT_FALSE(d.push_start) << "the push in progress ends";
  EXPECT_TRUE(d.armed);
  d.target_ready = true;
  EXPECT_FALSE(input::detect_crossing(d, 1919, 500, 5, 0, 60ms)) << "a new push starts";
}

// Wire units span 0..65535 over pixels 0..width-1, and out-of-range pixels are clamped. Pixel 1
// gives 65535/1919≈34.15, which becomes 34. On the way back, 32768*1079/65535≈539.5 gives 539. A
// screen is usable only if it is at least 320 wide and 240 high.
TEST(CrossingDetection, WireCoordinatesAndUsableScreens) {
  EXPECT_EQ(input::controller::scale_to_wire(0, 1920), 0);
  EXPECT_EQ(input::controller::scale_to_wire(1919, 1920), 65535);
  EXPECT_EQ(input::controller::scale_to_wire(-5, 1920), 0);
  EXPECT_EQ(input::controller::scale_to_wire(5000, 1920), 65535);
  EXPECT_EQ(input::controller::scale_to_wire(1, 1920), 34);
  EXPECT_EQ(input::scale_from_wire(32768, 1080), 539);
  EXPECT_EQ(input::scale_from_wire(65535, 1080), 1079);
  EXPECT_FALSE(input::usable_screen(input::ScreenSize{319, 1080}));
  EXPECT_FALSE(input::usable_screen(input::ScreenSize{1920, 239}));
  EXPECT_TRUE(input::usable_screen(input::ScreenSize{320, 240}));
}

// A scan key is a code plus an extended flag. NumLock and Pause share code 0x45 and differ only by
// that flag, which the table keeps apart in both directions. Keypad 8 and Up are split the same
// way by 0x48.
TEST(KeyTable, MapsBothWaysWithTheNumLockAndPauseQuirk) {
  const struct {
    std::uint16_t evdev;
    input::ScanKey key;
  } rows[] = {
      {1, {0x01, false}},    // Esc
      {30, {0x1E, false}},   // A
      {69, {0x45, true}},    // NumLock
      {119, {0x45, false}},  // Pause
      {97, {0x1D, true}},    // right Ctrl
      {100, {0x38, true}},   // right Alt
      {103, {0x48, true}},   // Up
      {72, {0x48, false}},   // keypad 8
      {125, {0x5B, true}},   // left Meta
      {88, {0x58, false}},   // F12
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.evdev);
    EXPECT_EQ(input::scan_key_from_evdev(row.evdev), row.key);
    EXPECT_EQ(input::evdev_from_scan_key(row.key), row.evdev);
  }
  // Evdev 0, 84 and 240 have no scan key, and an extended A (0x1E) has no evdev code.
  EXPECT_FALSE(input::scan_key_from_evdev(0));
  EXPECT_FALSE(input::scan_key_from_evdev(84));
  EXPECT_FALSE(input::scan_key_from_evdev(240));
  EXPECT_FALSE(input::evdev_from_scan_key({0x1E, true}));
  // Every code the table knows comes back to itself.
  for (std::uint16_t evdev = 0; evdev < 256; ++evdev) {
    // Only codes that map are checked, so the loop proves the round trip for every mapped code
    // under 256, not that every code maps.
    if (const auto key = input::scan_key_from_evdev(evdev)) {
      EXPECT_EQ(input::evdev_from_scan_key(*key), evdev);
    }
  }
}

}  // namespace
