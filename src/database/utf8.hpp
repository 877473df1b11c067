// UTF-8 checks used where text enters the store from outside.
#pragma once

#include <string_view>

namespace database::detail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace database::detail
