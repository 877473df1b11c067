#include "localization/localization.hpp"

#include <array>

#include "platform/display_language.hpp"

namespace localization {

namespace {

constexpr std::array<std::string_view, 13> kSupported{"automatic", "ar",    "en-US", "zh-CN", "zh-TW",
                                                      "ja-JP",     "ko-KR", "es-ES", "fr-FR", "de-DE",
                                                      "pt-BR",     "ru-RU", "hi-IN"};

constexpr std::string_view kFallback = "en-US";

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_supported_language(std::string_view value) noexcept {
  for (auto tag : kSupported)
    if (tag == value) return true;
  return false;
}

std::string language_tag_from_locale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::string(kFallback);
  auto sep = locale.find_first_of("_-");
  std::string_view language = locale.substr(0, sep);
  std::string_view territory = sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1);

  if (language.size() < 2 || language.size() > 3) return std::string(kFallback);
  std::string tag;
  for (char c : language) {
    if (!is_alpha(c)) return std::string(kFallback);
    tag += lower(c);
  }
  if (sep == std::string_view::npos) return tag;
  bool letters = territory.size() == 2 && is_alpha(territory[0]) && is_alpha(territory[1]);
  bool digits = territory.size() == 3 && is_digit(territory[0]) && is_digit(territory[1]) && is_digit(territory[2]);
  if (!letters && !digits) return std::string(kFallback);
  tag += '-';
  for (char c : territory) tag += upper(c);
  return tag;
}

std::string system_ui_language() {
  auto locale = platform::display_locale();
  if (!locale) return std::string(kFallback);
  return language_tag_from_locale(*locale);
}

}  // namespace localization
