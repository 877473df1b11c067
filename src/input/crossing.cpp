#include "input/crossing.hpp"

#include <algorithm>
#include <limits>

namespace input {
namespace {

using protocol::CrossingFeel;
using protocol::ScreenSide;

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t distance_from_edge(const CrossingDetector& d, std::int32_t x, std::int32_t y) {
  switch (d.side) {
    case ScreenSide::Left: return x;
    case ScreenSide::Right: return std::int64_t{d.screen_width} - 1 - x;
    case ScreenSide::Above: return y;
    case ScreenSide::Below: return std::int64_t{d.screen_height} - 1 - y;
  }
  return std::numeric_limits<std::int64_t>::max();
}

std::int64_t push_toward_edge(ScreenSide side, std::int32_t dx, std::int32_t dy) {
  switch (side) {
    case ScreenSide::Left: return -std::int64_t{dx};
    case ScreenSide::Right: return dx;
    case ScreenSide::Above: return -std::int64_t{dy};
    case ScreenSide::Below: return dy;
  }
  return 0;
}

}  // namespace

std::optional<ScreenSize> usable_screen(std::optional<ScreenSize> size) noexcept {
  if (!size || size->width < MIN_SCREEN_WIDTH || size->height < MIN_SCREEN_HEIGHT) return std::nullopt;
  return size;
}

protocol::ScreenSide opposite_side(protocol::ScreenSide side) noexcept {
  switch (side) {
    case ScreenSide::Left: return ScreenSide::Right;
    case ScreenSide::Right: return ScreenSide::Left;
    case ScreenSide::Above: return ScreenSide::Below;
    case ScreenSide::Below: return ScreenSide::Above;
  }
  return side;
}

std::optional<EntryPoint> detect_crossing(CrossingDetector& d, std::int32_t x, std::int32_t y, std::int32_t dx,
                                          std::int32_t dy, runtime::Duration now) {
  if (d.active || !d.target_ready) {
    d.push_start.reset();
    return std::nullopt;
  }
  const std::int64_t distance = distance_from_edge(d, x, y);
  if (!d.armed) {
    if (distance < REARM_DISTANCE) return std::nullopt;
    d.armed = true;
  }
  const std::int64_t push = distance < PUSH_ZONE ? push_toward_edge(d.side, dx, dy) : 0;
  if (push <= 0) {
    d.push_start.reset();
    return std::nullopt;
  }
  if (d.feel != CrossingFeel::Instant) {
    const bool deliberate = d.feel == CrossingFeel::Deliberate;
    const std::int32_t push32 = static_cast<std::int32_t>(std::min<std::int64_t>(push, std::numeric_limits<std::int32_t>::max()));
    if (!d.push_start) {
      d.push_start = now;
      d.push_sum = push32;
    } else {
      d.push_sum = saturating_add(d.push_sum, push32);
    }
    if (d.push_sum < (deliberate ? 8 : 4)) return std::nullopt;
    const auto needed = deliberate ? std::chrono::milliseconds(100) : std::chrono::milliseconds(45);
    if (now - *d.push_start < needed) return std::nullopt;
  }
  d.active = true;
  d.push_start.reset();
  d.armed = false;
  EntryPoint entry{std::clamp(x, 0, std::max(d.screen_width - 1, 0)), std::clamp(y, 0, std::max(d.screen_height - 1, 0))};
  switch (d.side) {
    case ScreenSide::Right: entry.x = 1; break;
    case ScreenSide::Left: entry.x = d.screen_width - 2; break;
    case ScreenSide::Above: entry.y = d.screen_height - 2; break;
    case ScreenSide::Below: entry.y = 1; break;
  }
  return entry;
}

void note_position(CrossingDetector& d, std::int32_t x, std::int32_t y) {
  if (!d.active && !d.armed && distance_from_edge(d, x, y) >= REARM_DISTANCE) d.armed = true;
}

bool reset_crossing(CrossingDetector& d) {
  d.push_start.reset();
  if (!d.active) return false;
  d.active = false;
  d.armed = false;
  return true;
}

namespace controller {
std::uint16_t scale_to_wire(std::int32_t v, std::int32_t n) noexcept {
  if (n < 2) return 0;
  const std::uint64_t clamped = static_cast<std::uint64_t>(std::clamp(v, 0, n - 1));
  return static_cast<std::uint16_t>(clamped * 65535u / static_cast<std::uint64_t>(n - 1));
}
}  // namespace controller

std::int32_t scale_from_wire(std::uint16_t w, std::int32_t n) noexcept {
  if (n < 1) return 0;
  return static_cast<std::int32_t>(std::uint64_t{w} * static_cast<std::uint64_t>(n - 1) / 65535u);
}

}  // namespace input
