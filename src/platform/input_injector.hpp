// InjectionBackend: the desktop calls that input injection is made of, in the
// program's own codes (input_codes.hpp). The portable replay of the peer's
// input.* bodies (src/input/replay.hpp) runs over it; Linux's backend is
// XTest (linux/input_injector_x11.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/input_codes.hpp"
#include "platform/screen.hpp"
#include "runtime/error.hpp"

namespace platform {

// Each call returns whether the desktop took it. Coordinates are relative to
// the primary monitor.
class InjectionBackend {
 public:
  virtual ~InjectionBackend() = default;
  // The local session is locked: nothing may be injected.
  virtual bool session_locked() = 0;
  virtual std::optional<ScreenSize> primary_screen() = 0;
  virtual std::optional<ScreenPoint> cursor() = 0;
  virtual bool warp(std::int32_t x, std::int32_t y) = 0;
  virtual bool move_by(std::int32_t dx, std::int32_t dy) = 0;
  // A button's evdev code (input_code::BUTTON_LEFT …).
  virtual bool button(std::uint16_t code, bool down) = 0;
  // A key's evdev code.
  virtual bool key(std::uint16_t code, bool down) = 0;
  // Whole wheel clicks, vertical (REL_WHEEL) first, then horizontal
  // (REL_HWHEEL); false from the first click the desktop does not take.
  virtual bool wheel(std::int32_t vertical, std::int32_t horizontal) = 0;
};

// XTest on a private connection to $DISPLAY; the session lock is read from
// logind (LockedHint over D-Bus) or, without logind, the X screen saver.
// Fails with Permission, its cause naming what the display lacks.
Result<std::unique_ptr<InjectionBackend>> open_xtest_injection();

}  // namespace platform
