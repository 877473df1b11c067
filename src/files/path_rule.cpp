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
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Upper-cases what can turn a stem into a reserved name: ASCII letters, and
// the two non-ASCII letters whose upper case is ASCII (dotless i, long s).
// Anything else that is not ASCII keeps the stem from matching.
std::u32string upper_stem(std::u32string_view stem) {
  std::u32string out;
  out.reserve(stem.size());
  for (char32_t c : stem) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    else if (c == 0x0131) c = U'I';
    else if (c == 0x017F) c = U'S';
    out.push_back(c);
  }
  return out;
}

bool is_reserved_stem(std::u32string_view component) {
  auto dot = component.find(U'.');
  auto stem = upper_stem(component.substr(0, dot == std::u32string_view::npos ? component.size() : dot));
  static constexpr std::array<std::u32string_view, 6> kNames{U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (auto n : kNames)
    if (stem == n) return true;
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT"))) {
    char32_t d = stem[3];
    if ((d >= U'1' && d <= U'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3) return true;
  }
  return false;
}

bool component_ok(std::u32string_view c, std::size_t units) {
  if (c.empty() || c == U"." || c == U"..") return false;
  if (c.back() == U' ' || c.back() == U'.') return false;
  if (is_reserved_stem(c)) return false;
  if (units > MAX_COMPONENT_UNITS) return false;
  for (char32_t ch : c) {
    if (ch < 0x20) return false;
    switch (ch) {
      case U'<': case U'>': case U':': case U'\\': case U'|': case U'?': case U'*': case U'"':
        return false;
      default:
        break;
    }
  }
  return true;
}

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
  std::u32string component;
  std::size_t component_units = 0;
  std::size_t total_units = 0;
  std::size_t i = 0;
  while (true) {
    if (i == path.size() || path[i] == '/') {
      if (!component_ok(component, component_units)) return fail(UserErrorKind::Protocol);
      if (i == path.size()) break;
      ++total_units;
      ++i;
      component.clear();
      component_units = 0;
      continue;
    }
    char32_t cp;
    if (!decode(path, i, cp)) return fail(UserErrorKind::Protocol);
    std::size_t u = cp >= 0x10000 ? 2 : 1;
    component.push_back(cp);
    component_units += u;
    total_units += u;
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
