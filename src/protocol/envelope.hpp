// The wire envelope: one control-channel message with its id, sender and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/body.hpp"
#include "protocol/common.hpp"
#include "runtime/error.hpp"
#include "runtime/random.hpp"
#include "runtime/secure_buffer.hpp"

namespace protocol {

inline constexpr std::size_t MAX_APP_VERSION_BYTES = 32;
inline constexpr std::size_t MAX_CLIPBOARD_TEXT_BYTES = 32'768;
inline constexpr std::uint64_t MAX_FILE_COUNT = 100'000;
inline constexpr std::size_t FILE_TOKEN_CHARS = 64;

struct Envelope {
  std::uint8_t protocol = PROTOCOL_VERSION;
  std::string id;
  std::string source_device;
  std::uint64_t timestamp = 0;
  Body body;

  bool operator==(const Envelope&) const = default;
};

// A new envelope: a fresh version-4 UUID (lower-case, hyphenated) from
// `random`, the own device id, the current time in whole seconds since 1970
// (0 before 1970), and the body.
Envelope new_envelope(std::string_view own_device_id, Body body,
                      runtime::RandomSource& random = runtime::os_random());

// Appends the compact JSON form to `out`: protocol, id, source_device,
// timestamp, type, then payload for the messages that carry one. Serialised
// envelopes may hold clipboard text, so the buffer is a wiping one.
void serialize_envelope(const Envelope& envelope, runtime::SecureChars& out);

// Reads one envelope (an object only; keys in any order; strict).
ReadResult<Envelope> deserialize_envelope(std::string_view text);

// The acceptance check of every received envelope; `expected_peer_id` is the
// device id proven by the handshake. Any refusal is UserErrorKind::Protocol.
VoidResult validate_envelope(const Envelope& envelope, std::string_view expected_peer_id);

// The exact number of bytes serialize_envelope appends for this envelope.
std::size_t serialized_envelope_size(const Envelope& envelope);

// The largest number of bytes an envelope made by new_envelope with this
// sender and body can take when serialised (a 36-character id and the widest
// timestamp). The controller compares this with the channel's plaintext limit
// before sending a clipboard text, since escaping can double a text's size.
std::size_t max_serialized_envelope_size(std::string_view own_device_id, const Body& body);

}  // namespace protocol
