/*
 * Keeps the user's settings as text values in the settings key/value table, one row per fixed key.
 * Each load reads its key through read_key and returns a default when no row exists. A stored
 * value that fails to parse is reported as a Database error for desktop and input preferences,
 * while the other loads turn it into a fallback value. Each save first rejects values the loads
 * would not accept, then serializes and upserts the value through write_key, so saving a key again
 * replaces its value.
 */
#include "database/settings.hpp"

#include <optional>

#include "localization/localization.hpp"
#include "protocol/preferences.hpp"

namespace database {

namespace {

// A stored value our reader refuses.
std::unexpected<Error> unreadable_value() { return fail(UserErrorKind::Database, "stored value unreadable"); }

// The stored text of one key, or nothing when no row holds it.
Result<std::optional<std::string>> read_key(Connection& connection, std::string_view sql) {
  Statement statement = WF_TRY(connection.prepare(sql));
  // No matching row gives an empty optional, which callers treat as "use the default" rather than
  // as an error.
  if (!WF_TRY(statement.step())) return std::optional<std::string>{};
  // A value that cannot be read as text fails the whole load instead of reading as absent.
  return std::optional<std::string>(WF_TRY(statement.column_text(0)));
}

VoidResult write_key(Connection& connection, std::string_view sql, std::string_view value) {
  Statement statement = WF_TRY(connection.prepare(sql));
  // The value is always bound as ?1, and the key is fixed in each SQL literal, so stored text
  // never becomes part of the statement.
  WF_TRY(statement.bind_text(1, value));
  return statement.run();
}

// Both load_input_preferences and save_input_preferences use this check, so the side and feel
// names accepted on save are the ones accepted on load.
bool acceptable_input_preferences(const protocol::InputPreferences& preferences) {
  return is_screen_side_name(preferences.side) && is_crossing_feel_name(preferences.feel);
}

}  // namespace

bool is_screen_side_name(std::string_view side) {
  return side == "left" || side == "right" || side == "above" || side == "below";
}

bool is_crossing_feel_name(std::string_view feel) {
  return feel == "instant" || feel == "balanced" || feel == "deliberate";
}

Result<bool> load_clipboard_sync(Connection& connection) {
  const auto stored = WF_TRY(read_key(connection, "SELECT value FROM settings WHERE key='clipboard_sync'"));
  // Only the exact text "true" enables the setting; an absent row or any other text, such as
  // "TRUE", reads as false.
  return stored.has_value() && *stored == "true";
}

Result<protocol::Settings> load_desktop_preferences(Connection& connection) {
  const auto stored = WF_TRY(read_key(connection, "SELECT value FROM settings WHERE key='desktop_preferences'"));
  if (!stored) return protocol::Settings{};
  auto read = protocol::deserialize_settings(*stored);
  // A desktop_preferences value that cannot be parsed fails with Database rather than falling back
  // to defaults.
  if (!read) return unreadable_value();
  return *read;
}

Result<std::string> load_interface_language(Connection& connection) {
  auto stored = WF_TRY(read_key(connection, "SELECT value FROM settings WHERE key='interface_language'"));
  // An unsupported stored language reads as "automatic" instead of failing.
  if (stored && localization::is_supported_language(*stored)) return std::move(*stored);
  return std::string("automatic");
}

Result<protocol::InputPreferences> load_input_preferences(Connection& connection) {
  const auto stored = WF_TRY(read_key(connection, "SELECT value FROM settings WHERE key='input_preferences_v1'"));
  if (!stored) return protocol::default_input_preferences();
  auto read = protocol::deserialize_input_preferences(*stored);
  if (!read) return unreadable_value();
  // A missing target passes. A target longer than MAX_STORED_TARGET_BYTES, like an unknown side or
  // feel, resets the whole record to defaults without an error.
  const bool target_ok = !read->target || read->target->size() <= MAX_STORED_TARGET_BYTES;
  if (!acceptable_input_preferences(*read) || !target_ok) return protocol::default_input_preferences();
  return std::move(*read);
}

Result<protocol::EffectsPreferences> load_crossing_effects(Connection& connection) {
  const auto stored = WF_TRY(read_key(connection, "SELECT value FROM settings WHERE key='crossing_effects_v1'"));
  if (!stored) return protocol::EffectsPreferences{};
  auto read = protocol::deserialize_effects_preferences(*stored);
  // An unparsable record, or one not following the system, becomes Off/Standard/following the
  // system. This differs from the default-constructed value returned when no row exists.
  if (!read || !read->follow_system) {
    return protocol::EffectsPreferences{protocol::EffectStyle::Off, protocol::EffectIntensity::Standard, true};
  }
  return *read;
}

VoidResult save_clipboard_sync(Connection& connection, bool enabled) {
  // The upsert inserts the key or, when it already exists, overwrites only its value.
  return write_key(connection,
                   "INSERT INTO settings(key,value) VALUES ('clipboard_sync',?1) ON CONFLICT(key) DO UPDATE SET "
                   "value=excluded.value",
                   enabled ? "true" : "false");
}

VoidResult save_desktop_preferences(Connection& connection, const protocol::Settings& settings) {
  std::string value;
  protocol::serialize_settings(settings, value);
  return write_key(connection,
                   "INSERT INTO settings(key,value) VALUES ('desktop_preferences',?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   value);
}

VoidResult save_interface_language(Connection& connection, std::string_view language) {
  // An unsupported language is refused as a State error and nothing is written.
  if (!localization::is_supported_language(language)) return fail(UserErrorKind::State);
  return write_key(connection,
                   "INSERT INTO settings(key,value) VALUES ('interface_language',?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   language);
}

VoidResult save_input_preferences(Connection& connection, const protocol::InputPreferences& preferences) {
  // An enabled record must name a target, in addition to having valid side and feel names.
  if (!acceptable_input_preferences(preferences) || (preferences.enabled && !preferences.target)) {
    return fail(UserErrorKind::State);
  }
  std::string value;
  protocol::serialize_input_preferences(preferences, value);
  return write_key(connection,
                   "INSERT INTO settings(key,value) VALUES ('input_preferences_v1',?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   value);
}

VoidResult save_crossing_effects(Connection& connection, const protocol::EffectsPreferences& preferences) {
  // Only records that follow the system are stored; load_crossing_effects replaces any other
  // record with its fallback.
  if (!preferences.follow_system) return fail(UserErrorKind::State);
  std::string value;
  protocol::serialize_effects_preferences(preferences, value);
  return write_key(connection,
                   "INSERT INTO settings(key,value) VALUES ('crossing_effects_v1',?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   value);
}

}  // namespace database
