// The whole picture the user interface shows; written as JSON, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/preferences.hpp"

namespace protocol {

enum class DeviceState : std::uint8_t {
  Discovered = 0,
  Pairing = 1,
  Trusted = 2,
  Connecting = 3,
  Connected = 4,
  Offline = 5,
  Blocked = 6,
};

// "discovered", "pairing", "trusted", "connecting", "connected", "offline",
// "blocked".
std::string_view device_state_name(DeviceState state) noexcept;

struct DeviceView {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::Discovered;
  bool trusted = false;
  std::optional<std::string> pairing_code;
  bool approved = false;
  std::optional<std::string> generation;
  bool input_capable = false;

  bool operator==(const DeviceView&) const = default;
};

// The platform this build runs on, as the `platform` key names it.
inline constexpr std::string_view PLATFORM_NAME = "linux";

struct UiState {
  std::uint64_t revision = 0;
  std::string phase = "starting";  // "starting", "ready" or "error"
  std::string platform = std::string(PLATFORM_NAME);
  std::string local_name;
  std::vector<std::string> local_addresses;
  bool enabled = false;  // clipboard sharing
  InputPreferences input;
  EffectsPreferences effects;
  std::vector<DeviceView> devices;
  std::optional<std::string> notice;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<std::string> file_status;
  Settings settings;
  std::string language = "automatic";
  std::string system_language = "en-US";

  bool operator==(const UiState&) const = default;
};

// Writers append compact JSON to `out`; all keys always present, in order.
void serialize_ui_state(const UiState& value, std::string& out);
void serialize_device_view(const DeviceView& value, std::string& out);
void serialize_device_state(DeviceState value, std::string& out);

}  // namespace protocol
