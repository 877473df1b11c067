#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace
