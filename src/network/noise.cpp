/*
 * Runs the Noise XX handshake with X25519, ChaCha20-Poly1305 and SHA-256 through libcrypto.
 * HandshakeState keeps the hash h_, the chaining key ck_ and a CipherState. Each write_message or
 * read_message runs the tokens of one of three messages, in the order is_my_turn allows, mixing
 * public keys into h_ and DH results into ck_ through hkdf2. After the third message,
 * into_transport derives two keys from ck_, wipes the handshake secrets and returns one
 * CipherState for each direction. A CipherState counts its nonces and builds one libcrypto context
 * per direction on first use.
 */
#include "network/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

namespace network::noise {
namespace {

// The largest counter value is never used: once n_ reaches it, encryption and decryption both
// refuse.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

// These deleters free the libcrypto keys and contexts on every early return in public_key_for and
// dh.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// HMAC-SHA256(key, data1 || data2) into out.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data1,
                 std::span<const std::uint8_t> data2, std::span<std::uint8_t, HASH_LEN> out) {
  // Concatenate into a wiped scratch buffer; the inputs here are at most
  // 33 bytes.
  runtime::SecretArray<HASH_LEN + 1> scratch;
  std::size_t len = 0;
  // The callers pass either one byte, or HASH_LEN bytes followed by one byte, so `len` never
  // exceeds the scratch size.
  std::memcpy(scratch.data(), data1.data(), data1.size());
  len += data1.size();
  if (!data2.empty()) std::memcpy(scratch.data() + len, data2.data(), data2.size());
  len += data2.size();
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), scratch.data(), len, out.data(), &out_len);
}

// HKDF of the Noise framework with two outputs.
void hkdf2(std::span<const std::uint8_t, HASH_LEN> chaining_key, std::span<const std::uint8_t> input_key_material,
           std::span<std::uint8_t, HASH_LEN> out1, std::span<std::uint8_t, HASH_LEN> out2) {
  runtime::SecretArray<HASH_LEN> temp_key;
  unsigned int len = 0;
  // temp_key = HMAC(ck, ikm). into_transport passes an empty ikm, and mix_key passes a DH result.
  HMAC(EVP_sha256(), chaining_key.data(), HASH_LEN, input_key_material.data(), input_key_material.size(),
       temp_key.data(), &len);
  const std::uint8_t one = 0x01, two = 0x02;
  hmac_sha256(temp_key.span(), std::span<const std::uint8_t>(&one, 1), {}, out1);
  // out1 = HMAC(temp_key, 0x01) and out2 = HMAC(temp_key, out1 || 0x02). The second call is the
  // one that needs HASH_LEN + 1 bytes of scratch.
  hmac_sha256(temp_key.span(), out1, std::span<const std::uint8_t>(&two, 1), out2);
}

}  // namespace

Result<PublicKey> public_key_for(std::span<const std::uint8_t, DH_LEN> private_key) {
  // The public key is obtained by loading the private key as an X25519 key and reading back its
  // public half.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), DH_LEN));
  if (!key) return fail(UserErrorKind::Identity);
  PublicKey pub{};
  // `len` goes in as the buffer size and comes back as the bytes written. Any length other than
  // DH_LEN is refused.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != DH_LEN)
    return fail(UserErrorKind::Identity);
  return pub;
}

Result<KeyPair> key_pair_from_private(std::span<const std::uint8_t, DH_LEN> private_key) {
  auto pub = public_key_for(private_key);
  if (!pub) return fail(pub.error());
  KeyPair pair;
  // The private key is copied only after its public key has been derived, so a failure returns no
  // half-filled pair.
  std::memcpy(pair.private_key.data(), private_key.data(), DH_LEN);
  pair.public_key = *pub;
  return pair;
}

Result<KeyPair> generate_key_pair(runtime::RandomSource& random) {
  PrivateKey priv;
  random.fill(priv.span());
  return key_pair_from_private(priv.span());
}

VoidResult dh(std::span<const std::uint8_t, DH_LEN> private_key, std::span<const std::uint8_t, DH_LEN> public_key,
              std::span<std::uint8_t, DH_LEN> out) {
  Pkey local(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), DH_LEN));
  Pkey remote(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), DH_LEN));
  if (!local || !remote) return fail(UserErrorKind::Identity);
  PkeyCtx ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), remote.get()) != 1)
    return fail(UserErrorKind::Identity);
  std::size_t len = DH_LEN;
  // On a failed derivation `out` is wiped, so the caller never sees partial output.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != DH_LEN) {
    runtime::secure_wipe(out.data(), DH_LEN);
    return fail(UserErrorKind::Identity);
  }
  // A low-order peer key gives the all-zero result; it proves nothing.
  std::uint8_t acc = 0;
  // Every byte is ORed with no early exit. `acc` is zero only if all DH_LEN bytes are zero.
  for (std::uint8_t b : out) acc |= b;
  if (acc == 0) return fail(UserErrorKind::Identity);
  return {};
}

