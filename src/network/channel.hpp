// The secure channel after its handshake: Noise transport messages, one per
// WebSocket binary message, each direction with its own cipher.
//
// A channel is owned by one task. Its receive cipher is an object of its own
// (ReceiveCipher): the channel holds it until the owner lends it to whichever
// thread opens messages, and while it is lent the channel decrypts nothing
// itself, so two threads never advance the same nonce.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "network/noise.hpp"
#include "network/websocket.hpp"
#include "runtime/source.hpp"
#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace network::secure {

inline constexpr std::chrono::steady_clock::duration HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
inline constexpr std::chrono::steady_clock::duration SEND_TIMEOUT = std::chrono::seconds(10);
inline constexpr std::chrono::steady_clock::duration RECEIVE_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::size_t MAX_PLAINTEXT = MAX_FRAME - noise::TAG_LEN;  // 65,519

// The deadlines a channel applies; tests scale them.
struct ChannelTimeouts {
  std::chrono::steady_clock::duration handshake = HANDSHAKE_TIMEOUT;
  std::chrono::steady_clock::duration send = SEND_TIMEOUT;
  std::chrono::steady_clock::duration receive = RECEIVE_TIMEOUT;
};

// A received transport message not yet decrypted, so that a stream's bulk
// can be decrypted on another thread while the next message arrives. Opened
// in place (ReceiveCipher::open_in_place), its bytes become the plaintext
// followed by what was the tag.
class SealedMessage {
 public:
  struct Holder;
  explicit SealedMessage(std::unique_ptr<Holder> holder);
  SealedMessage(SealedMessage&&) noexcept;
  SealedMessage& operator=(SealedMessage&&) noexcept;
  ~SealedMessage();
  std::span<const std::uint8_t> bytes() const noexcept;
  // The size of its plaintext; 0 for a message shorter than the tag (which
  // opening refuses).
  std::size_t plaintext_size() const noexcept;

 private:
  friend class ReceiveCipher;
  std::span<std::uint8_t> writable_bytes() noexcept;
  std::unique_ptr<Holder> holder_;
};

// The receive direction of a channel: its cipher and nonce. Messages are
// opened one at a time in the order they were received, by whoever holds it.
class ReceiveCipher {
 public:
  explicit ReceiveCipher(noise::CipherState state) : state_(std::move(state)) {}
  ReceiveCipher(ReceiveCipher&&) noexcept = default;
  ReceiveCipher& operator=(ReceiveCipher&&) noexcept = default;

  // The plaintext of the next received message. Identity when decryption
  // fails (bad tag, wrong nonce, shorter than the tag); the scratch buffer is
  // wiped whatever happens.
  Result<runtime::SecureBytes> open(std::span<const std::uint8_t> ciphertext);
  Result<runtime::SecureBytes> open(const SealedMessage& message) { return open(message.bytes()); }
  // Opens the message where it lies: its buffer then starts with the
  // plaintext, which is returned (bytes() no longer gives ciphertext). On
  // failure the buffer is wiped.
  Result<std::span<const std::uint8_t>> open_in_place(SealedMessage& message);

 private:
  noise::CipherState state_;
};

// The result of a finished handshake: the connection, its two ciphers and
// what the handshake proved about the peer. Owned by one task.
class SecureChannel {
 public:
  SecureChannel(WebSocket socket, noise::TransportState transport, noise::PublicKey remote_static,
                std::string peer_id, std::string pairing_code, ChannelTimeouts timeouts);
  SecureChannel(SecureChannel&&) noexcept = default;
  SecureChannel& operator=(SecureChannel&&) noexcept = default;

  const noise::PublicKey& remote_static() const noexcept { return remote_static_; }
  const std::string& peer_id() const noexcept { return peer_id_; }
  const std::string& pairing_code() const noexcept { return pairing_code_; }
  const ChannelTimeouts& timeouts() const noexcept { return timeouts_; }
  WebSocket& socket() noexcept { return socket_; }
  // Ready once a message (or the end of the stream) is waiting; a select that
  // this source loses keeps the message for the next receive.
  runtime::SelectSource& incoming() { return socket_.incoming(); }
  noise::CipherState& send_cipher() noexcept { return send_; }

