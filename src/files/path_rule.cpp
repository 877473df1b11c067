/*
 * Checks paths and identifiers received in manifests. check_relative_path decodes strict UTF-8 and
 * splits it at '/', feeding each code point into a Component that tracks its length, end
 * characters, upper-cased stem and forbidden characters. Component::ok then applies the
 * per-component rules, while a running total caps the whole path's UTF-16 length. utf16_units,
 * is_sha256_hex and is_uuid_text serve the manifest code.
 */
#include "files/path_rule.hpp"

#include <array>
#include <string>

namespace files {
namespace {

// Decodes one UTF-8 sequence at `i`; returns false on malformed input.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
    return true;
  }
  std::size_t len;
  char32_t min;
  // The lead byte gives the sequence length, its payload bits and the smallest code point that
  // length may encode.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the string is malformed.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Upper-cases what can turn a stem into a reserved name: ASCII letters, and
// the two non-ASCII letters whose upper case is ASCII (dotless i, long s).
// Anything else that is not ASCII keeps the stem from matching.
char32_t upper(char32_t c) noexcept {
  if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
  if (c == 0x0131) return U'I';
  if (c == 0x017F) return U'S';
  return c;
}

// What the rule needs to know of one component, gathered as it is decoded.
struct Component {
  static constexpr std::size_t kStemKeep = 8;  // longer stems are never reserved
  std::size_t chars = 0;
  std::size_t units = 0;
  std::size_t stem_len = 0;
  bool stem_done = false;
  bool bad_char = false;
  char32_t first = 0;
  char32_t second = 0;
  char32_t last = 0;
  std::array<char32_t, kStemKeep> stem{};

  void add(char32_t cp) noexcept {
    if (chars == 0) first = cp;
    if (chars == 1) second = cp;
    ++chars;
    // Code points above U+FFFF take two UTF-16 units.
    units += cp >= 0x10000 ? 2 : 1;
    last = cp;
    if (!stem_done) {
      // The stem ends at the first dot, so "con.txt" has stem "CON". Characters past the eighth
      // are counted but not stored.
      if (cp == U'.') {
        stem_done = true;
      } else {
        if (stem_len < kStemKeep) stem[stem_len] = upper(cp);
        ++stem_len;
      }
    }
    if (cp < 0x20) bad_char = true;
    switch (cp) {
      case U'<': case U'>': case U':': case U'\\': case U'|': case U'?': case U'*': case U'"':
        bad_char = true;
        break;
      default:
        break;
    }
  }

  bool reserved() const noexcept {
    // The longest reserved names have seven characters.
    if (stem_len > 7) return false;
    std::u32string_view s(stem.data(), stem_len);
    static constexpr std::array<std::u32string_view, 6> kNames{U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
    for (auto n : kNames)
      if (s == n) return true;
    if (s.size() == 4 && (s.starts_with(U"COM") || s.starts_with(U"LPT"))) {
      char32_t d = s[3];
      // Superscript one, two and three also count as port digits, so "COM²" is reserved.
      if ((d >= U'1' && d <= U'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3) return true;
    }
    return false;
  }

  bool ok() const noexcept {
    if (chars == 0) return false;
    if (chars == 1 && first == U'.') return false;
    if (chars == 2 && first == U'.' && second == U'.') return false;
    // A trailing space or dot is refused, so "con." and "a " both fail.
    if (last == U' ' || last == U'.') return false;
    if (reserved()) return false;
    if (units > MAX_COMPONENT_UNITS) return false;
    return !bad_char;
  }
};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view s) noexcept {
  for (char c : s)
    if (hex_value(c) < 0) return false;
  return true;
}

bool hyphenated(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hex_value(s[i]) < 0) return false;
  }
  return true;
}

}  // namespace

std::ptrdiff_t utf16_units(std::string_view s) noexcept {
  std::ptrdiff_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (!decode(s, i, cp)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

VoidResult check_relative_path(std::string_view path) {
  if (path.empty()) return fail(UserErrorKind::Protocol);
  Component component;
  std::size_t total_units = 0;
  std::size_t i = 0;
  while (true) {
    // The end of the string or a slash closes a component. An empty one from "a//b", "/a" or "a/"
    // fails ok().
    if (i == path.size() || path[i] == '/') {
      if (!component.ok()) return fail(UserErrorKind::Protocol);
      if (i == path.size()) break;
      // The slash itself counts one unit toward the path total.
      ++total_units;
      ++i;
      component = Component{};
      continue;
    }
    char32_t cp;
    if (!decode(path, i, cp)) return fail(UserErrorKind::Protocol);
    component.add(cp);
    total_units += cp >= 0x10000 ? 2 : 1;
    // Checked per code point, so an overlong path fails before it is fully decoded.
    if (total_units > MAX_RELATIVE_PATH_UNITS) return fail(UserErrorKind::Protocol);
  }
  return {};
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts 32 bare hex digits, the 36-character hyphenated form, that form in braces (38), or it
// with a "urn:uuid:" prefix (45); hex of either case.
bool is_uuid_text(std::string_view t) noexcept {
  switch (t.size()) {
    case 32:
      return all_hex(t);
    case 36:
      return hyphenated(t);
    case 38:
      return t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36));
    case 45:
      return t.starts_with("urn:uuid:") && hyphenated(t.substr(9));
    default:
      return false;
  }
}

}  // namespace files
