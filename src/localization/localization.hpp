// Interface languages.
#pragma once

#include <string>
#include <string_view>

namespace localization {

// True exactly for "automatic" and the twelve supported language tags
// (exact, case-sensitive).
bool is_supported_language(std::string_view value) noexcept;

// The desktop's display-language tag, for example "fr-CA"; "en-US" when it
// cannot be read.
std::string system_ui_language();

// The language tag of a locale name: "fr_CA.UTF-8" gives "fr-CA", "de" gives
// "de"; "C", "POSIX", an empty name or one that names no language give
// "en-US".
std::string language_tag_from_locale(std::string_view locale);

}  // namespace localization
