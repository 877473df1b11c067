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

std::uint8_t FakeInputInjector::inject(const protocol::Body& body) {
  injected.push_back(body);
  if (const auto* key = body.get_if<protocol::Body::InputKey>()) {
    if (key->down) held_keys.emplace(key->scan, key->extended);
    else held_keys.erase({key->scan, key->extended});
  } else if (const auto* button = body.get_if<protocol::Body::InputMouseButton>()) {
    if (button->down) held_buttons.insert(button->button);
    else held_buttons.erase(button->button);
  }
  return 255;
}

std::uint8_t FakeInputInjector::release_all() {
  ++releases;
  held_keys.clear();
  held_buttons.clear();
  active_ = false;
  return 255;
}

}  // namespace input
