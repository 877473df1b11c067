#include "input/fake_input.hpp"

namespace input {

runtime::Task<VoidResult> FakeInputController::start(bool enabled, protocol::ScreenSide side) {
  starts.push_back(enabled ? std::optional(side) : std::nullopt);
  if (start_failure) co_return fail(*start_failure);
  running = enabled;
  co_return VoidResult{};
}

bool FakeInputController::check_outbound(const controller::OutboundInput& message) {
  return message.generation == generation->load() && is_target_ready();
}

InjectStatus FakeInputInjector::inject(const protocol::Body& body) {
  injected.push_back(body);
  if (answer != InjectStatus::Applied) return answer;
  if (const auto* key = body.get_if<protocol::Body::InputKey>()) {
    if (key->down) held_keys.emplace(key->scan, key->extended);
    else held_keys.erase({key->scan, key->extended});
  } else if (const auto* button = body.get_if<protocol::Body::InputMouseButton>()) {
    if (button->down) held_buttons.insert(button->button);
    else held_buttons.erase(button->button);
  }
  return InjectStatus::Applied;
}

InjectStatus FakeInputInjector::release_all() {
  ++releases;
  held_keys.clear();
  held_buttons.clear();
  active_ = false;
  return InjectStatus::Applied;
}

}  // namespace input
