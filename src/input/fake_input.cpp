#include "input/fake_input.hpp"

namespace input {

runtime::Task<std::optional<std::string>> FakeInputController::start(bool enabled, protocol::ScreenSide side) {
  starts.push_back(enabled ? std::optional(side) : std::nullopt);
  if (start_failure) co_return start_failure;
  running = enabled;
  co_return std::nullopt;
}

bool FakeInputController::check_outbound(const controller::OutboundInput& message) {
  return message.generation == generation->load() && is_target_ready();
}

}  // namespace input
