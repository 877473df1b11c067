// Replay of a controlling peer's input.* messages on this desktop, over an
// injection backend: the cursor is placed on the entry edge at input.begin,
// motion, buttons, wheel clicks and keys follow, and everything pressed is
// remembered so that it can be released when remote control ends. Nothing is
// injected while the local session is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "input/injector.hpp"
#include "platform/input_injector.hpp"

namespace input {

inline constexpr std::size_t MAX_HELD_KEYS = 256;

class Replay final : public InputInjector {
 public:
  explicit Replay(std::unique_ptr<platform::InjectionBackend> backend);
  ~Replay() override;

  InjectStatus inject(const protocol::Body& body) override;
  InjectStatus release_all() override;
  bool active() const override { return active_; }
  void set_active(bool active) override { active_ = active; }
  std::optional<platform::ScreenPoint> cursor_position() override { return backend_->cursor(); }
  std::optional<platform::ScreenSize> primary_screen_size() override;

  // The two halves of release_all; a key or button the desktop does not take
  // stays held for the next release.
  void release_pressed_keys();
  void release_pressed_buttons();

  const std::set<std::pair<std::uint16_t, bool>>& held_keys() const { return held_keys_; }
  const std::set<std::uint8_t>& held_buttons() const { return held_buttons_; }

 private:
  InjectStatus begin(const protocol::Body::InputBegin& m);
  InjectStatus wheel_clicks(std::int32_t& remainder, std::int16_t delta, bool vertical);

  std::unique_ptr<platform::InjectionBackend> backend_;
  std::set<std::pair<std::uint16_t, bool>> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  bool active_ = false;
  std::int32_t wheel_vertical_ = 0;
  std::int32_t wheel_horizontal_ = 0;
};

}  // namespace input
