// X's input numbers and the program's own codes (platform/input_codes.hpp),
// both ways; the X11 capture and injection convert at their edge with these
// and nothing else.
//
// Keys: an X keycode is the evdev code + 8 (the evdev and libinput X
// drivers number them so). Buttons: X's 1, 2 and 3 are the left, middle and
// right buttons; 4–7 are the wheel (up, down, left, right), one press and
// release per click; 8 on are evdev's BTN_SIDE on, in order (the drivers'
// own rule: X button = 8 + code − BTN_SIDE).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/input_codes.hpp"

namespace platform::x11 {

inline constexpr std::uint16_t KEYCODE_OFFSET = 8;

// The evdev code of an X keycode; nothing below 8, where X has no keys.
constexpr std::optional<std::uint16_t> key_from_x(std::uint32_t keycode) noexcept {
  if (keycode < KEYCODE_OFFSET || keycode > 255) return std::nullopt;
  return static_cast<std::uint16_t>(keycode - KEYCODE_OFFSET);
}
// The X keycode of an evdev code; nothing past X's 255.
constexpr std::optional<std::uint8_t> x_keycode(std::uint16_t code) noexcept {
  if (code > 255 - KEYCODE_OFFSET) return std::nullopt;
  return static_cast<std::uint8_t>(code + KEYCODE_OFFSET);
}

// One wheel click as X's buttons 4–7 carry it, in REL_WHEEL and REL_HWHEEL
// terms: one of the two is +1 or −1.
struct WheelClick {
  std::int16_t vertical = 0;
  std::int16_t horizontal = 0;
  bool operator==(const WheelClick&) const = default;
};

// The wheel click of an X button, nothing for a button that is not the wheel.
constexpr std::optional<WheelClick> wheel_click_from_x(std::uint32_t button) noexcept {
  switch (button) {
    case 4: return WheelClick{1, 0};
    case 5: return WheelClick{-1, 0};
    case 6: return WheelClick{0, -1};
    case 7: return WheelClick{0, 1};
    default: return std::nullopt;
  }
}
// The X button of one click on one axis.
constexpr std::uint8_t x_wheel_button(bool vertical, bool positive) noexcept {
  return vertical ? (positive ? 4 : 5) : (positive ? 7 : 6);
}

// The evdev code of an X button that is a button (not 0, not the wheel).
constexpr std::optional<std::uint16_t> button_from_x(std::uint32_t button) noexcept {
  switch (button) {
    case 1: return input_code::BUTTON_LEFT;
    case 2: return input_code::BUTTON_MIDDLE;
    case 3: return input_code::BUTTON_RIGHT;
    default:
      if (button < 8 || button > 255) return std::nullopt;
      return static_cast<std::uint16_t>(input_code::BUTTON_SIDE + (button - 8));
  }
}
// The X button of an evdev button code; nothing where X has none.
constexpr std::optional<std::uint8_t> x_button(std::uint16_t code) noexcept {
  switch (code) {
    case input_code::BUTTON_LEFT: return 1;
    case input_code::BUTTON_MIDDLE: return 2;
    case input_code::BUTTON_RIGHT: return 3;
    default:
      if (code < input_code::BUTTON_SIDE || code > input_code::BUTTON_SIDE + (255 - 8)) return std::nullopt;
      return static_cast<std::uint8_t>(8 + (code - input_code::BUTTON_SIDE));
  }
}

}  // namespace platform::x11
