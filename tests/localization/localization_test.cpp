#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localization/localization.hpp"

namespace {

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
  const Case cases[] = {
      {"fr_CA.UTF-8", "fr-CA"}, {"de_DE", "de-DE"},     {"pt_BR.utf8@euro", "pt-BR"}, {"sr_RS@latin", "sr-RS"},
      {"de", "de"},             {"C", "en-US"},         {"POSIX", "en-US"},           {"C.UTF-8", "en-US"},
      {"", "en-US"},            {"es_419", "es-419"},   {"EN_us", "en-US"},           {"x", "en-US"},
      {"1234_AB", "en-US"},     {"en_USA", "en-US"},    {"zh-TW", "zh-TW"},
  };
  for (const auto& c : cases) EXPECT_EQ(localization::language_tag_from_locale(c.locale), c.tag) << c.locale;
}

class Environment {
 public:
  Environment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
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
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  static std::size_t index(const char* name) {
    for (std::size_t i = 0; i < 4; ++i)
      if (std::string(kNames[i]) == name) return i;
    return 0;
  }
  std::optional<std::string> saved_[4];
};

TEST(Languages, SystemLanguageFollowsTheLocaleEnvironmentInOrder) {
  Environment env;
  EXPECT_EQ(localization::system_ui_language(), "en-US");
  setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(localization::system_ui_language(), "ja-JP");
  setenv("LC_MESSAGES", "ko_KR.UTF-8", 1);
  EXPECT_EQ(localization::system_ui_language(), "ko-KR");
  setenv("LC_ALL", "", 1);  // set but empty: skipped
  EXPECT_EQ(localization::system_ui_language(), "ko-KR");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(localization::system_ui_language(), "en-US");
  setenv("LANGUAGE", ":fr_CA:de", 1);
  EXPECT_EQ(localization::system_ui_language(), "fr-CA");
}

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
  ASSERT_EQ(bundles.size(), localization::SUPPORTED_LANGUAGES.size());
  localization::LocaleTable table;
  EXPECT_TRUE(localization::parse_bundle(bundles, table));
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    EXPECT_EQ(bundles[i].code, localization::SUPPORTED_LANGUAGES[i]);
    ASSERT_TRUE(table.contains(std::string(bundles[i].code))) << bundles[i].code;
    EXPECT_EQ(table[std::string(bundles[i].code)].size(), 190u) << bundles[i].code;
  }
}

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
    EXPECT_EQ(localization::translate("en-US", key), text);
    EXPECT_EQ(localization::translate("nl-NL", key), text) << "an unknown code falls back to English";
    EXPECT_EQ(localization::translate("de-de", key), text) << "codes are exact";
  }
  EXPECT_EQ(localization::translate("de-DE", "trayExit"), "Wickerfrond beenden");
  EXPECT_EQ(localization::translate("ja-JP", "settings"), "\u8a2d\u5b9a");
  EXPECT_EQ(localization::translate("de-DE", "noSuchKey"), "noSuchKey");
  EXPECT_EQ(localization::translate("", ""), "");
}

TEST(Tables, ConcurrentFirstUsersShareOneTable) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = localization::translate("fr-FR", "trayExit"); });
  for (auto& t : threads) t.join();
  for (const auto& text : seen) EXPECT_EQ(text, "Quitter Wickerfrond");
}

}  // namespace
