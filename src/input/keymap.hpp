// The one table between the program's key and button codes (Linux evdev
// codes, platform/input_codes.hpp) and the (scan code, extended) keys and the
// button numbers that input.key and input.mouse_button carry. Capture maps
// through it on the way out and replay back on the way in, so both ends agree
// on every key and button.
#pragma once

#include <cstdint>
#include <optional>

namespace input {

struct ScanKey {
  std::uint16_t scan = 0;
  bool extended = false;
  bool operator==(const ScanKey&) const = default;
};

// The wire key of an evdev code, or nothing for a key the table cannot map.
std::optional<ScanKey> scan_key_from_evdev(std::uint16_t evdev) noexcept;
// The evdev code of a wire key, or nothing.
std::optional<std::uint16_t> evdev_from_scan_key(ScanKey key) noexcept;

// The wire button (1 left, 2 right, 3 middle, 4 X1 (back), 5 X2 (forward)) of
// an evdev button code, 0 for a button the wire has no number for.
std::uint8_t wire_button_from_evdev(std::uint16_t code) noexcept;
// The evdev button code of a wire button, 0 for none.
std::uint16_t evdev_button_from_wire(std::uint8_t button) noexcept;

}  // namespace input
