// A short, never-zero fingerprint of a text, used to tell sessions and input
// messages apart in the effects engine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace application {

// SipHash-1-3 with both keys zero over the bytes.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) noexcept;

// SipHash-1-3 (zero keys) over the UTF-8 bytes of `text` followed by one
// byte 0xFF; 0 is returned as 1.
std::uint64_t string_fingerprint(std::string_view text) noexcept;

}  // namespace application
