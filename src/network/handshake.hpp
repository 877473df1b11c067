// The Noise handshake that turns a WebSocket into a SecureChannel, and the
// pairing code both ends derive from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "network/channel.hpp"
#include "network/noise.hpp"
#include "network/websocket.hpp"
#include "runtime/error.hpp"

namespace network::secure {

// Frozen texts: changing one breaks interoperability between installations.
inline constexpr std::string_view PAIRING_CODE_LABEL = "wickerfrond-sorn/pairing/v1";
inline constexpr std::string_view CONTROL_PROLOGUE = "wickerfrond-sorn/control/v2";
inline constexpr std::string_view FILES_PROLOGUE = "wickerfrond/files/v2";
static_assert(PAIRING_CODE_LABEL.size() == 27);
static_assert(CONTROL_PROLOGUE.size() == 27);
static_assert(FILES_PROLOGUE.size() == 20);

inline constexpr std::size_t HANDSHAKE_MESSAGE_LIMIT = 1024;

// Six decimal digits from SHA-256(PAIRING_CODE_LABEL || handshake hash):
// the first four digest bytes, big-endian, modulo 1,000,000, zero-padded.
std::string pairing_code(std::span<const std::uint8_t> handshake_hash);

// A Noise handshake state for this protocol from the identity's static key.
// Identity on failure.
Result<noise::HandshakeState> new_noise_state(const database::DeviceIdentity& identity,
                                              std::span<const std::uint8_t> prologue, bool initiator);

// Runs the three XX messages (empty payloads) over `socket`, all three within
// timeouts.handshake; `timeouts` is kept in the channel for its later sends
// and receives. Errors: Identity (Noise failure, no or own remote static
// key), Network (transport, expiry; the connection is closed), Protocol (a
// message not binary or over 1,024 bytes).
boost::asio::awaitable<Result<SecureChannel>> noise_handshake_within(WebSocket socket,
                                                                    const database::DeviceIdentity& identity,
                                                                    std::span<const std::uint8_t> prologue,
                                                                    bool initiator, ChannelTimeouts timeouts = {});
// The file channel's handshake: FILES_PROLOGUE, bounded by HANDSHAKE_TIMEOUT
// (timeouts.handshake). `initiator` is true on the receiving side of a
// transfer (it connected), false on the sending side (it accepted).
boost::asio::awaitable<Result<SecureChannel>> files_handshake(WebSocket socket,
                                                             const database::DeviceIdentity& identity, bool initiator,
                                                             ChannelTimeouts timeouts = {});

}  // namespace network::secure
