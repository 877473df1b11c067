// Points and sizes on the primary monitor, in pixels relative to its
// top-left corner (on X the primary monitor need not start at 0, 0).
#pragma once

#include <cstdint>

namespace platform {

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

}  // namespace platform
