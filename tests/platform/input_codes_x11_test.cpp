// X's keycodes and button numbers against the program's own codes: the one
// place they meet (the X11 capture and injection convert through it).
#include <gtest/gtest.h>

#include <optional>

#include "platform/linux/input_codes_x11.hpp"

namespace {

using namespace platform::input_code;
namespace x11 = platform::x11;

TEST(InputCodesX11, KeycodesAreEvdevCodesOffsetByEight) {
  const struct {
    std::uint32_t x;
    std::optional<std::uint16_t> evdev;
  } cases[] = {
      {0, std::nullopt}, {7, std::nullopt},  // X has no keys below 8
      {8, 0},    {9, 1},                      // Esc
      {38, 30},                               // A
      {105, 97},                              // right Ctrl
      {163, 155},                             // mail
      {255, 247}, {256, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(x11::key_from_x(c.x), c.evdev);
    if (c.evdev) {
      EXPECT_EQ(x11::x_keycode(*c.evdev), c.x) << "and back";
    }
  }
  EXPECT_EQ(x11::x_keycode(248), std::nullopt) << "past X's last keycode";
}

TEST(InputCodesX11, ButtonsAreEvdevButtonsAndTheWheelIsClicks) {
  const struct {
    std::uint32_t x;
    std::optional<std::uint16_t> button;
    std::optional<x11::WheelClick> click;
  } cases[] = {
      {0, std::nullopt, std::nullopt},
      {1, BUTTON_LEFT, std::nullopt},
      {2, BUTTON_MIDDLE, std::nullopt},
      {3, BUTTON_RIGHT, std::nullopt},
      {4, std::nullopt, x11::WheelClick{1, 0}},   // up: away from the user
      {5, std::nullopt, x11::WheelClick{-1, 0}},  // down
      {6, std::nullopt, x11::WheelClick{0, -1}},  // left
      {7, std::nullopt, x11::WheelClick{0, 1}},   // right
      {8, BUTTON_SIDE, std::nullopt},             // back
      {9, BUTTON_EXTRA, std::nullopt},            // forward
      {10, 0x115, std::nullopt},                  // BTN_FORWARD, as X's drivers number it
      {255, BUTTON_SIDE + 247, std::nullopt},
      {256, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(x11::button_from_x(c.x), c.button);
    EXPECT_EQ(x11::wheel_click_from_x(c.x), c.click);
    if (c.button) {
      EXPECT_EQ(x11::x_button(*c.button), c.x) << "and back";
    }
    if (c.click) {
      EXPECT_EQ(x11::x_wheel_button(c.click->vertical != 0, c.click->vertical + c.click->horizontal > 0), c.x)
          << "and back";
    }
  }
  for (const std::uint16_t code : {0, 30, BUTTON_LEFT - 1, BUTTON_SIDE + 248})
    EXPECT_EQ(x11::x_button(code), std::nullopt) << code << " is no button X has";
}

}  // namespace
