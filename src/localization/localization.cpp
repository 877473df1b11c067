/*
 * Builds a per-language string table from JSON bundles compiled into the program, answers text
 * lookups from it, and chooses which supported language the interface shows. The table is built
 * once, on the first lookup, through build_locale_table and parse_bundle. translate then tries the
 * requested language, then English, then the key itself. normalize_locale maps a stored setting or
 * a display-language string onto one of SUPPORTED_LANGUAGES. system_ui_language walks the
 * platform's display locales through tag_of_locale and names_supported_language.
 */
#include "localization/localization.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/display_language.hpp"

namespace localization {

namespace {

constexpr std::string_view kAutomatic = "automatic";
constexpr std::string_view kFallback = "en-US";

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Only ASCII letters change case and every other byte passes through, so the result does not
// depend on the C library's current locale.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A linear, case-sensitive scan of the twelve codes, so "en-us" is not a code.
bool is_code(std::string_view value) noexcept {
  for (auto code : SUPPORTED_LANGUAGES)
    if (code == value) return true;
  return false;
}

const LocaleTable& locale_table() {
  // A function-local static is initialised once, on the first call, and the language makes that
  // initialisation safe when several threads call together.
  static const LocaleTable table = build_locale_table();
  return table;
}

const std::string* find_text(const LocaleTable& table, std::string_view code, std::string_view key) {
  // The maps are keyed by std::string with no transparent lookup, so each search builds a
  // temporary string.
  auto language = table.find(std::string(code));
  if (language == table.end()) return nullptr;
  auto text = language->second.find(std::string(key));
  return text == language->second.end() ? nullptr : &text->second;
}

}  // namespace

bool parse_bundle(std::span<const LocaleBundle> bundles, LocaleTable& into) {
  bool all = true;
  for (const auto& bundle : bundles) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so that
    // bundle is skipped and the result becomes false.
    auto json = nlohmann::json::parse(bundle.json.begin(), bundle.json.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
      all = false;
      continue;
    }
    StringTable texts;
    texts.reserve(json.size());
    for (auto& [key, value] : json.items())
      if (value.is_string()) texts.insert_or_assign(key, value.get<std::string>());
    // A later bundle with the same code replaces the earlier table as a whole rather than merging
    // with it.
    into.insert_or_assign(std::string(bundle.code), std::move(texts));
  }
  // An empty span gives true and leaves `into` unchanged.
  return all;
}

LocaleTable build_locale_table() {
  LocaleTable table;
  table.reserve(SUPPORTED_LANGUAGES.size());
  // The embedded tables are checked when they are built into the program; a
  // table that did not parse would be missing here, and its texts would fall
  // back to English.
  parse_bundle(embedded_locale_bundles(), table);
  return table;
}

std::string translate(std::string_view code, std::string_view key) {
  const auto& table = locale_table();
  // Example: a key missing from the de-DE table but present in en-US gives the English text, and a
  // key missing from both comes back unchanged.
  if (const auto* text = find_text(table, code, key)) return *text;
  if (const auto* text = find_text(table, kFallback, key)) return *text;
  return std::string(key);
}

std::string normalize_locale(std::string_view setting, std::string_view display_language) {
  // "automatic" is not one of the codes, so it falls through to the display language.
  if (is_code(setting)) return std::string(setting);

  while (!display_language.empty() && is_space(display_language.front())) display_language.remove_prefix(1);
  while (!display_language.empty() && is_space(display_language.back())) display_language.remove_suffix(1);
  std::string tag;
  for (char c : display_language) tag += c == '_' ? '-' : lower(c);
  std::vector<std::string_view> subtags;
  // Underscores have already become dashes, so "zh_Hant_HK" splits into zh, hant and hk. An empty
  // string still yields one empty subtag, so front() below always exists.
  for (std::string_view rest = tag;;) {
    auto dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }

  // "zh-hk" and "zh-hant" give zh-TW, while "zh" and "zh-sg" give zh-CN.
  if (subtags.front() == "zh") {
    for (auto subtag : subtags)
      if (subtag == "tw" || subtag == "hk" || subtag == "mo" || subtag == "hant") return "zh-TW";
    return "zh-CN";
  }
  // The first code with the same primary subtag wins: "pt-PT" gives pt-BR and "en-GB" gives en-US.
  // For "ar", find returns npos, so the whole code is compared.
  for (auto code : SUPPORTED_LANGUAGES) {
    // The codes' primary subtags are lower case already.
    if (code.substr(0, code.find('-')) == subtags.front()) return std::string(code);
  }
  return std::string(kFallback);
}

