/*
 * Implements the pure rules declared in the header. A typed peer address is trimmed by code point,
 * parsed, then checked against the local interfaces. The file also holds the reconnect back-off
 * arithmetic, name parsing, the byte-order sort of device views and the mapping of status bytes to
 * user error kinds. No function keeps state; parse_peer_address builds on accepts_remote_ipv4, and
 * sort_device_views on sorts_first_by_bytes.
 */
#include "application/rules.hpp"

#include <algorithm>
#include <charconv>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace application {
namespace {

// Trims by decoded code point rather than by byte, so multi-byte white space is removed whole; a
// sequence that does not decode stops the trim at that end and is kept.
std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    char32_t cp;
    std::size_t next = 0;
    if (!runtime::next_utf8_scalar(s, next, cp) || !runtime::is_unicode_white_space(cp)) break;
    s.remove_prefix(next);
  }
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp;
    std::size_t next = start;
    // The decode must end exactly at the string's end; a malformed or truncated tail stops
    // trimming instead of cutting into it.
    if (!runtime::next_utf8_scalar(s, next, cp) || next != s.size() || !runtime::is_unicode_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

bool accepts_remote_ipv4(protocol::Ipv4Address remote, std::span<const discovery::LanAddress> locals) {
  // A public remote address fails before any interface is looked at, and an empty `locals` fails
  // too because any_of finds nothing.
  if (!protocol::is_private_ipv4(remote)) return false;
  return std::any_of(locals.begin(), locals.end(), [&](const discovery::LanAddress& local) {
    return local.address != remote && local.subnet_contains(remote);
  });
}

Result<protocol::Ipv4SocketAddress> parse_peer_address(std::string_view text, std::span<const discovery::LanAddress> locals) {
  const std::string_view trimmed = trim_unicode_space(text);
  protocol::Ipv4Address ip;
  // A bare dotted address keeps CONTROL_PORT; the "address:port" form is tried only when that
  // parse fails.
  std::uint16_t port = CONTROL_PORT;
  if (auto plain = protocol::Ipv4Address::parse(trimmed)) {
    ip = *plain;
  } else {
    const auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return fail(UserErrorKind::LocalAddress);
    auto host = protocol::Ipv4Address::parse(trimmed.substr(0, colon));
    const std::string_view digits = trimmed.substr(colon + 1);
    // Five unsigned digits at most keeps from_chars far from overflow; "99999" passes here and is
    // refused below as over 65535.
    if (!host || digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail(UserErrorKind::LocalAddress);
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value == 0 || value > 65535) return fail(UserErrorKind::LocalAddress);
    ip = *host;
    port = static_cast<std::uint16_t>(value);
  }
  if (!accepts_remote_ipv4(ip, locals)) return fail(UserErrorKind::LocalAddress);
  return protocol::Ipv4SocketAddress{ip, port};
}

std::vector<std::string> address_texts(std::span<const discovery::LanAddress> locals) {
  std::vector<std::string> out;
  out.reserve(locals.size());
  for (const auto& l : locals) out.push_back(l.address.to_string());
  return out;
}

std::chrono::seconds reconnect_delay(std::uint32_t attempts) {
  // Attempts 0 and 1 both give 2 s, 3 gives 8 s, and 7 is clamped to 5, giving 32 s.
  const std::uint32_t exponent = std::clamp<std::uint32_t>(attempts, 1, MAX_RECONNECT_ATTEMPTS);
  return std::chrono::seconds(1u << exponent);
}

std::uint32_t next_attempt_count(std::uint32_t attempts) {
  return attempts < MAX_RECONNECT_ATTEMPTS ? attempts + 1 : MAX_RECONNECT_ATTEMPTS;
}

Result<protocol::ScreenSide> parse_screen_side(std::string_view text) {
  if (auto side = protocol::parse_screen_side(text)) return *side;
  return fail(UserErrorKind::State);
}

protocol::CrossingFeel crossing_feel_from_name(std::string_view text) {
  if (text == "deliberate") return protocol::CrossingFeel::Deliberate;
  if (text == "balanced") return protocol::CrossingFeel::Balanced;
  // Matching is exact and case-sensitive, so "Deliberate" also falls through to Instant.
  return protocol::CrossingFeel::Instant;
}

void sort_device_views(std::vector<protocol::DeviceView>& devices) {
  // Stable, so devices with equal names keep their previous relative order.
  std::stable_sort(devices.begin(), devices.end(), [](const protocol::DeviceView& a, const protocol::DeviceView& b) {
    return sorts_first_by_bytes(a.name, b.name);
  });
}

bool sorts_first_by_bytes(std::string_view a, std::string_view b) {
  // std::string_view compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), and a proper prefix sorts first.
  return a < b;
}

UserErrorKind failure_kind(std::uint8_t status, std::string_view context) {
  // A byte that names no kind is logged with its number and the caller's context before being
  // shown as State.
  if (const auto kind = status::to_kind(status)) return *kind;
  logging::warn("gromwellcap_sorn::application", "a failure without a user error kind is shown as State",
                {{"status", static_cast<int>(status)}, {"context", context}});
  return UserErrorKind::State;
}

}  // namespace application
