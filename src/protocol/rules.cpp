#include "protocol/rules.hpp"

#include <openssl/sha.h>

namespace protocol {

namespace {

// Decodes the next scalar value of well-formed UTF-8 at `i`; false when the
// bytes there are not well-formed.
bool next_scalar(std::string_view s, std::size_t& i, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (c < 0x80) {
    cp = c;
    i += 1;
    return true;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    cp = (char32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
    i += 2;
    return true;
  }
  bool three = (c == 0xe0 && cont(1, 0xa0) && cont(2)) ||
               (((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) && cont(1) && cont(2)) ||
               (c == 0xed && cont(1, 0x80, 0x9f) && cont(2));
  if (three) {
    cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    i += 3;
    return true;
  }
  bool four = (c == 0xf0 && cont(1, 0x90) && cont(2) && cont(3)) ||
              (c >= 0xf1 && c <= 0xf3 && cont(1) && cont(2) && cont(3)) ||
              (c == 0xf4 && cont(1, 0x80, 0x8f) && cont(2) && cont(3));
  if (four) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3f) << 12) | (char32_t(b(i + 2) & 0x3f) << 6) |
         (b(i + 3) & 0x3f);
    i += 4;
    return true;
  }
  return false;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_control(char32_t c) noexcept { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size())
    if (!next_scalar(text, i, cp)) return false;
  return true;
}

VoidResult validate_device_name(std::string_view name) {
  std::size_t i = 0;
  std::size_t count = 0;
  bool blank = true;
  bool control = false;
  char32_t cp;
  while (i < name.size()) {
    if (!next_scalar(name, i, cp)) return fail(UserErrorKind::Protocol);
    ++count;
    if (!is_white_space(cp)) blank = false;
    if (is_control(cp)) control = true;
  }
  // Blank first, then length, then control characters.
  if (blank) return fail(UserErrorKind::Protocol);
  if (count > MAX_DEVICE_NAME_CHARS) return fail(UserErrorKind::Protocol);
  if (control) return fail(UserErrorKind::Protocol);
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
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