Hash sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The parts are fed in order as one stream, so sha256({a, b}) is the hash of a followed by b.
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) noexcept {
  std::array<std::uint8_t, 12> nonce{};
  // The 64-bit counter goes little-endian into bytes 4 to 11 after four zero bytes. For n =
  // 0x0102, nonce[4] = 0x02, nonce[5] = 0x01 and the rest are zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// ---- CipherState ---------------------------------------------------------

struct CipherState::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
  // The context pointer may be null if allocation fails. The encrypt and decrypt paths check for
  // this before use.
  Ctx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

CipherState::CipherState() = default;
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&& other) noexcept
    : k_(other.k_), has_key_(other.has_key_), n_(other.n_), enc_(std::move(other.enc_)), dec_(std::move(other.dec_)) {
  other.k_.wipe();
  other.has_key_ = false;
  other.n_ = 0;
}
CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    k_ = other.k_;
    has_key_ = other.has_key_;
    n_ = other.n_;
    enc_ = std::move(other.enc_);
    dec_ = std::move(other.dec_);
    other.k_.wipe();
    other.has_key_ = false;
    other.n_ = 0;
  }
  return *this;
}

// A new key always restarts the nonce counter at 0. The old contexts are dropped so the next call
// rebuilds them with the new key.
void CipherState::initialize_key(std::span<const std::uint8_t, KEY_LEN> key) {
  std::memcpy(k_.data(), key.data(), KEY_LEN);
  has_key_ = true;
  n_ = 0;
  // Contexts keyed with the old key are dropped (libcrypto wipes them).
  enc_.reset();
  dec_.reset();
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
  // With no key yet, the data is copied through unchanged. memmove allows `out` to overlap the
  // input.
  if (!has_key_) {
    if (out.size() < plaintext.size()) return fail(UserErrorKind::Identity);
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (n_ == kNonceLimit) return fail(UserErrorKind::Identity);
  // `out` must fit the plaintext plus the tag. The INT32_MAX bound exists because the libcrypto
  // length arguments are int.
  if (out.size() < plaintext.size() + TAG_LEN || plaintext.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(UserErrorKind::Identity);
  // The key is set once when the context is built. Each message afterwards only resets the nonce.
  if (!enc_) {
    enc_ = std::make_unique<Ctx>();
    if (!enc_->ctx || EVP_EncryptInit_ex(enc_->ctx, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1) {
      enc_.reset();
      return fail(UserErrorKind::Identity);
    }
  }
  const auto nonce = nonce_bytes(n_);
  EVP_CIPHER_CTX* c = enc_->ctx;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return fail(UserErrorKind::Identity);
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail(UserErrorKind::Identity);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return fail(UserErrorKind::Identity);
    written = len;
  }
  // For this stream cipher the final step adds no bytes, so `written` must equal the plaintext
  // size.
  if (EVP_EncryptFinal_ex(c, out.data() + written, &len) != 1) return fail(UserErrorKind::Identity);
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) return fail(UserErrorKind::Identity);
  // The tag goes right after the ciphertext. A 10-byte plaintext returns 10 + TAG_LEN.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + written) != 1)
    return fail(UserErrorKind::Identity);
  // The counter advances only after a full success, so a failed call does not use up a nonce.
  ++n_;
  return plaintext.size() + TAG_LEN;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return fail(UserErrorKind::Identity);
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (n_ == kNonceLimit) return fail(UserErrorKind::Identity);
  // Input shorter than the tag is refused. Input of exactly TAG_LEN bytes decrypts to an empty
  // body.
  if (ciphertext.size() < TAG_LEN) return fail(UserErrorKind::Identity);
  const std::size_t body = ciphertext.size() - TAG_LEN;
  if (out.size() < body || body > static_cast<std::size_t>(INT32_MAX)) return fail(UserErrorKind::Identity);
  if (!dec_) {
    dec_ = std::make_unique<Ctx>();
    if (!dec_->ctx || EVP_DecryptInit_ex(dec_->ctx, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1) {
      dec_.reset();
      return fail(UserErrorKind::Identity);
    }
  }
  const auto nonce = nonce_bytes(n_);
  EVP_CIPHER_CTX* c = dec_->ctx;
  int len = 0;
  // The `ok` chain sends every failure to the wipe below instead of returning early.
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  int written = 0;
  if (ok && body != 0) {
    ok = EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) == 1;
    written = len;
  }
  if (ok) {
    // The tag is the last TAG_LEN bytes. const_cast is needed only because the ctrl call takes a
    // non-const pointer.
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, TAG_LEN,
                             const_cast<std::uint8_t*>(ciphertext.data() + body)) == 1;
  }
  // The final step checks the tag. Only when it matches is the plaintext in `out` authentic.
  if (ok) ok = EVP_DecryptFinal_ex(c, out.data() + written, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext may be left behind.
    runtime::secure_wipe(out.data(), body);
    return fail(UserErrorKind::Identity);
  }
  // Only an authenticated message advances the counter, so a forged one does not shift later
  // nonces.
  ++n_;
  return body;
}

