#include "platform/display_language.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {

std::optional<std::string> display_locale() {
  if (const char* language = std::getenv("LANGUAGE")) {
    // A colon-separated list of preferences; the first entry that is set wins.
    std::string_view list(language);
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view first = list.substr(0, colon);
      if (!first.empty()) return std::string(first);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace platform
