/*
 * Holds the text rules that records depend on: the display-name check, SHA-256 digests as
 * lower-case hex, and recognition of UUID text.
 */
#include "protocol/rules.hpp"

#include <openssl/sha.h>

#include "runtime/utf8.hpp"

namespace protocol {

namespace {

// Covers the C0 controls (0 to 0x1F), DEL (0x7F) and the C1 range (0x80 to 0x9F).
bool is_control(char32_t c) noexcept { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 0-based indexes 8, 13, 18 and 23 are the 1-based positions 9, 14, 19 and 24.
bool is_hyphenated_uuid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

// Decodes one scalar value at a time, so the limit counts characters rather than bytes. Any
// malformed UTF-8 refuses at once, before the other checks.
VoidResult validate_device_name(std::string_view name) {
  std::size_t i = 0;
  std::size_t count = 0;
  bool blank = true;
  bool control = false;
  char32_t cp;
  while (i < name.size()) {
    if (!runtime::next_utf8_scalar(name, i, cp)) return fail(UserErrorKind::Protocol);
    ++count;
    if (!runtime::is_unicode_white_space(cp)) blank = false;
    if (is_control(cp)) control = true;
  }
  // Blank first, then length, then control characters.
  if (blank) return fail(UserErrorKind::Protocol);
  // 81 characters are refused, while 80 two-byte letters (160 bytes) pass.
  if (count > MAX_DEVICE_NAME_CHARS) return fail(UserErrorKind::Protocol);
  if (control) return fail(UserErrorKind::Protocol);
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  // Each digest byte becomes two digits, high nibble first: 0x3A gives "3a".
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool is_uuid_text(std::string_view t) noexcept {
  // The length alone picks the form: 38 is braces around 36 characters, and 45 is the 9-character
  // "urn:uuid:" prefix followed by 36 characters.
  switch (t.size()) {
    case 32:
      for (char c : t)
        if (!is_hex(c)) return false;
      return true;
    case 36: return is_hyphenated_uuid(t);
    case 38: return t.front() == '{' && t.back() == '}' && is_hyphenated_uuid(t.substr(1, 36));
    case 45: return t.starts_with("urn:uuid:") && is_hyphenated_uuid(t.substr(9));
    default: return false;
  }
}

}  // namespace protocol
