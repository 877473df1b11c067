/*
 * Checks, through tables of cases, how the localization module turns locale names, gettext
 * environment variables and settings into one of its supported codes, and how it loads and looks
 * up its embedded string tables. Each environment case builds an Environment guard first, so
 * system_ui_language sees only the variables that case sets, and the old values return when the
 * case ends. The table tests tie bundle order to SUPPORTED_LANGUAGES, pin the key count per
 * language and check the fallback from an unknown code to English and then to the key itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localization/localization.hpp"

namespace {

// Matching is exact: no case folding, no trimming, no underscore form, and a bare primary subtag
// such as "en" is rejected while "ar" is accepted on its own.
TEST(Languages, SupportedExactly) {
  for (const char* tag : {"automatic", "ar", "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "es-ES", "fr-FR", "de-DE",
                          "pt-BR", "ru-RU", "hi-IN"}) {
    EXPECT_TRUE(localization::is_supported_language(tag)) << tag;
  }
  for (const char* tag : {"", "en", "en-us", "EN-US", "en_US", "fr-CA", " en-US", "en-US ", "Automatic", "ar-SA"}) {
    EXPECT_FALSE(localization::is_supported_language(tag)) << tag;
  }
}

TEST(Languages, TagFromLocaleName) {
  struct Case {
    const char* locale;
    const char* tag;
  };
  // Codeset and modifier are dropped and the underscore becomes a dash, so "pt_BR.utf8@euro" gives
  // "pt-BR" and "EN_us" gives "en-US"; anything malformed, such as "en_USA" with its three-letter
  // region, falls back to "en-US".
  const Case cases[] = {
      {"fr_CA.UTF-8", "fr-CA"}, {"de_DE", "de-DE"},     {"pt_BR.utf8@euro", "pt-BR"}, {"sr_RS@latin", "sr-RS"},
      {"de", "de"},             {"C", "en-US"},         {"POSIX", "en-US"},           {"C.UTF-8", "en-US"},
      {"", "en-US"},            {"es_419", "es-419"},   {"EN_us", "en-US"},           {"x", "en-US"},
      {"1234_AB", "en-US"},     {"en_USA", "en-US"},    {"zh-TW", "zh-TW"},
      // Script forms: Chinese takes its written form from the script.
      {"zh_Hant_TW.UTF-8", "zh-TW"}, {"zh-Hant", "zh-TW"}, {"zh_Hant_HK", "zh-TW"}, {"zh_Hans", "zh-CN"},
      {"zh_Hans_HK", "zh-CN"},       {"zh-hans-SG", "zh-CN"}, {"sr_Latn_RS", "sr-RS"}, {"sr_Latn", "sr"},
  };
  for (const auto& c : cases) EXPECT_EQ(localization::language_tag_from_locale(c.locale), c.tag) << c.locale;
}

// Clears the four variables on construction and restores them on destruction, so each case starts
// from all of them unset.
class Environment {
 public:
  Environment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An optional keeps "unset" apart from "set to empty", which the cases treat differently.
      saved_[index(name)] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  ~Environment() {
    for (const char* name : kNames) {
      const auto& v = saved_[index(name)];
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    }
  }
  // The order matches the Case fields language, lc_all, lc_messages, lang, which the loop below
  // relies on when it indexes by position.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  // Linear search over kNames; a name not in the list maps to slot 0.
  static std::size_t index(const char* name) {
    for (std::size_t i = 0; i < 4; ++i)
      if (std::string(kNames[i]) == name) return i;
    return 0;
  }
  std::optional<std::string> saved_[4];
};

// Example: LANGUAGE "nl_NL:sv::pt_PT" with LANG de_DE skips nl_NL, sv and the empty entry, takes
// "pt-PT" as the tag, and normalize_locale maps that by its primary subtag to "pt-BR".
TEST(Languages, SystemLanguageIsChosenAsGettextChoosesIt) {
  struct Case {
    const char* language;  // LANGUAGE; nullptr: unset
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* tag;    // system_ui_language()
    const char* shown;  // the interface language it gives under "automatic"
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "en-US", "en-US"},
      {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja-JP", "ja-JP"},
      // LC_ALL before LC_MESSAGES before LANG; set but empty is skipped.
      {nullptr, nullptr, "ko_KR.UTF-8", "ja_JP.UTF-8", "ko-KR", "ko-KR"},
      {nullptr, "", "ko_KR.UTF-8", "ja_JP.UTF-8", "ko-KR", "ko-KR"},
      {nullptr, "ru_RU.UTF-8", "ko_KR.UTF-8", "ja_JP.UTF-8", "ru-RU", "ru-RU"},
      // LANGUAGE is walked entry by entry; the first supported one wins.
      {"nl:de", nullptr, nullptr, "en_US.UTF-8", "de", "de-DE"},
      {":fr_CA:de", nullptr, nullptr, "en_US.UTF-8", "fr-CA", "fr-FR"},
      {"nl_NL:sv::pt_PT", nullptr, nullptr, "de_DE.UTF-8", "pt-PT", "pt-BR"},
      {"en_GB:de", nullptr, nullptr, "de_DE.UTF-8", "en-GB", "en-US"},
      {"zh_Hant_TW:ja", nullptr, nullptr, "en_US.UTF-8", "zh-TW", "zh-TW"},
      // No supported entry: the locale itself.
      {"nl:sv", nullptr, nullptr, "es_MX.UTF-8", "es-MX", "es-ES"},
      {"nl:sv", nullptr, nullptr, "it_IT.UTF-8", "it-IT", "en-US"},
      {"", nullptr, nullptr, "ar_SA.UTF-8", "ar-SA", "ar"},
      // Under C or POSIX, or with no locale at all, English; LANGUAGE is ignored.
      {"de:fr", "C", "ko_KR.UTF-8", "ja_JP.UTF-8", "en-US", "en-US"},
      {"de:fr", nullptr, "POSIX", "ja_JP.UTF-8", "en-US", "en-US"},
      {"de:fr", nullptr, nullptr, "C.UTF-8", "en-US", "en-US"},
      {"de:fr", nullptr, nullptr, nullptr, "en-US", "en-US"},
      {"de:fr", "", "", "", "en-US", "en-US"},
      // Script forms of Chinese in the locale too.
      {nullptr, nullptr, nullptr, "zh_Hant_TW.UTF-8", "zh-TW", "zh-TW"},
      {nullptr, nullptr, "zh_Hans_HK.UTF-8", "en_US.UTF-8", "zh-CN", "zh-CN"},
      {nullptr, nullptr, nullptr, "zh_HK.UTF-8", "zh-HK", "zh-TW"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so one case's variables never leak into the next.
    Environment env;
    const char* values[] = {c.language, c.lc_all, c.lc_messages, c.lang};
    for (std::size_t i = 0; i < 4; ++i)
      if (values[i]) setenv(Environment::kNames[i], values[i], 1);
    const auto tag = localization::system_ui_language();
    // Names all four variables, quoted or "unset", so a failure shows the whole environment it
    // came from.
    const auto label = [&] {
      std::string out;
      for (std::size_t i = 0; i < 4; ++i)
        out += std::string(Environment::kNames[i]) + "=" + (values[i] ? "\"" + std::string(values[i]) + "\"" : "unset") + " ";
      return out;
    }();
    EXPECT_EQ(tag, c.tag) << label;
    // Checks what the interface would show with the setting left on "automatic".
    EXPECT_EQ(localization::normalize_locale("automatic", tag), c.shown) << label;
  }
}

// A setting wins only when it is exactly a code; otherwise the display language is trimmed,
// case-folded and matched by primary subtag, which is why "zhx-TW" gives "en-US" but "zh_MO" gives
// "zh-TW".
TEST(Languages, NormalizeLocale) {
  struct Case {
    const char* setting;
    const char* display;
    const char* language;
  };
  const Case cases[] = {
      // A setting that is one of the codes wins, whatever the display language.
      {"de-DE", "ja-JP", "de-DE"},
      {"ar", "", "ar"},
      // Anything else follows the display language, by its primary subtag.
      {"automatic", "fr-CA", "fr-FR"},
      {"automatic", "pt-PT", "pt-BR"},
      {"automatic", "es-MX", "es-ES"},
      {"automatic", "en-GB", "en-US"},
      {"automatic", "ar-SA", "ar"},
      {"automatic", "it-IT", "en-US"},
      {"automatic", "HI_in", "hi-IN"},
      {"automatic", "  ru-RU\t", "ru-RU"},
      {"de-de", "ko-KR", "ko-KR"},  // not a code in another letter case
      {"", "ja", "ja-JP"},
      // Chinese: traditional for Taiwan, Hong Kong, Macao and Hant, else simplified.
      {"automatic", "zh-HK", "zh-TW"},
      {"automatic", "zh-Hant-TW", "zh-TW"},
      {"automatic", "zh_MO", "zh-TW"},
      {"automatic", "zh-Hant", "zh-TW"},
      {"automatic", "zh-CN", "zh-CN"},
      {"automatic", "zh-SG", "zh-CN"},
      {"automatic", "zh", "zh-CN"},
      {"automatic", "zhx-TW", "en-US"},
      // Nothing to go by.
      {"automatic", "", "en-US"},
      {"automatic", "   ", "en-US"},
      {"automatic", "-", "en-US"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localization::normalize_locale(c.setting, c.display), c.language)
        << "setting " << c.setting << ", display " << c.display;
}

TEST(Tables, EmbeddedInTableOrderAndComplete) {
  auto bundles = localization::embedded_locale_bundles();
  // Bundles must line up one to one with SUPPORTED_LANGUAGES in the same order.
  ASSERT_EQ(bundles.size(), localization::SUPPORTED_LANGUAGES.size());
  localization::LocaleTable table;
  EXPECT_TRUE(localization::parse_bundle(bundles, table));
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    EXPECT_EQ(bundles[i].code, localization::SUPPORTED_LANGUAGES[i]);
    ASSERT_TRUE(table.contains(std::string(bundles[i].code))) << bundles[i].code;
    // Every language must carry all 212 keys, the same count the English table has.
    EXPECT_EQ(table[std::string(bundles[i].code)].size(), 212u) << bundles[i].code;
  }
}

// parse_bundle reports false when any bundle fails, yet still stores the ones that parsed; the
// truncated "yy" and the array "zz" are skipped.
TEST(Tables, ParseBundleStoresEachObjectAndSkipsWhatIsNotOne) {
  const localization::LocaleBundle bundles[] = {
      {"xx", R"({"a": "A", "n": 3, "o": {"b": "B"}})"},
      {"yy", R"({"a": )"},
      {"zz", R"(["a"])"},
      {"ww", R"({"a": "W"})"},
  };
  localization::LocaleTable table;
  EXPECT_FALSE(localization::parse_bundle(bundles, table));
  ASSERT_EQ(table.size(), 2u);
  // Only string values are kept, so the number "n" and the object "o" are dropped from "xx".
  EXPECT_EQ(table["xx"], (localization::StringTable{{"a", "A"}}));
  EXPECT_EQ(table["ww"], (localization::StringTable{{"a", "W"}}));
}

TEST(Tables, TranslateFallsBackToEnglishThenToTheKey) {
  // The texts the program translates itself, in English.
  const std::pair<const char*, const char*> english[] = {
      {"trayOpen", "Open Wickerfrond"},
      {"trayResume", "Sharing is paused \u2014 resume"},
      {"trayPause", "Sharing is on \u2014 pause"},
      {"trayUnavailable", "Wickerfrond \u2014 sharing unavailable"},
      {"trayOn", "Wickerfrond \u2014 clipboard sharing on"},
      {"trayPaused", "Wickerfrond \u2014 sharing paused"},
      {"trayStarting", "Wickerfrond \u2014 starting"},
      {"trayExit", "Exit Wickerfrond"},
      {"settings", "Settings"},
      {"help", "Help"},
  };
  for (const auto& [key, text] : english) {
    // Lookup order is the code's table, then the English table, then the key itself.
    EXPECT_EQ(localization::translate("en-US", key), text);
    EXPECT_EQ(localization::translate("nl-NL", key), text) << "an unknown code falls back to English";
    EXPECT_EQ(localization::translate("de-de", key), text) << "codes are exact";
  }
  EXPECT_EQ(localization::translate("de-DE", "trayExit"), "Wickerfrond beenden");
  EXPECT_EQ(localization::translate("ja-JP", "settings"), "\u8a2d\u5b9a");
  EXPECT_EQ(localization::translate("de-DE", "noSuchKey"), "noSuchKey");
  // An empty code and an empty key give back the empty key.
  EXPECT_EQ(localization::translate("", ""), "");
}

// Eight threads call translate at once; each must get the full French text, so loading the tables
// on first use must not hand any thread a partial table.
TEST(Tables, ConcurrentFirstUsersShareOneTable) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = localization::translate("fr-FR", "trayExit"); });
  for (auto& t : threads) t.join();
  for (const auto& text : seen) EXPECT_EQ(text, "Quitter Wickerfrond");
}

}  // namespace
