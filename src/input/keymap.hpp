// The one table between Linux evdev key codes and the (scan code, extended)
// pairs that input.key carries. Capture maps X keycode − 8 through it on the
// way out; replay maps back on the way in, so both ends agree on every key.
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

// X keycodes are evdev codes offset by 8.
inline constexpr std::uint16_t X_KEYCODE_OFFSET = 8;

}  // namespace input
