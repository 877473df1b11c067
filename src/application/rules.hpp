// The controller's small pure rules: the address rule for peers, the
// reconnect back-off, names of sharing preferences, the effects settings
// word and the order of the published device list.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/trusted_devices.hpp"
#include "discovery/lan_address.hpp"
#include "protocol/ipv4.hpp"
#include "protocol/preferences.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/error.hpp"

namespace application {

// The TCP port of the control listener and the default port of a typed address.
inline constexpr std::uint16_t CONTROL_PORT = 38421;


// A remote IPv4 address this PC may talk to: private, different from every
// local address it is compared with, and inside the subnet of at least one
// local interface.
bool accepts_remote_ipv4(protocol::Ipv4Address remote, std::span<const discovery::LanAddress> locals);

// A typed or stored peer address: white space trimmed, dotted IPv4 with the
// default port or "address:port" (port not 0), then the rule above.
// Errors: LocalAddress only.
Result<protocol::Ipv4SocketAddress> parse_peer_address(std::string_view text, std::span<const discovery::LanAddress> locals);

// The dotted texts of the local interface addresses, in the order given.
std::vector<std::string> address_texts(std::span<const discovery::LanAddress> locals);

// How long a dial to a peer may take, from connect to the end of its upgrade.
inline constexpr std::chrono::seconds DIAL_LIMIT{10};
// A discovered peer not seen again within this long shows as Offline.
inline constexpr std::chrono::seconds SIGHTING_LIFETIME{15};
// The cap on the consecutive-attempt count, and so on the back-off exponent.
inline constexpr std::uint32_t MAX_RECONNECT_ATTEMPTS = 5;

// The earliest automatic reconnect after a session ended with `attempts`
// consecutive attempts: 2^clamp(attempts, 1, MAX_RECONNECT_ATTEMPTS) seconds.
std::chrono::seconds reconnect_delay(std::uint32_t attempts);
// The attempt count after one more dial: +1, at most MAX_RECONNECT_ATTEMPTS.
std::uint32_t next_attempt_count(std::uint32_t attempts);

// "left" 0, "right" 1, "above" 2, "below" 3; anything else is State.
Result<protocol::ScreenSide> parse_screen_side(std::string_view text);
// "deliberate" 2, "balanced" 1, any other text instant.
protocol::CrossingFeel crossing_feel_from_name(std::string_view text);

// Stable sort by name, comparing the UTF-8 bytes (a prefix sorts first).
void sort_device_views(std::vector<protocol::DeviceView>& devices);

// Two texts (device ids, names) compared byte by byte: true when `a` sorts
// before `b`.
bool sorts_first_by_bytes(std::string_view a, std::string_view b);

// The kind a failed status byte names. A byte that names no kind (a
// cancellation or a value outside the table) is State, and is logged with
// `context` so its cause can be found.
UserErrorKind failure_kind(std::uint8_t status, std::string_view context);

// The English notices the controller sets.
namespace notices {
inline constexpr std::string_view kDiscoveryLimited =
    "Nearby discovery is limited. Use the same private Wi-Fi or Ethernet network and allow Wickerfrond on your local "
    "network in your firewall.";
inline constexpr std::string_view kClipboardUnreadable =
    "Wickerfrond could not read that copy. Try copying again. Text must be 32 KB or less.";
inline constexpr std::string_view kCopiesDropped =
    "Copies arrived faster than Wickerfrond could send them. Copy the text you need again.";
inline constexpr std::string_view kClipboardUnavailable = "Clipboard access is unavailable. Close and reopen Wickerfrond.";
inline constexpr std::string_view kSharingStartFailed =
    "Keyboard and mouse sharing could not start. Restart Wickerfrond and try again.";
// The target refused a crossing's input.begin: it has not chosen this PC as
// its own target, or its session is locked.
inline constexpr std::string_view kPeerRefusedInput =
    "The other PC did not accept this PC's keyboard and mouse. On the other PC, turn on keyboard and mouse sharing "
    "with this PC, or unlock it.";
inline constexpr std::string_view kAddressNotSaved =
    "Connected, but the device address could not be saved for automatic reconnect.";
inline constexpr std::string_view kPairingEnded =
    "Pairing ended before both devices approved. Connect again, compare the new code, and choose Allow on both "
    "devices.";
inline constexpr std::string_view kFellBehind = "A connection fell behind. Copy the text again after it reconnects.";
inline constexpr std::string_view kClipboardBusy = "The clipboard is busy. Ask the other PC to copy again.";
// The status while an accepted offer arrives: prefix, peer name, suffix.
inline constexpr std::string_view kReceivingFromPrefix = "Receiving from ";
inline constexpr std::string_view kReceivingFromSuffix = "\u2026";
inline constexpr std::string_view kFilesAvailable = "Files available. Paste in your file manager.";
inline constexpr std::string_view kFilePasteFailed =
    "Couldn't prepare the copied files for pasting. Copy them again to try again.";
}  // namespace notices

}  // namespace application
