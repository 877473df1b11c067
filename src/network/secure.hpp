// The secure channel: a WebSocket connection (binary messages only) carrying
// Noise_XX_25519_ChaChaPoly_SHA256 transport messages, one Noise message per
// WebSocket message. Used by the control session and by the file channel.
//
// Threading: a WebSocket or SecureChannel has at most one send and one
// receive in flight at a time. Every operation on the underlying
// stream runs on a strand the connection makes for itself, so the owning task
// may run on any executor. Each connection has one long-lived reader on that
// strand that hands whole messages on, so a receive abandoned mid-wait (a
// runtime::select it lost) loses nothing; a receive raced with Asio's `||`
// is safe only when the owner runs on a strand, where a loser's wake-up and
// its cancellation cannot cross.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "network/noise.hpp"
#include "runtime/source.hpp"
#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace network::secure {

using namespace std::chrono_literals;

// Frozen texts: changing one breaks interoperability between installations.
inline constexpr std::string_view PAIRING_CODE_LABEL = "wickerfrond-sorn/pairing/v1";
inline constexpr std::string_view CONTROL_PROLOGUE = "wickerfrond-sorn/control/v2";
inline constexpr std::string_view FILES_PROLOGUE = "wickerfrond/files/v2";
// The host name a client puts in its upgrade request; never resolved.
inline constexpr std::string_view PLACEHOLDER_HOST = "peer.wickerfrond.local";
inline constexpr std::string_view CONTROL_PATH = "/control";
inline constexpr std::string_view FILES_PATH = "/files";
static_assert(PAIRING_CODE_LABEL.size() == 27);
static_assert(CONTROL_PROLOGUE.size() == 27);
static_assert(FILES_PROLOGUE.size() == 20);

inline constexpr std::chrono::steady_clock::duration HANDSHAKE_TIMEOUT = 10s;
inline constexpr std::chrono::steady_clock::duration SEND_TIMEOUT = 10s;
inline constexpr std::chrono::steady_clock::duration RECEIVE_TIMEOUT = 30s;
inline constexpr std::size_t HANDSHAKE_MESSAGE_LIMIT = 1024;
inline constexpr std::size_t MAX_FRAME = 65535;
inline constexpr std::size_t MAX_PLAINTEXT = MAX_FRAME - noise::TAG_LEN;  // 65,519

// The deadlines a channel applies; tests scale them.
struct ChannelTimeouts {
  std::chrono::steady_clock::duration handshake = HANDSHAKE_TIMEOUT;
  std::chrono::steady_clock::duration send = SEND_TIMEOUT;
  std::chrono::steady_clock::duration receive = RECEIVE_TIMEOUT;
};

// Six decimal digits from SHA-256(PAIRING_CODE_LABEL || handshake hash):
// the first four digest bytes, big-endian, modulo 1,000,000, zero-padded.
std::string pairing_code(std::span<const std::uint8_t> handshake_hash);

// A new socket for the same connection on a fresh strand of `executor`.
boost::asio::ip::tcp::socket on_strand(boost::asio::ip::tcp::socket socket,
                                       const boost::asio::any_io_executor& executor);

// One WebSocket connection over TCP, configured for this system: largest
// message and frame 65,535 bytes, binary messages, no fragmentation, no
// compression, no keep-alive pings or built-in timeouts. Moving is cheap;
// dropping the last handle closes the connection.
class WebSocket {
 public:
  struct Impl;

  WebSocket() = default;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  bool valid() const noexcept { return impl_ != nullptr; }
  // The peer's address as the socket reports it.
  Result<boost::asio::ip::tcp::endpoint> remote_endpoint() const;
  // Sends one binary message, waiting at most `timeout`. Network on failure
  // or expiry (the connection is then closed).
  boost::asio::awaitable<VoidResult> send(std::span<const std::uint8_t> message,
                                          std::chrono::steady_clock::duration timeout);
  // The next whole binary message no longer than `max_size`, waiting at most
  // `timeout`. Network: expiry, end of stream, stream error (a message or
  // frame over 65,535 bytes included). Protocol: a text, ping, pong or close
  // message, or a binary message over `max_size`. The returned buffer is
  // wiped when freed.
  boost::asio::awaitable<Result<runtime::SecureBytes>> receive(std::size_t max_size,
                                                              std::chrono::steady_clock::duration timeout);
  // The next message without waiting: nothing when none has arrived yet,
  // otherwise what `receive` would give.
  std::optional<Result<runtime::SecureBytes>> try_receive(std::size_t max_size);
  // Ready once a message (or the end of the stream) is waiting; for
  // runtime::select. Consumes nothing.
  runtime::SelectSource& incoming();
  // Closes the connection at once (no close message).
  void close() noexcept;

