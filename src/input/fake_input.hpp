// Keyboard-and-mouse sharing without a display, for tests and the headless
// harness: nothing is captured or injected, the calls are counted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "input/controller.hpp"
#include "input/injector.hpp"

namespace input {

class FakeInputController final : public controller::InputController {
 public:
  using InputController::InputController;

  runtime::Task<VoidResult> start(bool enabled, protocol::ScreenSide side) override;
  bool check_outbound(const controller::OutboundInput& message) override;

  // Every start request, in order (side only when enabled).
  std::vector<std::optional<protocol::ScreenSide>> starts;
  // Returned by start instead of success while set.
  std::optional<Error> start_failure;
  bool running = false;
};

// The input injector double: nothing reaches a display; every injected body
// is recorded with the keys and buttons it leaves held.
class FakeInputInjector final : public InputInjector {
 public:
  InjectStatus inject(const protocol::Body& body) override;
  InjectStatus release_all() override;
  bool active() const override { return active_; }
  void set_active(bool active) override { active_ = active; }
  std::optional<platform::ScreenPoint> cursor_position() override { return cursor; }
  std::optional<platform::ScreenSize> primary_screen_size() override { return screen; }

  std::vector<protocol::Body> injected;
  std::set<std::pair<std::uint16_t, bool>> held_keys;
  std::set<std::uint8_t> held_buttons;
  int releases = 0;
  std::optional<platform::ScreenPoint> cursor = platform::ScreenPoint{960, 540};
  std::optional<platform::ScreenSize> screen = platform::ScreenSize{1920, 1080};
  // What inject answers; anything but Applied leaves the held sets as they are.
  InjectStatus answer = InjectStatus::Applied;

 private:
  bool active_ = false;
};

}  // namespace input
