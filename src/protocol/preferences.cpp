/*
 * Maps the preference enums to and from their text names, and turns the three preference records
 * into and out of JSON. Each writer appends to the caller's buffer through the shared record
 * writer, and each reader hands the text to the shared record reader.
 */
#include "protocol/preferences.hpp"

#include <array>

#include "protocol/detail/descriptions.hpp"

namespace protocol {

namespace {
// Listed in enum value order, so a name's position is its enum value: "above" is at index 2, and
// index 2 is ScreenSide::Above.
constexpr std::array<std::string_view, 4> kSides{"left", "right", "above", "below"};
constexpr std::array<std::string_view, 3> kFeels{"instant", "balanced", "deliberate"};

// Compares the name against each entry exactly, case included, and casts the first matching index
// to the enum. An unknown name yields nullopt.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

Settings default_settings() { return Settings{}; }
InputPreferences default_input_preferences() { return InputPreferences{}; }
EffectsPreferences default_effects_preferences() { return EffectsPreferences{}; }

// Keeps only the low two bits, so any stored value gives one of the four names: 5 & 3 is 1, which
// gives "right".
std::string_view screen_side_name(ScreenSide side) noexcept { return kSides[static_cast<std::size_t>(side) & 3]; }
std::optional<ScreenSide> parse_screen_side(std::string_view name) noexcept {
  return find_name<ScreenSide>(kSides, name);
}
// Checks the range instead of masking, so a value past the table gives an empty view.
std::string_view crossing_feel_name(CrossingFeel feel) noexcept {
  auto i = static_cast<std::size_t>(feel);
  return i < kFeels.size() ? kFeels[i] : std::string_view();
}
std::optional<CrossingFeel> parse_crossing_feel(std::string_view name) noexcept {
  return find_name<CrossingFeel>(kFeels, name);
}
// Takes the name from the shared name table by the enum's position.
std::string_view effect_style_name(EffectStyle style) noexcept {
  const auto& names = detail::EnumNames<EffectStyle>::names;
  auto i = static_cast<std::size_t>(style);
  return i < names.size() ? names[i] : std::string_view();
}
std::optional<EffectStyle> parse_effect_style(std::string_view name) noexcept {
  return find_name<EffectStyle>(detail::EnumNames<EffectStyle>::names, name);
}
std::string_view effect_intensity_name(EffectIntensity intensity) noexcept {
  const auto& names = detail::EnumNames<EffectIntensity>::names;
  auto i = static_cast<std::size_t>(intensity);
  return i < names.size() ? names[i] : std::string_view();
}
std::optional<EffectIntensity> parse_effect_intensity(std::string_view name) noexcept {
  return find_name<EffectIntensity>(detail::EnumNames<EffectIntensity>::names, name);
}

// Appends to `out` and never clears what is already there.
void serialize_settings(const Settings& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}
void serialize_input_preferences(const InputPreferences& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}
void serialize_effects_preferences(const EffectsPreferences& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}

// Whether keys are required or take defaults is decided by the shared reader for each record type.
ReadResult<Settings> deserialize_settings(std::string_view text) { return detail::read_text<Settings>(text); }
ReadResult<InputPreferences> deserialize_input_preferences(std::string_view text) {
  return detail::read_text<InputPreferences>(text);
}
ReadResult<EffectsPreferences> deserialize_effects_preferences(std::string_view text) {
  return detail::read_text<EffectsPreferences>(text);
}

}  // namespace protocol