  Impl* impl() const noexcept { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Client side of the upgrade: requests ws://peer.wickerfrond.local<path>.
// Network on failure or when it takes longer than `timeout`.
boost::asio::awaitable<Result<WebSocket>> connect_websocket(boost::asio::ip::tcp::socket socket,
                                                           std::string_view path,
                                                           std::chrono::steady_clock::duration timeout);
// Server side of the upgrade: any request target, host and origin accepted.
boost::asio::awaitable<Result<WebSocket>> accept_websocket(boost::asio::ip::tcp::socket socket,
                                                          std::chrono::steady_clock::duration timeout);

// The result of a finished handshake: the connection, its two cipher states
// and what the handshake proved about the peer. Owned by one task.
class SecureChannel {
 public:
  SecureChannel(WebSocket socket, noise::TransportState transport, noise::PublicKey remote_static,
                std::string peer_id, std::string pairing_code, ChannelTimeouts timeouts)
      : socket_(std::move(socket)),
        transport_(std::move(transport)),
        remote_static_(remote_static),
        peer_id_(std::move(peer_id)),
        pairing_code_(std::move(pairing_code)),
        timeouts_(timeouts) {}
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
  noise::TransportState& transport() noexcept { return transport_; }

 private:
  WebSocket socket_;
  noise::TransportState transport_;
  noise::PublicKey remote_static_;
  std::string peer_id_;
  std::string pairing_code_;
  ChannelTimeouts timeouts_;
};

// A Noise handshake state for this protocol from the identity's static key.
// Identity on failure.
Result<noise::HandshakeState> new_noise_state(const database::DeviceIdentity& identity,
                                              std::span<const std::uint8_t> prologue, bool initiator);

// Runs the three XX messages (empty payloads) over `socket`. Not bounded in
// time: the caller applies HANDSHAKE_TIMEOUT (see noise_handshake_within).
// Errors: Identity (Noise failure, no or own remote static key), Network
// (transport), Protocol (a message not binary or over 1,024 bytes).
// `timeouts` is stored in the channel for its later sends and receives.
boost::asio::awaitable<Result<SecureChannel>> noise_handshake(WebSocket socket,
                                                             const database::DeviceIdentity& identity,
                                                             std::span<const std::uint8_t> prologue, bool initiator,
                                                             ChannelTimeouts timeouts = {});
// noise_handshake bounded by timeouts.handshake; expiry gives Network and
// closes the connection.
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

// Encrypts and sends one message. Protocol: plaintext over 65,519 bytes
// (nothing sent). Identity: encryption failed. Network: send failed or took
// longer than the channel's send timeout.
boost::asio::awaitable<VoidResult> send_encrypted(SecureChannel& channel, std::span<const std::uint8_t> plaintext);
// The next decrypted message, waiting at most the channel's receive timeout
// counted from this call. Network: expiry, end of stream, stream error.
// Protocol: not binary, or over 65,535 bytes. Identity: decryption failed.
boost::asio::awaitable<Result<runtime::SecureBytes>> recv_encrypted(SecureChannel& channel);
// The next decrypted message if one has arrived, without waiting.
std::optional<Result<runtime::SecureBytes>> try_recv_encrypted(SecureChannel& channel);

// A received transport message not yet decrypted, so that a stream's bulk
// can be decrypted on another thread while the next message arrives.
class SealedMessage {
 public:
  struct Holder;
  explicit SealedMessage(std::unique_ptr<Holder> holder);
  SealedMessage(SealedMessage&&) noexcept;
  SealedMessage& operator=(SealedMessage&&) noexcept;
  ~SealedMessage();
  std::span<const std::uint8_t> bytes() const noexcept;
  // The size of its plaintext; 0 for a message shorter than the tag (which
  // open_sealed refuses).
  std::size_t plaintext_size() const noexcept;

 private:
  std::unique_ptr<Holder> holder_;
};

// Like recv_encrypted, without the decryption.
boost::asio::awaitable<Result<SealedMessage>> recv_sealed(SecureChannel& channel);
// Decrypts with the channel's receive cipher. Messages must be opened one at a
// time, in the order they were received, and no recv_encrypted may run
// meanwhile; any thread may do it. Identity when decryption fails.
Result<runtime::SecureBytes> open_sealed(SecureChannel& channel, const SealedMessage& message);

}  // namespace network::secure
