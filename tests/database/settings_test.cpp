/*
 * Checks how each preference is read from and written to the settings table: each loader reads one
 * key and falls back to a default when that row is missing, and each saver upserts that key's JSON
 * or text. The fixture writes raw SQL values straight into the table, so loaders meet values that
 * no saver would write. For input and desktop preferences, a record that does not parse is a
 * Database error, while input preferences that parse but hold a rejected value fall back to
 * defaults. Crossing effects instead give kEffectsOff in both cases. Savers refuse bad values with
 * State and leave the stored row as it was.
 */
#include <gtest/gtest.h>

#include "database/schema.hpp"
#include "database/settings.hpp"
#include "protocol/preferences.hpp"
#include "test_support.hpp"

namespace database {
namespace {

using protocol::EffectIntensity;
using protocol::EffectsPreferences;
using protocol::EffectStyle;
using protocol::InputPreferences;

class SettingsStore : public testing::MigratedStore {
 protected:
  // Stores `value_sql` (an SQL expression) under `key` with the shell.
  void put(const std::string& key, const std::string& value_sql) {
    // An upsert, so each call replaces the single row for key. value_sql is pasted in unquoted, so
    // callers pass 'text' with its quotes, a bare number or a blob literal to test how loaders
    // treat each SQL type.
    sql("INSERT INTO settings VALUES ('" + key + "', " + value_sql +
        ") ON CONFLICT(key) DO UPDATE SET value=excluded.value;");
  }
  // Reads the raw stored value as the shell prints it, to compare with what savers wrote.
  std::string stored(const std::string& key) {
    return sql("SELECT value FROM settings WHERE key='" + key + "';");
  }
};

// Arguments follow the field order of InputPreferences: enabled, target, side, feel.
InputPreferences input(bool enabled, std::optional<std::string> target, std::string side, std::string feel) {
  return InputPreferences{enabled, std::move(target), std::move(side), std::move(feel)};
}

// What the crossing effects loader yields for a record it will not use: text that is not JSON, an
// unknown style or field, or follow_system false.
const EffectsPreferences kEffectsOff{EffectStyle::Off, EffectIntensity::Standard, true};

TEST_F(SettingsStore, NewStoreLoadsDefaultsAndWritesNothing) {
  EXPECT_EQ(load_clipboard_sync(connection), Result<bool>(false));
  EXPECT_EQ(load_desktop_preferences(connection), Result<protocol::Settings>(protocol::Settings{false, true, true, true}));
  EXPECT_EQ(load_interface_language(connection), Result<std::string>("automatic"));
  EXPECT_EQ(load_input_preferences(connection), Result<InputPreferences>(input(false, std::nullopt, "right", "instant")));
  EXPECT_EQ(load_crossing_effects(connection),
            Result<EffectsPreferences>(EffectsPreferences{EffectStyle::Portal, EffectIntensity::Standard, true}));
  // A total_changes of zero shows that loading defaults for missing rows inserted nothing.
  EXPECT_EQ(connection.total_changes(), 0);
}

TEST_F(SettingsStore, ClipboardSyncIsTrueOnlyForExactlyTrue) {
  // Only the exact text true counts. Other case, padding, the integer 1 or the text '1' all read
  // as false rather than failing.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"'true'", true}, {"'True'", false}, {"'1'", false}, {"1", false}, {"'true '", false},
           {"' true'", false}, {"''", false}, {"'false'", false}, {"'TRUE'", false}}) {
    put("clipboard_sync", value);
    EXPECT_EQ(load_clipboard_sync(connection), Result<bool>(expected)) << value;
  }
  // A blob is a different SQL type, so it is a Database error rather than false.
  put("clipboard_sync", "X'74727565'");  // the four bytes, but as a blob
  EXPECT_EQ(load_clipboard_sync(connection).error(), UserErrorKind::Database);
}

TEST_F(SettingsStore, DesktopPreferencesMustReadWhole) {
  put("desktop_preferences", "'{\"start_with_windows\":true,\"keep_in_tray\":false,\"reconnect\":false,"
                             "\"notifications\":false}'");
  EXPECT_EQ(load_desktop_preferences(connection), Result<protocol::Settings>(protocol::Settings{true, false, false, false}));
  // The array form maps by position onto the same four fields, and whitespace around it is
  // accepted.
  put("desktop_preferences", "' [false,false,true,true] '");
  EXPECT_EQ(load_desktop_preferences(connection), Result<protocol::Settings>(protocol::Settings{false, false, true, true}));
  // Missing fields, a three-element array and trailing text after a valid object each reject the
  // whole value.
  for (const char* bad : {"'{}'", "'{\"start_with_windows\":true,\"keep_in_tray\":false}'", "'not json'",
                          "'[true,true,true]'", "'{\"start_with_windows\":true,\"keep_in_tray\":false,"
                          "\"reconnect\":false,\"notifications\":false} x'"}) {
    put("desktop_preferences", bad);
    EXPECT_EQ(load_desktop_preferences(connection).error(), UserErrorKind::Database) << bad;
  }
}

