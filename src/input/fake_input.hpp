// Keyboard-and-mouse sharing without a display, for tests and the headless
// harness: nothing is captured or injected, the calls are counted.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/controller.hpp"
#include "input/injector.hpp"

namespace input {

class FakeInputController final : public controller::InputController {
 public:
  using InputController::InputController;

  runtime::Task<std::optional<std::string>> start(bool enabled, protocol::ScreenSide side) override;
  bool check_outbound(const controller::OutboundInput& message) override;

  // Every start request, in order (side only when enabled).
  std::vector<std::optional<protocol::ScreenSide>> starts;
  // Returned by start instead of success while set.
  std::optional<std::string> start_failure;
  bool running = false;
};

class FakeInputInjector final : public InputInjector {
 public:
  std::uint8_t inject(const protocol::Body& body) override;
  std::uint8_t release_all() override;
  bool active() const override { return active_; }
  void set_active(bool active) override { active_ = active; }

  std::vector<protocol::Body> injected;
  std::set<std::pair<std::uint16_t, bool>> held_keys;
  std::set<std::uint8_t> held_buttons;
  int releases = 0;

 private:
  bool active_ = false;
};

}  // namespace input
