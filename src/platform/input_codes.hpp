// The program's own input codes, which every platform input service speaks
// (input_capture.hpp, input_injector.hpp) and no desktop's own numbering
// crosses: keys and buttons are Linux evdev codes (the KEY_* and BTN_*
// values of <linux/input-event-codes.h>: KEY_A is 30, BTN_LEFT 0x110), and
// wheel steps are whole clicks counted as evdev counts REL_WHEEL (positive
// away from the user) and REL_HWHEEL (positive to the right). Each backend
// turns its desktop's numbers into these at its edge (X11: keycode − 8, and
// the wheel's buttons 4–7 into clicks), and input/keymap.hpp maps them to
// and from the wire's keys and buttons.
#pragma once

#include <cstdint>

namespace platform::input_code {

inline constexpr std::uint16_t BUTTON_LEFT = 0x110, BUTTON_RIGHT = 0x111, BUTTON_MIDDLE = 0x112,
                               BUTTON_SIDE = 0x113,   // the back thumb button
                               BUTTON_EXTRA = 0x114;  // the forward thumb button
// Every key and button code is below this (evdev's KEY_CNT).
inline constexpr std::uint16_t CODE_COUNT = 0x300;

}  // namespace platform::input_code
