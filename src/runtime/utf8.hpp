// UTF-8 decoding shared by every place that checks text entering the program
// from outside (file names, host names, clipboard, stored values).
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

// Decodes the scalar value of well-formed UTF-8 at `i` into `cp` and moves `i`
// past it; false (nothing moved) when the bytes there are not well-formed:
// overlong forms, surrogates and values above U+10FFFF are refused.
bool next_utf8_scalar(std::string_view s, std::size_t& i, char32_t& cp) noexcept;

// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Unicode White_Space.
bool is_unicode_white_space(char32_t c) noexcept;

}  // namespace runtime
