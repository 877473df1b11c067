// The settings table: five keys, each with a loader that turns the stored text
// (or its absence) into the value the program starts with, and a saver.
#pragma once

#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "runtime/error.hpp"

namespace protocol {
struct Settings;
struct InputPreferences;
struct EffectsPreferences;
}  // namespace protocol

namespace database {

inline constexpr std::size_t MAX_STORED_TARGET_BYTES = 128;

// Loaders: no row gives the default; errors are UserErrorKind::Database.
Result<bool> load_clipboard_sync(Connection& connection);
Result<protocol::Settings> load_desktop_preferences(Connection& connection);
Result<std::string> load_interface_language(Connection& connection);
Result<protocol::InputPreferences> load_input_preferences(Connection& connection);
Result<protocol::EffectsPreferences> load_crossing_effects(Connection& connection);

// Savers: one upsert each. Errors: State (refused value, nothing written), Database.
VoidResult save_clipboard_sync(Connection& connection, bool enabled);
VoidResult save_desktop_preferences(Connection& connection, const protocol::Settings& settings);
VoidResult save_interface_language(Connection& connection, std::string_view language);
VoidResult save_input_preferences(Connection& connection, const protocol::InputPreferences& preferences);
VoidResult save_crossing_effects(Connection& connection, const protocol::EffectsPreferences& preferences);

// The known names of the input preferences.
bool is_screen_side_name(std::string_view side);
bool is_crossing_feel_name(std::string_view feel);

}  // namespace database
