// Record crypto over an established channel: one Noise transport message per
// WebSocket binary message.
#include "network/channel.hpp"

#include <vector>

#include "network/detail/connection.hpp"

namespace network::secure {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The transport's two ciphers split here: sending stays in the channel, and receiving goes into an
// optional ReceiveCipher, which the channel holds until it is lent out.
SecureChannel::SecureChannel(WebSocket socket, noise::TransportState transport, noise::PublicKey remote_static,
                             std::string peer_id, std::string pairing_code, ChannelTimeouts timeouts)
    : socket_(std::move(socket)),
      send_(std::move(transport.send_cipher())),
      receive_(ReceiveCipher(std::move(transport.receive_cipher()))),
      remote_static_(remote_static),
      peer_id_(std::move(peer_id)),
      pairing_code_(std::move(pairing_code)),
      timeouts_(timeouts) {}

Result<runtime::SecureBytes> ReceiveCipher::open(std::span<const std::uint8_t> ciphertext) {
  // A ciphertext too short to hold a tag is reported as Identity, the same kind as a failed
  // authentication.
  if (ciphertext.size() < noise::TAG_LEN) {
    detail::log_cause("Message could not be decrypted", "shorter than its tag");
    return fail(UserErrorKind::Identity);
  }
  // The scratch buffer is wiped when freed, whatever happens.
  runtime::SecureBytes plaintext(ciphertext.size());
  // The associated data is empty, matching what send_encrypted and seal_into pass.
  auto len = state_.decrypt_with_ad({}, ciphertext, plaintext);
  if (!len) {
    detail::log_cause("Message could not be decrypted", "authentication failed");
    return fail(len.error());
  }
  plaintext.resize(*len);
  return plaintext;
}

Result<std::span<const std::uint8_t>> ReceiveCipher::open_in_place(SealedMessage& message) {
  const std::span<std::uint8_t> bytes = message.writable_bytes();
  if (bytes.size() < noise::TAG_LEN) {
    detail::log_cause("Message could not be decrypted", "shorter than its tag");
    return fail(UserErrorKind::Identity);
  }
  // The decryption reads each byte before it writes the same one.
  auto len = state_.decrypt_with_ad({}, bytes, bytes);
  if (!len) {
    detail::log_cause("Message could not be decrypted", "authentication failed");
    // The buffer is wiped because the holder hands it back to the connection's spare pool for
    // reuse.
    runtime::secure_wipe(bytes.data(), bytes.size());
    return fail(len.error());
  }
  // The span points into the message's own buffer, so it stays valid only while the message lives
  // and is not moved.
  return std::span<const std::uint8_t>(bytes.data(), *len);
}

// A sealed message holds its ciphertext (its plaintext once opened in place);
// its buffer goes back to the connection's reader when the message is done
// with.
struct SealedMessage::Holder {
  beast::flat_buffer buffer;
  // A weak reference lets a message outlive its connection. The buffer is then simply freed
  // instead of being kept for reuse.
  std::weak_ptr<WebSocket::Impl> connection;
  ~Holder() {
    if (auto impl = connection.lock()) impl->give_back(std::move(buffer));
  }
};

SealedMessage::SealedMessage(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
SealedMessage::SealedMessage(SealedMessage&&) noexcept = default;
SealedMessage& SealedMessage::operator=(SealedMessage&&) noexcept = default;
SealedMessage::~SealedMessage() = default;

std::span<const std::uint8_t> SealedMessage::bytes() const noexcept {
  // A moved-from message has no holder and shows no bytes.
  if (!holder_) return {};
  const auto data = holder_->buffer.cdata();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::span<std::uint8_t> SealedMessage::writable_bytes() noexcept {
  if (!holder_) return {};
  const auto data = holder_->buffer.data();
  return {static_cast<std::uint8_t*>(data.data()), data.size()};
}

std::size_t SealedMessage::plaintext_size() const noexcept {
  const auto n = bytes().size();
  // With a 16-byte tag, a 16-byte message gives 0 and a 116-byte message gives 100.
  return n < noise::TAG_LEN ? 0 : n - noise::TAG_LEN;
}

namespace {

Result<runtime::SecureBytes> open_with_channel(SecureChannel& channel, std::span<const std::uint8_t> ciphertext) {
  ReceiveCipher* cipher = channel.receive_cipher();
  if (!cipher) {
    detail::log_cause("Message could not be decrypted", "receive cipher is lent out");
    return fail(UserErrorKind::State);
  }
  return cipher->open(ciphertext);
}

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

asio::awaitable<VoidResult> send_encrypted(SecureChannel& channel, std::span<const std::uint8_t> plaintext) {
  // MAX_PLAINTEXT leaves room for the tag, so the ciphertext never exceeds MAX_FRAME.
  if (plaintext.size() > MAX_PLAINTEXT) co_return fail(UserErrorKind::Protocol);
  if (!channel.socket().valid()) co_return fail(UserErrorKind::Network);
  std::vector<std::uint8_t> ciphertext(plaintext.size() + noise::TAG_LEN);
  auto len = channel.send_cipher().encrypt_with_ad({}, plaintext, ciphertext);
  if (!len) {
    detail::log_cause("Message could not be encrypted", "cipher refused it");
    co_return fail(len.error());
  }
  ciphertext.resize(*len);
  // The shared pointer keeps the connection alive across the suspension, even if the channel is
  // moved meanwhile.
  detail::ImplPtr impl = detail::impl_of(channel.socket());
  co_return co_await detail::send_until(impl, ciphertext, detail::deadline_after(channel.timeouts().send));
}

asio::awaitable<Result<SealedMessage>> recv_sealed(SecureChannel& channel) {
  if (!channel.socket().valid()) co_return fail(UserErrorKind::Network);
  detail::ImplPtr impl = detail::impl_of(channel.socket());
  auto holder = std::make_unique<SealedMessage::Holder>();
  WF_CO_TRY_ASSIGN(holder->buffer,
                   co_await detail::receive_until(impl, MAX_FRAME, detail::deadline_after(channel.timeouts().receive)));
  // The connection is set only after a successful receive, so only real message buffers go back to
  // the pool.
  holder->connection = impl;
  co_return SealedMessage(std::move(holder));
}

std::optional<Result<SealedMessage>> try_recv_sealed(SecureChannel& channel) {
  if (!channel.socket().valid()) return Result<SealedMessage>(fail(UserErrorKind::Network));
  // take gives nothing when the queue is empty, and an error for the end of the stream or a
  // non-binary message.
  auto message = channel.socket().impl()->take(MAX_FRAME);
  if (!message) return std::nullopt;
  if (!*message) return Result<SealedMessage>(fail(message->error()));
  auto holder = std::make_unique<SealedMessage::Holder>();
  holder->buffer = std::move(**message);
  holder->connection = detail::impl_of(channel.socket());
  return Result<SealedMessage>(SealedMessage(std::move(holder)));
}

Result<std::size_t> seal_into(SecureChannel& channel, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out) {
  // For example, 1,000 bytes of plaintext need at least 1,016 bytes of `out`.
  if (plaintext.size() > MAX_PLAINTEXT || out.size() < plaintext.size() + noise::TAG_LEN)
    return fail(UserErrorKind::Protocol);
  auto len = channel.send_cipher().encrypt_with_ad({}, plaintext, out);
  if (!len) detail::log_cause("Message could not be encrypted", "cipher refused it");
  return len;
}

// No length check is made here; the bytes go out exactly as seal_into produced them.
asio::awaitable<VoidResult> send_sealed(SecureChannel& channel, std::span<const std::uint8_t> message) {
  if (!channel.socket().valid()) co_return fail(UserErrorKind::Network);
  detail::ImplPtr impl = detail::impl_of(channel.socket());
  co_return co_await detail::send_until(impl, message, detail::deadline_after(channel.timeouts().send));
}

Result<runtime::SecureBytes> open_sealed(SecureChannel& channel, const SealedMessage& message) {
  return open_with_channel(channel, message.bytes());
}

asio::awaitable<Result<runtime::SecureBytes>> recv_encrypted(SecureChannel& channel) {
  // Nothing is consumed while the cipher that would open it is lent out.
  if (!channel.receive_cipher()) co_return open_with_channel(channel, {});
  WF_CO_TRY_ASSIGN(const SealedMessage message, co_await recv_sealed(channel));
  // The plaintext is copied out, and the message's buffer returns to the pool when the message is
  // destroyed on return.
  co_return open_sealed(channel, message);
}

std::optional<Result<runtime::SecureBytes>> try_recv_encrypted(SecureChannel& channel) {
  if (!channel.socket().valid()) return Result<runtime::SecureBytes>(fail(UserErrorKind::Network));
  if (!channel.receive_cipher()) return open_with_channel(channel, {});
  auto message = channel.socket().impl()->take(MAX_FRAME);
  if (!message) return std::nullopt;
  if (!*message) return Result<runtime::SecureBytes>(fail(message->error()));
  // The taken buffer is opened directly, without a holder, so it is freed on return rather than
  // kept for take_spare.
  return open_with_channel(channel, bytes_of(**message));
}

}  // namespace network::secure
