#include "platform/display_language.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

bool is_c_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  return locale == "C" || locale == "POSIX";
}

}  // namespace

std::vector<std::string> display_locales() {
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  if (locale.empty() || is_c_locale(locale)) return {};

  std::vector<std::string> out;
  if (const char* language = std::getenv("LANGUAGE")) {
    for (std::string_view list(language);;) {
      const auto colon = list.find(':');
      const std::string_view entry = list.substr(0, colon);
      if (!entry.empty()) out.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  out.emplace_back(locale);
  return out;
}

}  // namespace platform
