// Keyboard-and-mouse sharing without a display, for tests and the headless
// harness: nothing is captured or injected, the calls are counted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "input/controller.hpp"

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

}  // namespace input
