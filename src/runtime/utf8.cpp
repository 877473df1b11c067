/*
 * Checks and decodes UTF-8 one scalar at a time. next_utf8_scalar looks at the lead byte to choose
 * the sequence length. It gives each continuation byte its own allowed range, so overlong forms,
 * surrogates and values above U+10FFFF never decode. is_valid_utf8 walks a string with it.
 */
#include "runtime/utf8.hpp"

namespace runtime {

bool next_utf8_scalar(std::string_view s, std::size_t& i, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must ensure i < s.size(); this byte is read without a check.
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    // Because of k < n, a sequence cut off by the end of the string fails instead of reading past
    // it.
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (c < 0x80) {
    cp = c;
    i += 1;
    return true;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    // For example, bytes C3 A9 give (0x03 << 6) | 0x29 = U+00E9. Lead bytes C0 and C1 are refused
    // because they could only encode overlong forms.
    cp = (char32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
    i += 2;
    return true;
  }
  // E0 needs A0 or more so the value is not overlong, and ED stops at 9F so it excludes D800 to
  // DFFF.
  bool three = (c == 0xe0 && cont(1, 0xa0) && cont(2)) ||
               (((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) && cont(1) && cont(2)) ||
               (c == 0xed && cont(1, 0x80, 0x9f) && cont(2));
  if (three) {
    cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    i += 3;
    return true;
  }
  // F0 needs 90 or more so the value is not overlong, and F4 stops at 8F so the value cannot
  // exceed 10FFFF.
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

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp;
  // Each successful decode advances i, so the loop ends at the end of the string or at the first
  // malformed byte.
  while (i < text.size())
    if (!next_utf8_scalar(text, i, cp)) return false;
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace runtime
