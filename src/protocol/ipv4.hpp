// The one IPv4 address type of the program, and an address with its port.
// Discovery, the store, the controller and the harness all speak these; the
// platform's socket calls take the address's bits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// An IPv4 address held as one 32-bit value, first octet most significant.
struct Ipv4Address {
  std::uint32_t bits = 0;

  static constexpr Ipv4Address from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4Address{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
  static constexpr Ipv4Address from_octets(const std::array<std::uint8_t, 4>& o) {
    return from_octets(o[0], o[1], o[2], o[3]);
  }
  constexpr std::array<std::uint8_t, 4> octets() const {
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  }
  // Four decimal octets, each at most 255 and without leading zeros, joined
  // by dots; nothing for anything else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string to_string() const;
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, and nothing else.
bool is_private_ipv4(Ipv4Address address);

// An IPv4 address and a port.
struct Ipv4SocketAddress {
  Ipv4Address address;
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

}  // namespace protocol
