// Noise_XX_25519_ChaChaPoly_SHA256 on libcrypto: cipher states, the
// symmetric state, the XX handshake state and the transport state that the
// handshake splits into. Pure computation, no I/O; every secret lives in a
// wiping container and is wiped when it is replaced or destroyed.
//
// Every failure is reported as UserErrorKind::Identity: to the owners of a
// channel any cryptographic failure means the peer could not be verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/random.hpp"
#include "runtime/secure_buffer.hpp"

namespace network::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
// The largest Noise message the framework allows.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

using PublicKey = std::array<std::uint8_t, DH_LEN>;
using PrivateKey = runtime::SecretArray<DH_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;

// An X25519 key pair.
struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key{};
};

// The public half of an X25519 private key; Identity when libcrypto refuses it.
Result<PublicKey> public_key_for(std::span<const std::uint8_t, DH_LEN> private_key);
// A key pair from a private key.
Result<KeyPair> key_pair_from_private(std::span<const std::uint8_t, DH_LEN> private_key);
// A fresh key pair drawn from `random`.
Result<KeyPair> generate_key_pair(runtime::RandomSource& random = runtime::os_random());

// X25519(private, public) into `out`; refuses an all-zero result.
VoidResult dh(std::span<const std::uint8_t, DH_LEN> private_key, std::span<const std::uint8_t, DH_LEN> public_key,
              std::span<std::uint8_t, DH_LEN> out);

// SHA-256 of the concatenation of `parts`.
Hash sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// The 12-byte ChaCha20-Poly1305 nonce of a Noise counter: four zero bytes,
// then the counter in little-endian order.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) noexcept;

// One direction of encryption: a key (once set) and a 64-bit counter.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(std::span<const std::uint8_t, KEY_LEN> key);
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return n_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }

  // Encrypts `plaintext` into `out` (at least plaintext.size() + 16 bytes when
  // a key is set) and returns the bytes written. Without a key the plaintext is
  // copied unchanged. The counter value 2^64-1 is refused.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> out);
  // Decrypts `ciphertext` into `out` (at least ciphertext.size() - 16 bytes).
  // The counter advances only on success.
  Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                      std::span<std::uint8_t> out);

 private:
  struct Ctx;
  runtime::SecretArray<KEY_LEN> k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
};

// The two cipher states that remain after a handshake.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // `out` holds at least plaintext.size() + 16 bytes.
  Result<std::size_t> encrypt(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    return send_.encrypt_with_ad({}, plaintext, out);
  }
  // `out` holds at least ciphertext.size() - 16 bytes; a ciphertext shorter
  // than the tag is refused.
  Result<std::size_t> decrypt(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    return receive_.decrypt_with_ad({}, ciphertext, out);
  }

  CipherState& send_cipher() noexcept { return send_; }
  CipherState& receive_cipher() noexcept { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
};

enum class Role { Initiator, Responder };

// The handshake state of pattern XX:
//   -> e
//   <- e, ee, s, es
//   -> s, se
class HandshakeState {
 public:
  // Builds the state from the local static private key, the prologue and the
  // role. Identity when the static key is refused.
  static Result<HandshakeState> create(Role role, std::span<const std::uint8_t> prologue,
                                       std::span<const std::uint8_t, DH_LEN> static_private);

  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // Test seam: the ephemeral private key to use instead of a random one.
  // Must be called before the message that sends the ephemeral key.
  void set_ephemeral_private_for_testing(std::span<const std::uint8_t, DH_LEN> private_key);

  // True when the next message is ours to write.
  bool is_my_turn() const noexcept;
  bool is_finished() const noexcept { return message_index_ >= 3; }

  // Writes the next handshake message carrying `payload` into `out`; returns
  // its length.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the next handshake message; its payload goes to `payload_out`;
  // returns the payload length.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  // The peer's static public key once a message carried it.
  std::optional<PublicKey> remote_static() const;
  // The handshake hash h (after the last message it is the value both ends
  // share).
  Hash handshake_hash() const noexcept { return h_; }

  // Splits into the transport state once all three messages have passed; the
  // handshake state is wiped.
  Result<TransportState> into_transport();

 private:
  HandshakeState() = default;

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t, DH_LEN> input_key_material);
  Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
  VoidResult mix_dh(std::span<const std::uint8_t, DH_LEN> local_private, const PublicKey& remote_public);
  void wipe() noexcept;

  Role role_ = Role::Initiator;
  int message_index_ = 0;
  bool split_done_ = false;
  Hash h_{};
  runtime::SecretArray<HASH_LEN> ck_;
  CipherState cipher_;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<PrivateKey> test_ephemeral_;
  std::optional<PublicKey> rs_;
  std::optional<PublicKey> re_;
};

}  // namespace network::noise
