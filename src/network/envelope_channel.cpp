/*
 * Wraps a SecureChannel's encrypted send and receive with envelope serialisation. A send writes
 * the JSON into a wiping buffer and then encrypts it. Every receive path, waiting or not, decrypts
 * first and then hands the plaintext to open_envelope, which parses it strictly and checks it
 * against the channel's peer id.
 */
#include "network/envelope_channel.hpp"

namespace network::secure {

runtime::Task<VoidResult> send_envelope(SecureChannel& channel, protocol::Envelope envelope) {
  runtime::SecureChars json;
  json.reserve(128);
  try {
    protocol::serialize_envelope(envelope, json);
  } catch (...) {
    // Any exception from serialisation becomes a Protocol error, so none leaves the coroutine.
    co_return fail(UserErrorKind::Protocol);
  }
  auto sent = co_await send_encrypted(channel, runtime::as_bytes(json));
  // The wiping allocator clears the whole capacity when `json` is freed.
  json.clear();
  co_return sent;
}

Result<protocol::Envelope> open_envelope(const SecureChannel& channel, const runtime::SecureBytes& plaintext) {
  auto envelope = protocol::deserialize_envelope(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!envelope) return fail(UserErrorKind::Protocol, "envelope unreadable");
  WF_TRY(protocol::validate_envelope(*envelope, channel.peer_id()));
  return std::move(*envelope);
}

runtime::Task<Result<protocol::Envelope>> recv_envelope(SecureChannel& channel) {
  WF_CO_TRY_ASSIGN(const runtime::SecureBytes plaintext, co_await recv_encrypted(channel));
  co_return open_envelope(channel, plaintext);
}

std::optional<Result<protocol::Envelope>> try_recv_envelope(SecureChannel& channel) {
  auto plaintext = try_recv_encrypted(channel);
  if (!plaintext) return std::nullopt;
  // A message arrived but could not be decrypted: its error is passed on as the envelope result,
  // not as "nothing yet".
  if (!*plaintext) return Result<protocol::Envelope>(fail(plaintext->error()));
  return open_envelope(channel, **plaintext);
}

}  // namespace network::secure
