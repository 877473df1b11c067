// The display-name rule and the canonical text form of a SHA-256 digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/utf8.hpp"

namespace protocol {

// The largest number of characters (Unicode scalar values) in a display name.
inline constexpr std::size_t MAX_DEVICE_NAME_CHARS = 80;

// Ok when `name` may serve as a device's display name: not blank, at most 80
// characters, no control characters (and well-formed UTF-8). Every refusal is
// UserErrorKind::Protocol. The name itself is never changed.
VoidResult validate_device_name(std::string_view name);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Texts entering records from the system are checked with is_valid_utf8,
// since the JSON writers copy text as it stands.
using runtime::is_valid_utf8;

// True when `text` parses as a UUID: 32 hex digits; the hyphenated form (36
// characters, hyphens at positions 9, 14, 19 and 24); the hyphenated form in
// braces; or the hyphenated form behind the lower-case prefix "urn:uuid:".
// Hex digits of either case; version and variant bits are not checked.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace protocol