// ---- HandshakeState -------------------------------------------------------

HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() { wipe(); }

// The secrets ck_, the static and ephemeral private keys and the cipher key are cleared. h_, re_
// and rs_ are left as they are.
void HandshakeState::wipe() noexcept {
  ck_.wipe();
  s_.private_key.wipe();
  if (e_) e_->private_key.wipe();
  e_.reset();
  if (test_ephemeral_) test_ephemeral_->wipe();
  test_ephemeral_.reset();
  cipher_ = CipherState();
}

Result<HandshakeState> HandshakeState::create(Role role, std::span<const std::uint8_t> prologue,
                                              std::span<const std::uint8_t, DH_LEN> static_private) {
  auto s = key_pair_from_private(static_private);
  if (!s) return fail(s.error());
  HandshakeState hs;
  hs.role_ = role;
  hs.s_ = std::move(*s);
  // The protocol name is exactly HASH_LEN bytes, so it is h itself.
  static_assert(PROTOCOL_NAME.size() == HASH_LEN);
  std::memcpy(hs.h_.data(), PROTOCOL_NAME.data(), HASH_LEN);
  std::memcpy(hs.ck_.data(), hs.h_.data(), HASH_LEN);
  hs.mix_hash(prologue);
  return hs;
}

void HandshakeState::set_ephemeral_private_for_testing(std::span<const std::uint8_t, DH_LEN> private_key) {
  // This ephemeral is used by the next `e` token and wiped right after.
  test_ephemeral_.emplace();
  std::memcpy(test_ephemeral_->data(), private_key.data(), DH_LEN);
}

bool HandshakeState::is_my_turn() const noexcept {
  // Messages 0 and 2 go from the initiator, message 1 from the responder.
  const bool initiator_writes = message_index_ % 2 == 0;
  return (role_ == Role::Initiator) == initiator_writes;
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256({h_, data}); }

// Each DH result replaces ck_ and rekeys the cipher, which also resets its nonce to 0.
void HandshakeState::mix_key(std::span<const std::uint8_t, DH_LEN> input_key_material) {
  runtime::SecretArray<HASH_LEN> new_ck, temp_k;
  hkdf2(ck_.span(), input_key_material, new_ck.span(), temp_k.span());
  ck_ = new_ck;
  cipher_.initialize_key(temp_k.span());
}

Result<std::size_t> HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!n) return n;
  // The ciphertext, which is what goes on the wire, is hashed, so both ends hash the same bytes.
  mix_hash(out.first(*n));
  return n;
}

Result<std::size_t> HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (!n) return n;
  // The ciphertext is hashed here too, matching encrypt_and_hash on the sending side.
  mix_hash(ciphertext);
  return n;
}

VoidResult HandshakeState::mix_dh(std::span<const std::uint8_t, DH_LEN> local_private, const PublicKey& remote_public) {
  runtime::SecretArray<DH_LEN> shared;
  auto r = dh(local_private, remote_public, shared.span());
  if (!r) return r;
  mix_key(shared.span());
  return {};
}

Result<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  if (is_finished() || !is_my_turn()) return fail(UserErrorKind::Identity);
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return out.size() - pos >= n; };
  auto write_static = [&]() -> VoidResult {
    // `s` is sent encrypted, with a tag, once a key exists. In XX this is always the case, since
    // an ee DH comes first.
    const std::size_t extra = cipher_.has_key() ? TAG_LEN : 0;
    if (!need(DH_LEN + extra)) return fail(UserErrorKind::Identity);
    pos += WF_TRY(encrypt_and_hash(s_.public_key, out.subspan(pos)));
    return {};
  };
  switch (message_index_) {
    case 0:
    case 1: {
      // e
      Result<KeyPair> e = test_ephemeral_ ? key_pair_from_private(test_ephemeral_->span()) : generate_key_pair();
      if (test_ephemeral_) {
        test_ephemeral_->wipe();
        test_ephemeral_.reset();
      }
      if (!e) return fail(e.error());
      e_ = std::move(*e);
      if (!need(DH_LEN)) return fail(UserErrorKind::Identity);
      std::memcpy(out.data() + pos, e_->public_key.data(), DH_LEN);
      pos += DH_LEN;
      mix_hash(e_->public_key);
      if (message_index_ == 1) {
        // ee, s, es (responder)
        if (!re_) return fail(UserErrorKind::Identity);
        // ee: our ephemeral with the initiator's ephemeral. This gives the first key that encrypts
        // `s`.
        WF_TRY(mix_dh(e_->private_key.span(), *re_));
        WF_TRY(write_static());
        // es: the initiator's ephemeral with our static key.
        WF_TRY(mix_dh(s_.private_key.span(), *re_));
      }
      break;
    }
    case 2: {
      // s, se (initiator)
      if (!re_ || !e_) return fail(UserErrorKind::Identity);
      WF_TRY(write_static());
      // se on the initiator side: our static key with the responder's ephemeral.
      WF_TRY(mix_dh(s_.private_key.span(), *re_));
      break;
    }
    default:
      return fail(UserErrorKind::Identity);
  }
  // With empty payloads, and with DH_LEN 32 (X25519) and TAG_LEN 16 (Poly1305), the three messages
  // are 32, 96 and 64 bytes long.
  const std::size_t extra = cipher_.has_key() ? TAG_LEN : 0;
  if (!need(payload.size() + extra)) return fail(UserErrorKind::Identity);
  pos += WF_TRY(encrypt_and_hash(payload, out.subspan(pos)));
  // MAX_MESSAGE_LEN is checked after writing, and a message over it returns an error.
  if (pos > MAX_MESSAGE_LEN) return fail(UserErrorKind::Identity);
  // The index advances only when the whole message is written, which passes the turn to the peer.
  ++message_index_;
  return pos;
}

