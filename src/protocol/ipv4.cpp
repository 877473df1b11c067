/*
 * Parses and prints dotted-quad IPv4 text and tests for the three private ranges, all over the
 * single 32-bit value of Ipv4Address.
 */
#include "protocol/ipv4.hpp"

#include <charconv>

namespace protocol {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::uint32_t bits = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    while (p != end && *p >= '0' && *p <= '9' && p - start < 3) ++p;
    if (p == start) return std::nullopt;
    // "0" is accepted, but "01" and "007" are refused.
    if (p - start > 1 && *start == '0') return std::nullopt;  // no leading zeros
    unsigned value = 0;
    std::from_chars(start, p, value);
    if (value > 255) return std::nullopt;
    bits = (bits << 8) | value;
  }
  if (p != end) return std::nullopt;
  return Ipv4Address{bits};
}

std::string Ipv4Address::to_string() const {
  return std::to_string(bits >> 24) + '.' + std::to_string((bits >> 16) & 0xff) + '.' +
         std::to_string((bits >> 8) & 0xff) + '.' + std::to_string(bits & 0xff);
}

bool is_private_ipv4(Ipv4Address address) {
  const std::uint32_t first = address.bits >> 24;
  const std::uint32_t second = (address.bits >> 16) & 0xff;
  if (first == 10) return true;
  if (first == 172 && second >= 16 && second <= 31) return true;
  return first == 192 && second == 168;
}

}  // namespace protocol
