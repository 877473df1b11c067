/*
 * Checks that bytes are well-formed UTF-8. Each lead byte is decoded to its sequence length, its
 * continuation bytes are verified, and the resulting code point is tested for overlong forms,
 * surrogates and values above U+10FFFF.
 */
#include "database/utf8.hpp"

#include <cstdint>

namespace database::detail {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // Starting at 0xC2 refuses 0xC0 and 0xC1, whose two-byte forms could only encode values below
    // 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte plus `extra` continuation bytes must fit; "E2 82" with nothing after it fails
    // here.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      const unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // F4 90 80 80 decodes to 0x110000, above the limit, and F0 80 80 80 decodes to 0, which is
    // overlong.
    if (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace database::detail
