// The input injector double: nothing reaches a display; every injected body
// is recorded with the keys and buttons it leaves held.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/input_injector.hpp"
#include "protocol/body.hpp"

namespace platform {

class FakeInputInjector final : public InputInjector {
 public:
  InjectStatus inject(const protocol::Body& body) override;
  InjectStatus release_all() override;
  bool active() const override { return active_; }
  void set_active(bool active) override { active_ = active; }
  std::optional<ScreenPoint> cursor_position() override { return cursor; }
  std::optional<ScreenSize> primary_screen_size() override { return screen; }

  std::vector<protocol::Body> injected;
  std::set<std::pair<std::uint16_t, bool>> held_keys;
  std::set<std::uint8_t> held_buttons;
  int releases = 0;
  std::optional<ScreenPoint> cursor = ScreenPoint{960, 540};
  std::optional<ScreenSize> screen = ScreenSize{1920, 1080};
  // What inject answers; anything but Applied leaves the held sets as they are.
  InjectStatus answer = InjectStatus::Applied;

 private:
  bool active_ = false;
};

}  // namespace platform
