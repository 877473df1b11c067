#include "input/keymap.hpp"

#include <array>
#include <utility>

#include "platform/input_codes.hpp"

namespace input {
namespace {

struct Row {
  std::uint16_t evdev;
  ScanKey key;
};

// evdev codes 1–88 are the scan codes of the main block themselves (except
// for the gaps below); the rest are listed one by one. NumLock and Pause
// share scan code 0x45: NumLock is the extended one.
constexpr std::array kExtra{
    Row{69, {0x45, true}},    // NumLock
    Row{119, {0x45, false}},  // Pause
    Row{96, {0x1C, true}},    // keypad Enter
    Row{97, {0x1D, true}},    // right Ctrl
    Row{98, {0x35, true}},    // keypad /
    Row{99, {0x37, true}},    // Print Screen
    Row{100, {0x38, true}},   // right Alt
    Row{102, {0x47, true}},   // Home
    Row{103, {0x48, true}},   // Up
    Row{104, {0x49, true}},   // Page Up
    Row{105, {0x4B, true}},   // Left
    Row{106, {0x4D, true}},   // Right
    Row{107, {0x4F, true}},   // End
    Row{108, {0x50, true}},   // Down
    Row{109, {0x51, true}},   // Page Down
    Row{110, {0x52, true}},   // Insert
    Row{111, {0x53, true}},   // Delete
    Row{113, {0x20, true}},   // Mute
    Row{114, {0x2E, true}},   // Volume Down
    Row{115, {0x30, true}},   // Volume Up
    Row{117, {0x59, false}},  // keypad =
    Row{121, {0x7E, false}},  // keypad ,
    Row{125, {0x5B, true}},   // left Meta
    Row{126, {0x5C, true}},   // right Meta
    Row{127, {0x5D, true}},   // Menu
    Row{89, {0x73, false}},   // Ro
    Row{92, {0x79, false}},   // Henkan
    Row{93, {0x70, false}},   // Katakana/Hiragana
    Row{94, {0x7B, false}},   // Muhenkan
    Row{124, {0x7D, false}},  // Yen
    Row{163, {0x19, true}},   // Next track
    Row{164, {0x22, true}},   // Play/Pause
    Row{165, {0x10, true}},   // Previous track
    Row{166, {0x24, true}},   // Stop
    Row{183, {0x64, false}}, Row{184, {0x65, false}}, Row{185, {0x66, false}}, Row{186, {0x67, false}},
    Row{187, {0x68, false}}, Row{188, {0x69, false}}, Row{189, {0x6A, false}}, Row{190, {0x6B, false}},
    Row{191, {0x6C, false}}, Row{192, {0x6D, false}}, Row{193, {0x6E, false}},  // F13–F23
    Row{194, {0x76, false}},                                                     // F24
};

constexpr bool in_main_block(std::uint16_t evdev) {
  return evdev >= 1 && evdev <= 88 && evdev != 69 && evdev != 84 && evdev != 85;
}

}  // namespace

std::optional<ScanKey> scan_key_from_evdev(std::uint16_t evdev) noexcept {
  if (in_main_block(evdev)) return ScanKey{evdev, false};
  for (const Row& row : kExtra)
    if (row.evdev == evdev) return row.key;
  return std::nullopt;
}

std::optional<std::uint16_t> evdev_from_scan_key(ScanKey key) noexcept {
  if (!key.extended && in_main_block(key.scan)) return key.scan;
  for (const Row& row : kExtra)
    if (row.key == key) return row.evdev;
  return std::nullopt;
}

namespace {

// The wire's buttons 1–5 in order.
constexpr std::array kButtons{
    platform::input_code::BUTTON_LEFT, platform::input_code::BUTTON_RIGHT, platform::input_code::BUTTON_MIDDLE,
    platform::input_code::BUTTON_SIDE, platform::input_code::BUTTON_EXTRA,
};

}  // namespace

std::uint8_t wire_button_from_evdev(std::uint16_t code) noexcept {
  for (std::size_t i = 0; i < kButtons.size(); ++i)
    if (kButtons[i] == code) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

std::uint16_t evdev_button_from_wire(std::uint8_t button) noexcept {
  return button >= 1 && button <= kButtons.size() ? kButtons[button - 1] : 0;
}

}  // namespace input
