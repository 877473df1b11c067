// The one rule for relative path names in a file selection, and the small text
// tests the manifest rules use.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/error.hpp"

namespace files {

inline constexpr std::size_t MAX_RELATIVE_PATH_UNITS = 30'000;
inline constexpr std::size_t MAX_COMPONENT_UNITS = 255;

// Accepts or refuses (UserErrorKind::Protocol) a relative path: "/"-separated
// components, none empty, "." or "..", none ending in a space or ".", none a
// reserved device name, none longer than 255 UTF-16 units, none holding a
// control character or one of < > : \ | ? * "; at most 30,000 UTF-16 units in
// all. Text that is not valid UTF-8 is refused. Never rewrites a name.
VoidResult check_relative_path(std::string_view path);

// True exactly for 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text) noexcept;

// True when `text` is a UUID in one of the four standard forms: 32 hex digits,
// hyphenated (36), hyphenated in braces (38), or "urn:uuid:" + hyphenated (45);
// hex digits of either case.
bool is_uuid_text(std::string_view text) noexcept;

// Number of UTF-16 code units of UTF-8 text, or nothing when it is not valid
// UTF-8.
std::ptrdiff_t utf16_units(std::string_view utf8) noexcept;

}  // namespace files