TEST_F(SettingsStore, InterfaceLanguageFallsBackToAutomatic) {
  // Values outside the accepted set, including another letter case, a leading space or empty text,
  // read as automatic instead of failing.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
           {"'fr-FR'", "fr-FR"}, {"'ar'", "ar"}, {"'automatic'", "automatic"}, {"'FR-fr'", "automatic"},
           {"'fr'", "automatic"}, {"' fr-FR'", "automatic"}, {"''", "automatic"}}) {
    put("interface_language", value);
    EXPECT_EQ(load_interface_language(connection), Result<std::string>(expected)) << value;
  }
  // Saving refuses this lowercase form with State and writes nothing, so the empty value from the
  // loop stays.
  EXPECT_EQ(save_interface_language(connection, "fr-fr").error(), UserErrorKind::State);
  EXPECT_EQ(stored("interface_language"), "") << "the last fixture is left as it was";
  EXPECT_TRUE(save_interface_language(connection, "ja-JP"));
  EXPECT_EQ(stored("interface_language"), "ja-JP");
}

TEST_F(SettingsStore, InputPreferencesLoadingRules) {
  const std::string t128(128, 'a');
  const std::string t129(129, 'a');
  const auto defaults = input(false, std::nullopt, "right", "instant");
  struct Case {
    std::string stored;
    InputPreferences expected;
  };
  // A parsed record with any rejected field falls back entirely to defaults, as with side up even
  // though enabled and target are valid. A 128-character target is kept and 129 is not. A null
  // target is accepted, and the one-element array sets only enabled.
  const std::vector<Case> cases = {
      {"{}", defaults},
      {"{\"enabled\":true,\"target\":\"gc_x\",\"side\":\"left\",\"feel\":\"balanced\"}",
       input(true, "gc_x", "left", "balanced")},
      {"{\"enabled\":true,\"target\":\"gc_x\",\"side\":\"up\",\"feel\":\"balanced\"}", defaults},
      {"{\"feel\":\"\"}", defaults},
      {"{\"feel\":\"Instant\"}", defaults},
      {"{\"target\":\"" + t128 + "\"}", input(false, t128, "right", "instant")},
      {"{\"target\":\"" + t129 + "\"}", defaults},
      {"{\"enabled\":true,\"target\":null}", input(true, std::nullopt, "right", "instant")},
      {"[true]", input(true, std::nullopt, "right", "instant")},
      {"{\"side\":\"below\",\"feel\":\"deliberate\"}", input(false, std::nullopt, "below", "deliberate")},
  };
  for (const auto& c : cases) {
    put("input_preferences_v1", "'" + c.stored + "'");
    EXPECT_EQ(load_input_preferences(connection), Result<InputPreferences>(c.expected)) << c.stored;
  }
  // Unlike rejected values, these structural faults are Database errors: a wrong JSON type, an
  // unknown or duplicate key, or a second value after the first.
  for (const char* bad : {"not json", "{\"enabled\":1}", "{\"extra\":true}", "{\"enabled\":true,\"enabled\":true}",
                          "{} {}"}) {
    put("input_preferences_v1", std::string("'") + bad + "'");
    EXPECT_EQ(load_input_preferences(connection).error(), UserErrorKind::Database) << bad;
  }
}

TEST_F(SettingsStore, CrossingEffectsLoadingRules) {
  struct Case {
    std::string stored;
    EffectsPreferences expected;
  };
  // Unlike input preferences, text that is not JSON and an unknown field give kEffectsOff instead
  // of a Database error. follow_system false also gives kEffectsOff.
  const std::vector<Case> cases = {
      {"{}", EffectsPreferences{}},
      {"{\"style\":\"ripple\",\"intensity\":\"vivid\",\"follow_system\":true}",
       EffectsPreferences{EffectStyle::Ripple, EffectIntensity::Vivid, true}},
      {"{\"style\":\"ripple\",\"intensity\":\"vivid\",\"follow_system\":false}", kEffectsOff},
      {"not json", kEffectsOff},
      {"{\"style\":\"Ripple\"}", kEffectsOff},
      {"{\"enabled\":true}", kEffectsOff},
      {"{\"style\":\"particle_jump\"}", EffectsPreferences{EffectStyle::ParticleJump, EffectIntensity::Standard, true}},
  };
  for (const auto& c : cases) {
    put("crossing_effects_v1", "'" + c.stored + "'");
    EXPECT_EQ(load_crossing_effects(connection), Result<EffectsPreferences>(c.expected)) << c.stored;
  }
}

