// Envelopes over the secure channel: one JSON envelope per encrypted message.
#pragma once

#include <optional>

#include "network/secure.hpp"
#include "protocol/envelope.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/error.hpp"

namespace network::secure {

// Serialises, encrypts and sends `envelope`; the serialised bytes are wiped.
// Errors: those of send_encrypted; Protocol when the JSON cannot be written.
runtime::Task<VoidResult> send_envelope(SecureChannel& channel, protocol::Envelope envelope);

// The next envelope, decrypted, read strictly and checked against the
// channel's peer id; the plaintext is wiped. Errors: those of recv_encrypted;
// Protocol for a malformed or refused envelope.
runtime::Task<Result<protocol::Envelope>> recv_envelope(SecureChannel& channel);

// The same without waiting: nothing when no message has arrived yet.
std::optional<Result<protocol::Envelope>> try_recv_envelope(SecureChannel& channel);

// Reads and checks one decrypted message (the step after decryption).
Result<protocol::Envelope> open_envelope(const SecureChannel& channel, const runtime::SecureBytes& plaintext);

}  // namespace network::secure
