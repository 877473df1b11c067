// Interface languages: the twelve string tables, the language the interface
// shows, and the translation of the texts the program shows itself.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace localization {

// The supported languages, in table order (the order decides
// normalize_locale's choice).
inline constexpr std::array<std::string_view, 12> SUPPORTED_LANGUAGES{
    "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "es-ES", "fr-FR", "de-DE", "pt-BR", "ru-RU", "ar", "hi-IN"};

// One string table (key to text), and every table by language code.
using StringTable = std::unordered_map<std::string, std::string>;
using LocaleTable = std::unordered_map<std::string, StringTable>;

// A language code and its table as JSON text.
struct LocaleBundle {
  std::string_view code;
  std::string_view json;
};

// The twelve tables compiled into the program, in table order.
std::span<const LocaleBundle> embedded_locale_bundles() noexcept;

// Parses each bundle's JSON object and stores its texts under its code
// (members whose value is not a text are left out). False when a bundle is
// not a JSON object; the others are still stored.
bool parse_bundle(std::span<const LocaleBundle> bundles, LocaleTable& into);

// The embedded tables, parsed.
LocaleTable build_locale_table();

// The text of `key` in the language `code`; else its English text; else the
// key itself. The tables are built on the first call, once, also when several
// threads make it together.
std::string translate(std::string_view code, std::string_view key);

// The language the interface shows: `setting` when it is one of the twelve
// codes exactly, else the supported language closest to `display_language`
// (zh-Hant, -TW, -HK, -MO give zh-TW, other Chinese zh-CN, otherwise the
// primary language decides), else "en-US".
std::string normalize_locale(std::string_view setting, std::string_view display_language);

// True exactly for "automatic" and the twelve supported language codes
// (exact, case-sensitive).
bool is_supported_language(std::string_view value) noexcept;

// The desktop's display-language tag, for example "fr-CA", chosen as gettext
// chooses: the locale (LC_ALL, LC_MESSAGES, LANG) when it is C or POSIX or
// unset gives "en-US" and LANGUAGE is ignored; otherwise the first entry of
// LANGUAGE that names a supported language, else the locale's own tag.
std::string system_ui_language();

// The language tag of a locale name: "fr_CA.UTF-8" gives "fr-CA", "de" gives
// "de", a Chinese script form gives its written form ("zh_Hant_HK" zh-TW,
// "zh_Hans" zh-CN); "C", "POSIX", an empty name or one that names no
// language give "en-US".
std::string language_tag_from_locale(std::string_view locale);

}  // namespace localization