bool is_supported_language(std::string_view value) noexcept { return value == kAutomatic || is_code(value); }

namespace {

// The tag of a locale name, or nothing when it names no language.
std::optional<std::string> tag_of_locale(std::string_view locale) {
  // language[_Script][_territory][.codeset][@modifier]; "-" may stand for "_".
  locale = locale.substr(0, locale.find_first_of(".@"));
  // "fr_CA.UTF-8@euro" is cut to "fr_CA" before these checks.
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  auto sep = locale.find_first_of("_-");
  std::string_view language = locale.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1);

  if (language.size() < 2 || language.size() > 3) return std::nullopt;
  std::string tag;
  for (char c : language) {
    if (!is_alpha(c)) return std::nullopt;
    tag += lower(c);
  }
  if (sep == std::string_view::npos) return tag;

  // A script subtag: four letters. Chinese takes its written form from it
  // (Hant traditional, Hans simplified), whatever the territory.
  std::string_view script;
  // The script is exactly four letters followed by the end or a separator. "Hant_HK" gives the
  // script Hant and leaves HK; "Latn" alone leaves nothing.
  if (rest.size() >= 4 && (rest.size() == 4 || rest[4] == '_' || rest[4] == '-') &&
      std::all_of(rest.begin(), rest.begin() + 4, is_alpha)) {
    script = rest.substr(0, 4);
    rest = rest.size() == 4 ? std::string_view() : rest.substr(5);
  }
  if (tag == "zh" && !script.empty()) {
    std::string lowered;
    for (char c : script) lowered += lower(c);
    if (lowered == "hant") return "zh-TW";
    if (lowered == "hans") return "zh-CN";
  }
  // A script with no territory, such as "sr_Latn", keeps only the language: "sr".
  if (!script.empty() && rest.empty()) return tag;

  const std::string_view territory = rest;
  // A territory is two letters or three digits, so "es_419" gives "es-419". Anything else, such as
  // "de_DE_x", rejects the whole name.
  bool letters = territory.size() == 2 && is_alpha(territory[0]) && is_alpha(territory[1]);
  bool digits = territory.size() == 3 && is_digit(territory[0]) && is_digit(territory[1]) && is_digit(territory[2]);
  if (!letters && !digits) return std::nullopt;
  tag += '-';
  for (char c : territory) tag += upper(c);
  return tag;
}

// Whether one of the twelve codes has the tag's primary language.
bool names_supported_language(std::string_view tag) {
  // "fr-CA" compares "fr", so a regional variant still counts as supported.
  const auto primary = tag.substr(0, tag.find('-'));
  for (auto code : SUPPORTED_LANGUAGES)
    if (code.substr(0, code.find('-')) == primary) return true;
  return false;
}

}  // namespace

std::string language_tag_from_locale(std::string_view locale) {
  // A name that fails to parse, "C" or "POSIX" gives en-US.
  return tag_of_locale(locale).value_or(std::string(kFallback));
}

std::string system_ui_language() {
  // The first preference that names a supported language, else the locale
  // itself (the last entry), which the interface then shows in English.
  const auto locales = platform::display_locales();
  for (const auto& locale : locales) {
    auto tag = tag_of_locale(locale);
    // Preferences are tried in order, so ["it_IT", "fr_CA"] gives "fr-CA".
    if (tag && names_supported_language(*tag)) return *tag;
  }
  if (locales.empty()) return std::string(kFallback);
  // The last entry's tag is returned even when unsupported, for example "it-IT", and translate
  // then falls back to English.
  return language_tag_from_locale(locales.back());
}

}  // namespace localization