  // The receive cipher, taken out to be owned by the thread that opens the
  // next messages; nothing when it is already out. Until it is given back,
  // recv_encrypted, try_recv_encrypted and open_sealed on this channel give
  // State (recv_sealed still receives).
  std::optional<ReceiveCipher> take_receive_cipher() noexcept { return std::exchange(receive_, std::nullopt); }
  void give_back_receive_cipher(ReceiveCipher cipher) noexcept { receive_.emplace(std::move(cipher)); }
  // The cipher while the channel holds it, else null.
  ReceiveCipher* receive_cipher() noexcept { return receive_ ? &*receive_ : nullptr; }

 private:
  WebSocket socket_;
  noise::CipherState send_;
  std::optional<ReceiveCipher> receive_;
  noise::PublicKey remote_static_;
  std::string peer_id_;
  std::string pairing_code_;
  ChannelTimeouts timeouts_;
};

// Lends a channel's receive cipher for as long as it lives and gives it back
// when destroyed (or earlier, by give_back). Declare it before anything that
// uses the cipher on another thread, so those users stop first.
class ReceiveCipherLoan {
 public:
  explicit ReceiveCipherLoan(SecureChannel& channel) : channel_(channel), cipher_(channel.take_receive_cipher()) {}
  ReceiveCipherLoan(const ReceiveCipherLoan&) = delete;
  ReceiveCipherLoan& operator=(const ReceiveCipherLoan&) = delete;
  ~ReceiveCipherLoan() { give_back(); }

  // Opens with the lent cipher; State when the channel had none to lend or
  // it was given back.
  Result<runtime::SecureBytes> open(const SealedMessage& message) {
    if (!cipher_) return fail(UserErrorKind::State);
    return cipher_->open(message);
  }
  Result<std::span<const std::uint8_t>> open_in_place(SealedMessage& message) {
    if (!cipher_) return fail(UserErrorKind::State);
    return cipher_->open_in_place(message);
  }
  void give_back() noexcept {
    if (cipher_) channel_.give_back_receive_cipher(std::move(*std::exchange(cipher_, std::nullopt)));
  }

 private:
  SecureChannel& channel_;
  std::optional<ReceiveCipher> cipher_;
};

// Encrypts and sends one message. Protocol: plaintext over 65,519 bytes
// (nothing sent). Identity: encryption failed. Network: send failed or took
// longer than the channel's send timeout.
boost::asio::awaitable<VoidResult> send_encrypted(SecureChannel& channel, std::span<const std::uint8_t> plaintext);
// The next decrypted message, waiting at most the channel's receive timeout
// counted from this call. Network: expiry, end of stream, stream error, the
// caller cancelled while waiting (nothing is consumed then). Protocol: not
// binary, or over 65,535 bytes. Identity: decryption failed. State: the
// receive cipher is lent out.
boost::asio::awaitable<Result<runtime::SecureBytes>> recv_encrypted(SecureChannel& channel);
// The next decrypted message if one has arrived, without waiting.
std::optional<Result<runtime::SecureBytes>> try_recv_encrypted(SecureChannel& channel);

// Like recv_encrypted, without the decryption.
boost::asio::awaitable<Result<SealedMessage>> recv_sealed(SecureChannel& channel);
// The next message without waiting: nothing when none has arrived yet,
// otherwise what recv_sealed would give.
std::optional<Result<SealedMessage>> try_recv_sealed(SecureChannel& channel);

// Encrypts one message of at most MAX_PLAINTEXT bytes with the channel's send
// cipher into `out` (plaintext size + 16 bytes), for send_sealed. Messages
// must be sealed one at a time and sent in the order they were sealed, and no
// send_encrypted may run meanwhile; any thread may seal. Protocol: plaintext
// too long or `out` too short; Identity: encryption failed.
Result<std::size_t> seal_into(SecureChannel& channel, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out);
// Sends one message sealed by seal_into, as send_encrypted sends.
boost::asio::awaitable<VoidResult> send_sealed(SecureChannel& channel, std::span<const std::uint8_t> message);

// Decrypts with the channel's receive cipher while the channel holds it
// (State when it is lent out). Messages are opened one at a time, in the
// order they were received. Identity when decryption fails.
Result<runtime::SecureBytes> open_sealed(SecureChannel& channel, const SealedMessage& message);

}  // namespace network::secure
