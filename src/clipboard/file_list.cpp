/*
 * Converts between clipboard file lists and local paths. It parses and builds file URI lists, both
 * the plain form and the one headed by copy or cut, hashes a path list as UTF-16, and converts
 * clipboard text between Latin-1 and UTF-8. Parsing checks every path against the file-name and
 * file-list limits. A small UTF-8 decoder, shared by the hash and the Latin-1 helpers, refuses
 * ill-formed sequences.
 */
#include "clipboard/file_list.hpp"

#include <cstdint>

#include "files/path_rule.hpp"
#include "protocol/rules.hpp"

namespace clipboard {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path of one file URI, decoded; nothing when it is refused.
std::optional<std::string> path_of_uri(std::string_view uri) {
  if (!starts_with_nocase(uri, "file://")) return std::nullopt;
  uri.remove_prefix(7);
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && !(host.size() == 9 && starts_with_nocase(host, "localhost"))) return std::nullopt;
  const std::string_view encoded = uri.substr(slash);
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // An escaped NUL is refused, and a malformed or short escape refuses the whole URI.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
    i += 2;
  }
  // A literal NUL is refused as well; trailing slashes are then trimmed down to a lone root slash.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '/';
}

std::string file_uri(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(7 + path.size() * 3);
  for (const unsigned char c : path) {
    if (unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(digits[c >> 4]);
      uri.push_back(digits[c & 15]);
    }
  }
  return uri;
}

// Decodes one UTF-8 sequence at `i`; nothing when ill-formed.
std::optional<std::uint32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  std::uint32_t cp = 0;
  if (c0 < 0x80) {
    ++i;
    return c0;
  } else if (c0 >= 0xC2 && c0 <= 0xDF) {
    extra = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    extra = 2;
    cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    extra = 3;
    cp = c0 & 0x07;
  } else {
    return std::nullopt;
  }
  // The lead byte fixes how many continuation bytes must follow within the string. For C3 A9 the
  // value is 0x03 shifted left by six, ORed with 0x29, giving U+00E9.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Three- and four-byte forms are checked here for overlong values, surrogates and range;
  // two-byte overlongs never get here because leads C0 and C1 are refused above.
  if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return std::nullopt;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

}  // namespace

Result<std::vector<std::string>> parse_file_list(std::string_view bytes, bool copied_files) {
  std::vector<std::string> paths;
  std::size_t total_units = 0;
  bool first = true;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With copied_files, the first line, even an empty one, must be copy or cut and is not read as
    // a path.
    if (copied_files && first) {
      first = false;
      if (line != "copy" && line != "cut") return fail(UserErrorKind::Protocol);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    auto path = path_of_uri(line);
    if (!path) return fail(UserErrorKind::Protocol);
    const auto units = files::utf16_units(*path);
    if (units < 1 || static_cast<std::size_t>(units) > MAX_FILE_NAME_UNITS) return fail(UserErrorKind::Protocol);
    total_units += static_cast<std::size_t>(units);
    // The count test runs before the push, so at most MAX_FILE_LIST_NAMES paths are accepted; the
    // totals count UTF-16 units, not bytes.
    if (total_units > MAX_FILE_LIST_UNITS || paths.size() == MAX_FILE_LIST_NAMES) return fail(UserErrorKind::Protocol);
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return fail(UserErrorKind::Protocol);
  return paths;
}

std::string encode_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  // Every URI, the last included, ends with CR LF; parse_file_list strips the CR again.
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string encode_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + file_uri(p);
  return out;
}

std::string hash_clipboard_items(const std::vector<std::string>& paths) {
  std::string bytes;
  auto unit = [&bytes](std::uint32_t u) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (const auto& p : paths) {
    std::size_t i = 0;
    while (i < p.size()) {
      const auto cp = next_code_point(p, i);
      if (!cp) {
        ++i;  // paths are checked UTF-8 before they get here
        continue;
      }
      // Code points above the BMP become surrogate pairs: U+1F600 gives v of 0xF600 and the units
      // D83D and DE00.
      if (*cp >= 0x10000) {
        const std::uint32_t v = *cp - 0x10000;
        unit(0xD800 + (v >> 10));
        unit(0xDC00 + (v & 0x3FF));
      } else {
        unit(*cp);
      }
    }
    // A zero unit ends each path, so the list [a, b] hashes differently from [ab].
    unit(0);
  }
  return protocol::sha256_hex(bytes);
}

std::optional<std::string> decode_clipboard_text(std::string_view bytes, bool latin1, std::size_t max_bytes) {
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::string text;
  if (latin1) {
    for (const unsigned char c : bytes) {
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        // Each byte at or above 0x80 becomes two UTF-8 bytes, so 0xE9 gives C3 A9; the size limit
        // is checked against the growing output.
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      if (text.size() > max_bytes) return std::nullopt;
    }
    return text;
  }
  // UTF-8 input is refused when it is over the limit or when files::utf16_units returns a negative
  // count for it.
  if (bytes.size() > max_bytes || files::utf16_units(bytes) < 0) return std::nullopt;
  return std::string(bytes);
}

bool is_latin1(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto cp = next_code_point(utf8, i);
    if (!cp || *cp > 0xFF) return false;
  }
  return true;
}

std::string to_latin1(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto cp = next_code_point(utf8, i);
    // Conversion stops at the first ill-formed sequence; each decoded code point becomes one byte.
    if (!cp) break;
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

}  // namespace clipboard
