// The Noise XX handshake over an upgraded WebSocket, and the pairing code.
#include "network/handshake.hpp"

#include <boost/asio/awaitable.hpp>

#include "network/detail/connection.hpp"

namespace network::secure {

namespace asio = boost::asio;
using detail::Clock;

// Worked example: if the first four digest bytes give n = 42, then v = 42 and the code is
// "000042".
std::string pairing_code(std::span<const std::uint8_t> handshake_hash) {
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(PAIRING_CODE_LABEL.data()),
                               PAIRING_CODE_LABEL.size());
  const auto digest = noise::sha256({label, handshake_hash});
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string code(6, '0');
  std::uint32_t v = n % 1'000'000;
  // Fills the six digits from the right, so leading zeros stay in place.
  for (int i = 5; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return code;
}

Result<noise::HandshakeState> new_noise_state(const database::DeviceIdentity& identity,
                                              std::span<const std::uint8_t> prologue, bool initiator) {
  return noise::HandshakeState::create(initiator ? noise::Role::Initiator : noise::Role::Responder, prologue,
                                       identity.private_key.span());
}

asio::awaitable<Result<SecureChannel>> noise_handshake_within(WebSocket socket,
                                                             const database::DeviceIdentity& identity,
                                                             std::span<const std::uint8_t> prologue, bool initiator,
                                                             ChannelTimeouts timeouts) {
  if (!socket.valid()) co_return fail(UserErrorKind::Network);
  // One deadline is computed here and passed to every send and receive, so all three messages
  // together must finish within timeouts.handshake.
  const auto deadline = detail::deadline_after(timeouts.handshake);
  auto state = new_noise_state(identity, prologue, initiator);
  if (!state) {
    detail::log_cause("Noise handshake failed", "static key refused");
    co_return fail(state.error());
  }
  detail::ImplPtr impl = detail::impl_of(socket);
  // One zeroed buffer serves all three messages; the payload the peer may
  // have put in a message lands in the second and is ignored.
  runtime::SecretArray<HANDSHAKE_MESSAGE_LIMIT> buffer;
  runtime::SecretArray<HANDSHAKE_MESSAGE_LIMIT> payload;
  // Traced: the initiator writes at n = 0 and n = 2 and reads at n = 1, while the responder reads,
  // writes, reads. This matches the turn order that HandshakeState enforces.
  for (int n = 0; n < 3; ++n) {
    // Message n is ours to write when n plus the initiator flag is odd.
    const bool write = (n + (initiator ? 1 : 0)) % 2 == 1;
    if (write) {
      auto len = state->write_message({}, buffer.span());
      if (!len) {
        detail::log_cause("Noise handshake failed", "message could not be written");
        co_return fail(len.error());
      }
      // The message sent is only the first `*len` bytes of the buffer. A send error or an expired
      // deadline ends the handshake with that error.
      WF_CO_TRY(co_await detail::send_until(impl, std::span<const std::uint8_t>(buffer.data(), *len), deadline));
    } else {
      // receive_until caps the message at HANDSHAKE_MESSAGE_LIMIT. read_message still refuses
      // anything over MAX_MESSAGE_LEN.
      WF_CO_TRY_ASSIGN(const auto message, co_await detail::receive_until(impl, HANDSHAKE_MESSAGE_LIMIT, deadline));
      const auto data = message.cdata();
      auto read = state->read_message(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()), payload.span());
      if (!read) {
        detail::log_cause("Noise handshake failed", "message refused (wrong prologue or key)");
        co_return fail(read.error());
      }
    }
  }
  const auto remote = state->remote_static();
  if (!remote) {
    detail::log_cause("Noise handshake failed", "no remote static key");
    co_return fail(UserErrorKind::Identity, "no remote static key");
  }
  std::string peer_id = device_id_for_key(*remote);
  // A peer that presents this device's own static key is refused, even though every Noise step
  // succeeded.
  if (peer_id == identity.device_id) {
    detail::log_cause("Noise handshake failed", "peer presented this device's own key");
    co_return fail(UserErrorKind::Identity, "peer presented this device's own key");
  }
  const auto hash = state->handshake_hash();
  // Both ends hash the same transcript, so they show the same code only when no one altered the
  // messages in between.
  std::string code = pairing_code(hash);
  auto transport = state->into_transport();
  if (!transport) {
    detail::log_cause("Noise handshake failed", "split into transport refused");
    co_return fail(transport.error());
  }
  // Reading ahead starts only after every check has passed, just before the channel takes over the
  // socket.
  impl->start_reading_ahead();
  co_return SecureChannel(std::move(socket), std::move(*transport), *remote, std::move(peer_id), std::move(code),
                          timeouts);
}

asio::awaitable<Result<SecureChannel>> files_handshake(WebSocket socket, const database::DeviceIdentity& identity,
                                                      bool initiator, ChannelTimeouts timeouts) {
  const auto prologue =
      std::span(reinterpret_cast<const std::uint8_t*>(FILES_PROLOGUE.data()), FILES_PROLOGUE.size());
  // The prologue goes into the handshake hash, so a peer that used another prologue fails when the
  // first encrypted part is read.
  co_return co_await noise_handshake_within(std::move(socket), identity, prologue, initiator, timeouts);
}

}  // namespace network::secure
