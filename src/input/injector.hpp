// InputInjector: replays the peer's input.* bodies on this desktop, and keeps
// what has been pressed by injection so it can be released when remote
// control ends. The portable replay (replay.hpp) implements it over the
// desktop's injection backend (platform/input_injector.hpp); tests and the
// headless harness use FakeInputInjector (fake_input.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/screen.hpp"
#include "protocol/body.hpp"

namespace input {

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
  virtual std::optional<platform::ScreenPoint> cursor_position() = 0;
  virtual std::optional<platform::ScreenSize> primary_screen_size() = 0;
};

inline InjectStatus inject_input(InputInjector& injector, const protocol::Body& body) {
  return injector.inject(body);
}
inline InjectStatus release_all_input(InputInjector& injector) { return injector.release_all(); }

}  // namespace input