Result<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
  // The reader refuses when it is its own turn to write, or when the message is larger than any
  // valid one.
  if (is_finished() || is_my_turn() || message.size() > MAX_MESSAGE_LEN) return fail(UserErrorKind::Identity);
  std::size_t pos = 0;
  auto remaining = [&] { return message.size() - pos; };
  auto read_static = [&]() -> VoidResult {
    const std::size_t len = DH_LEN + (cipher_.has_key() ? TAG_LEN : 0);
    if (remaining() < len) return fail(UserErrorKind::Identity);
    PublicKey rs{};
    auto n = decrypt_and_hash(message.subspan(pos, len), rs);
    // The decrypted static key must be exactly DH_LEN bytes, or the message is refused.
    if (!n || *n != DH_LEN) return fail(UserErrorKind::Identity);
    rs_ = rs;
    pos += len;
    return {};
  };
  auto read_ephemeral = [&]() -> VoidResult {
    if (remaining() < DH_LEN) return fail(UserErrorKind::Identity);
    PublicKey re{};
    std::memcpy(re.data(), message.data() + pos, DH_LEN);
    re_ = re;
    pos += DH_LEN;
    mix_hash(re);
    return {};
  };
  switch (message_index_) {
    case 0:  // responder reads e
      WF_TRY(read_ephemeral());
      break;
    case 1:  // initiator reads e, ee, s, es
      if (!e_) return fail(UserErrorKind::Identity);
      WF_TRY(read_ephemeral());
      // ee, then es from the initiator side: our ephemeral with the responder's ephemeral, then
      // with its decrypted static key.
      WF_TRY(mix_dh(e_->private_key.span(), *re_));
      WF_TRY(read_static());
      WF_TRY(mix_dh(e_->private_key.span(), *rs_));
      break;
    case 2:  // responder reads s, se
      if (!e_) return fail(UserErrorKind::Identity);
      WF_TRY(read_static());
      // se on the responder side: our ephemeral with the initiator's static key.
      WF_TRY(mix_dh(e_->private_key.span(), *rs_));
      break;
    default:
      return fail(UserErrorKind::Identity);
  }
  auto rest = message.subspan(pos);
  const std::size_t extra = cipher_.has_key() ? TAG_LEN : 0;
  // What remains must hold at least the tag, and payload_out must fit the decrypted payload.
  if (rest.size() < extra || payload_out.size() < rest.size() - extra) return fail(UserErrorKind::Identity);
  auto n = decrypt_and_hash(rest, payload_out);
  if (!n) return fail(n.error());
  ++message_index_;
  return *n;
}

std::optional<PublicKey> HandshakeState::remote_static() const { return rs_; }

Result<TransportState> HandshakeState::into_transport() {
  // The split is allowed once, and only after all three messages.
  if (!is_finished() || split_done_) return fail(UserErrorKind::Identity);
  runtime::SecretArray<HASH_LEN> k1, k2;
  // An empty ikm gives k1 and k2 from the final chaining key. Both ends derive the same pair.
  hkdf2(ck_.span(), {}, k1.span(), k2.span());
  CipherState c1, c2;
  c1.initialize_key(k1.span());
  c2.initialize_key(k2.span());
  split_done_ = true;
  // wipe() clears ck_ and the private keys. The new keys live on only in c1 and c2.
  wipe();
  // The initiator sends with the first key, the responder with the second.
  if (role_ == Role::Initiator) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

}  // namespace network::noise
