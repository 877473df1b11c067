// The desktop settings that pause animation, and the session's lock and sleep
// changes. Read on the effects thread; changes arrive through its loop.
#pragma once

#include <cstdint>

namespace platform {

enum class SessionChange : std::uint8_t { Locked, Unlocked, Suspending, Resumed };

struct AnimationGates {
  bool animations_enabled = true;
  bool high_contrast = false;
  bool power_saver = false;
  bool operator==(const AnimationGates&) const = default;
};

class SystemState {
 public:
  virtual ~SystemState() = default;
  // The current values; a source this desktop does not have counts as
  // permitting animation.
  virtual AnimationGates read() = 0;
};

}  // namespace platform
