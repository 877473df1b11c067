// InputInjector: replays the peer's input.* bodies on this desktop, and keeps
// what has been pressed by injection so it can be released when remote
// control ends. The portable replay (src/input/replay.hpp) implements it over
// an InjectionBackend; Linux's backend is XTest (linux/input_injector_x11.cpp).
// Tests and the headless harness use fake/input_injector.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen.hpp"
#include "protocol/body.hpp"

namespace platform {

// What one injection did. The injector's own outcome, not a status byte:
// NotExpected shares its value 0 with UserErrorKind::LocalAddress, so it has
// its own type and never passes through status:: or failure_kind.
enum class InjectStatus : std::uint8_t {
  NotExpected = 0,  // input before input.begin, a second input.begin, a bad side or key
  Failed = 1,       // the desktop refused it, or held input could not be released
  Refused = 2,      // too many keys held
  Applied = 255,
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Applies one input.* body.
  virtual InjectStatus inject(const protocol::Body& body) = 0;
  // Releases every key and button still held: Applied when nothing is held
  // any more, else Failed.
  virtual InjectStatus release_all() = 0;
  // Remote control is in progress (input.begin was applied).
  virtual bool active() const = 0;
  virtual void set_active(bool active) = 0;
  // The pointer on the primary monitor (read after the last injection), and
  // the primary monitor's size; nothing when they cannot be read.
  virtual std::optional<ScreenPoint> cursor_position() = 0;
  virtual std::optional<ScreenSize> primary_screen_size() = 0;
};

inline InjectStatus inject_input(InputInjector& injector, const protocol::Body& body) {
  return injector.inject(body);
}
inline InjectStatus release_all_input(InputInjector& injector) { return injector.release_all(); }

// The desktop calls the replay is made of. Each returns whether the desktop
// took it. Coordinates are relative to the primary monitor.
class InjectionBackend {
 public:
  virtual ~InjectionBackend() = default;
  // The local session is locked: nothing may be injected.
  virtual bool session_locked() = 0;
  virtual std::optional<ScreenSize> primary_screen() = 0;
  virtual std::optional<ScreenPoint> cursor() = 0;
  virtual bool warp(std::int32_t x, std::int32_t y) = 0;
  virtual bool move_by(std::int32_t dx, std::int32_t dy) = 0;
  // X button numbers: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7
  // wheel left/right, 8/9 back/forward.
  virtual bool button(std::uint8_t x_button, bool down) = 0;
  // X keycode (evdev code + 8).
  virtual bool key(std::uint8_t x_keycode, bool down) = 0;
};

// XTest on a private connection to $DISPLAY; the session lock is read from
// logind (LockedHint over D-Bus) or, without logind, the X screen saver.
std::expected<std::unique_ptr<InjectionBackend>, std::string> open_xtest_injection();

}  // namespace platform
