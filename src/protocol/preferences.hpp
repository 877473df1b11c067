// The user's preferences: desktop settings, keyboard-and-mouse sharing and the
// crossing effect, with their defaults and JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/common.hpp"

namespace protocol {

struct Settings {
  bool start_with_windows = false;
  bool keep_in_tray = true;
  bool reconnect = true;
  bool notifications = true;

  bool operator==(const Settings&) const = default;
};

// Where the target's screen lies as seen from this PC.
enum class ScreenSide : std::uint8_t { Left = 0, Right = 1, Above = 2, Below = 3 };
// How hard a push across the edge must be before the pointer crosses.
enum class CrossingFeel : std::uint8_t { Instant = 0, Balanced = 1, Deliberate = 2 };

struct InputPreferences {
  bool enabled = false;
  std::optional<std::string> target;  // a device id
  std::string side = "right";         // a ScreenSide name, kept as text
  std::string feel = "instant";       // a CrossingFeel name, kept as text

  bool operator==(const InputPreferences&) const = default;
};

enum class EffectStyle : std::uint8_t { Off = 0, Portal = 1, Ripple = 2, ParticleJump = 3 };
enum class EffectIntensity : std::uint8_t { Subtle = 0, Standard = 1, Vivid = 2 };

struct EffectsPreferences {
  EffectStyle style = EffectStyle::Portal;
  EffectIntensity intensity = EffectIntensity::Standard;
  bool follow_system = true;

  bool operator==(const EffectsPreferences&) const = default;
};

Settings default_settings();
InputPreferences default_input_preferences();
EffectsPreferences default_effects_preferences();

// Names: "left", "right", "above", "below"; "instant", "balanced",
// "deliberate"; "off", "portal", "ripple", "particle_jump"; "subtle",
// "standard", "vivid". Parsing is exact and case-sensitive.
std::string_view screen_side_name(ScreenSide side) noexcept;
std::optional<ScreenSide> parse_screen_side(std::string_view name) noexcept;
std::string_view crossing_feel_name(CrossingFeel feel) noexcept;
std::optional<CrossingFeel> parse_crossing_feel(std::string_view name) noexcept;
std::string_view effect_style_name(EffectStyle style) noexcept;
std::optional<EffectStyle> parse_effect_style(std::string_view name) noexcept;
std::string_view effect_intensity_name(EffectIntensity intensity) noexcept;
std::optional<EffectIntensity> parse_effect_intensity(std::string_view name) noexcept;

// Writers append compact JSON to `out`, keys in declared order.
void serialize_settings(const Settings& value, std::string& out);
void serialize_input_preferences(const InputPreferences& value, std::string& out);
void serialize_effects_preferences(const EffectsPreferences& value, std::string& out);

// Readers of a stored text: an object (keys in any order) or an array in
// declared order. Settings requires all four keys; the other two take
// defaults for missing keys.
ReadResult<Settings> deserialize_settings(std::string_view text);
ReadResult<InputPreferences> deserialize_input_preferences(std::string_view text);
ReadResult<EffectsPreferences> deserialize_effects_preferences(std::string_view text);

}  // namespace protocol
