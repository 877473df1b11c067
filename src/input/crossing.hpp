// The screen-edge crossing rule: a detector fed one motion sample at a time
// that answers whether the pointer crosses now, and the scaling of screen
// coordinates to the 16-bit ones input.begin carries. No I/O; time is given.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/screen.hpp"
#include "protocol/preferences.hpp"
#include "runtime/clock.hpp"

namespace input {

inline constexpr std::int32_t MIN_SCREEN_WIDTH = 320;
inline constexpr std::int32_t MIN_SCREEN_HEIGHT = 240;
// A cursor farther than this many pixels less one from the edge re-arms.
inline constexpr std::int32_t REARM_DISTANCE = 23;
// The band along the crossing edge where a push counts: distance 0 … 4.
inline constexpr std::int32_t PUSH_ZONE = 5;

using ScreenSize = platform::ScreenSize;
using ScreenPoint = platform::ScreenPoint;

// A size the crossing rule can work with, or nothing below 320 × 240.
std::optional<ScreenSize> usable_screen(std::optional<ScreenSize> size) noexcept;

protocol::ScreenSide opposite_side(protocol::ScreenSide side) noexcept;

struct CrossingDetector {
  protocol::ScreenSide side = protocol::ScreenSide::Right;
  protocol::CrossingFeel feel = protocol::CrossingFeel::Instant;
  std::int32_t screen_width = 0;
  std::int32_t screen_height = 0;
  bool target_ready = false;
  bool active = false;
  bool armed = true;
  std::optional<runtime::Duration> push_start;
  std::int32_t push_sum = 0;
};

// Where the pointer enters the other screen, in this screen's pixels.
using EntryPoint = ScreenPoint;

// One motion sample: the cursor position and the raw motion; `now` on the
// owner's one clock (the instant feel never looks at it).
std::optional<EntryPoint> detect_crossing(CrossingDetector& detector, std::int32_t x, std::int32_t y, std::int32_t dx,
                                          std::int32_t dy, runtime::Duration now);
// A position of the free pointer that may not cross (its crossing is over):
// it still re-arms the edge when far enough from it.
void note_position(CrossingDetector& detector, std::int32_t x, std::int32_t y);
// Clears a push; returns whether a crossing was active (and then disarms).
bool reset_crossing(CrossingDetector& detector);

namespace controller {
// A pixel coordinate on an axis of `n` pixels (n ≥ 2) as 0 … 65535.
std::uint16_t scale_to_wire(std::int32_t v, std::int32_t n) noexcept;
}  // namespace controller

// A wire coordinate back onto an axis of `n` pixels.
std::int32_t scale_from_wire(std::uint16_t w, std::int32_t n) noexcept;

}  // namespace input