TEST_F(SettingsStore, SaversWriteTheRecordsJsonAndLaterSavesWin) {
  ASSERT_TRUE(save_clipboard_sync(connection, true));
  EXPECT_EQ(stored("clipboard_sync"), "true");
  ASSERT_TRUE(save_clipboard_sync(connection, false));
  EXPECT_EQ(stored("clipboard_sync"), "false");

  ASSERT_TRUE(save_desktop_preferences(connection, protocol::Settings{true, false, true, false}));
  EXPECT_EQ(stored("desktop_preferences"),
            "{\"start_with_windows\":true,\"keep_in_tray\":false,\"reconnect\":true,\"notifications\":false}");

  ASSERT_TRUE(save_input_preferences(connection, input(true, "gc_abc", "above", "deliberate")));
  EXPECT_EQ(stored("input_preferences_v1"),
            "{\"enabled\":true,\"target\":\"gc_abc\",\"side\":\"above\",\"feel\":\"deliberate\"}");
  ASSERT_TRUE(save_input_preferences(connection, input(false, std::nullopt, "left", "instant")));
  EXPECT_EQ(stored("input_preferences_v1"), "{\"enabled\":false,\"target\":null,\"side\":\"left\",\"feel\":\"instant\"}");

  ASSERT_TRUE(save_crossing_effects(connection, EffectsPreferences{EffectStyle::Off, EffectIntensity::Subtle, true}));
  EXPECT_EQ(stored("crossing_effects_v1"), "{\"style\":\"off\",\"intensity\":\"subtle\",\"follow_system\":true}");
  // Four rows for four keys after six saves shows that a later save replaces the row for its key.
  EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "4");
}

TEST_F(SettingsStore, RefusedSavesLeaveTheStoredValue) {
  ASSERT_TRUE(save_input_preferences(connection, input(false, std::nullopt, "left", "instant")));
  ASSERT_TRUE(save_crossing_effects(connection, EffectsPreferences{}));
  const auto input_before = stored("input_preferences_v1");
  const auto effects_before = stored("crossing_effects_v1");
  // Each is refused with State: enabled with no target, and a side or feel outside the accepted
  // ones, including one in another letter case.
  for (const auto& refused : {input(true, std::nullopt, "left", "instant"), input(false, std::nullopt, "up", "instant"),
                              input(false, std::nullopt, "left", "fast"), input(false, std::nullopt, "Left", "instant")}) {
    EXPECT_EQ(save_input_preferences(connection, refused).error(), UserErrorKind::State);
  }
  // The target's length is not checked when saving (only when loading).
  EXPECT_TRUE(save_input_preferences(connection, input(true, std::string(200, 'a'), "left", "instant")));
  // The 200-character target just saved is over the loader's 128 limit, so loading yields the
  // defaults, not the saved record.
  EXPECT_EQ(load_input_preferences(connection), Result<InputPreferences>(input(false, std::nullopt, "right", "instant")));
  ASSERT_TRUE(save_input_preferences(connection, input(false, std::nullopt, "left", "instant")));
  // Saving the first record again gives exactly the text read before, so the refused saves wrote
  // nothing.
  EXPECT_EQ(stored("input_preferences_v1"), input_before);

  // A record with follow_system false is refused when saved, matching the loader, which turns such
  // records into kEffectsOff.
  EXPECT_EQ(save_crossing_effects(connection, EffectsPreferences{EffectStyle::Ripple, EffectIntensity::Vivid, false})
                .error(),
            UserErrorKind::State);
  EXPECT_EQ(stored("crossing_effects_v1"), effects_before);
}

TEST_F(SettingsStore, SqlFailuresAreDatabaseErrors) {
  // The CHECK allows only values shorter than three characters, so every save's write fails, which
  // savers report as Database.
  sql("DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL CHECK(length(value) < 3));");
  EXPECT_EQ(save_clipboard_sync(connection, true).error(), UserErrorKind::Database);
  EXPECT_EQ(save_desktop_preferences(connection, protocol::Settings{}).error(), UserErrorKind::Database);
  // With the table gone every loader fails as Database, unlike a missing row, which gives
  // defaults.
  sql("DROP TABLE settings;");
  EXPECT_EQ(load_clipboard_sync(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(load_desktop_preferences(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(load_interface_language(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(load_input_preferences(connection).error(), UserErrorKind::Database);
  EXPECT_EQ(load_crossing_effects(connection).error(), UserErrorKind::Database);
}

}  // namespace
}  // namespace database
