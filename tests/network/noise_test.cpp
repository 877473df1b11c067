// The Noise XX state machine against published test vectors and against
// itself, plus the framework's nonce and key rules.
#include "network/noise.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace network::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Parses two hex digits per byte. A trailing odd digit is dropped because the loop needs i + 1 <
// size, and std::stoi throws on a pair that is not hex, so a malformed vector aborts the test.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case, high nibble first, so 0xa7 becomes "a7". Comparisons against the vector file are
// exact string matches, so the case must agree with it.
template <class C>
std::string to_hex(const C& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Views a decoded key as the fixed 32-byte span the Noise API takes. A wrong size is reported as a
// non-fatal failure.
std::span<const std::uint8_t, 32> key32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

// Looks for the vector file under WF_SOURCE_DIR, or under the current directory when that is
// unset. A missing file is reported with its path, and parse then throws on the empty stream.
nlohmann::json load_vectors() {
  const char* src = std::getenv("WF_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/network/data/noise-xx-25519-chachapoly-sha256.json";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return nlohmann::json::parse(in);
}

// Each vector fixes both static keys and both ephemeral keys, so every handshake message and
// transport ciphertext is deterministic and can be compared byte for byte with the published
// value.
TEST(NoiseVectors, EveryPublishedVectorMatches) {
  const auto doc = load_vectors();
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v.value("source", std::string("?")));
    ASSERT_EQ(v["protocol_name"].get<std::string>(), PROTOCOL_NAME);
    // An empty pre-shared-key list is tolerated. Vectors that use pre-shared keys belong to
    // another pattern and stop the test.
    if (v.contains("init_psks")) {
      ASSERT_TRUE(v["init_psks"].empty()) << "pre-shared keys are not part of this protocol";
    }
    const Bytes init_static = from_hex(v["init_static"]), resp_static = from_hex(v["resp_static"]);
    const Bytes init_eph = from_hex(v["init_ephemeral"]), resp_eph = from_hex(v["resp_ephemeral"]);
    auto init = HandshakeState::create(Role::Initiator, from_hex(v["init_prologue"]), key32(init_static));
    auto resp = HandshakeState::create(Role::Responder, from_hex(v["resp_prologue"]), key32(resp_static));
    ASSERT_TRUE(init && resp);
    // Replacing the random ephemeral keys before any message is written is what makes the
    // handshake output reproducible.
    init->set_ephemeral_private_for_testing(key32(init_eph));
    resp->set_ephemeral_private_for_testing(key32(resp_eph));

    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 3u);
    std::optional<TransportState> ti, tr;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Bytes payload = from_hex(messages[i]["payload"]);
      const std::string expected = messages[i]["ciphertext"];
      // Messages alternate with the initiator first: even indexes go from initiator to responder
      // in both the handshake and the transport phase.
      const bool from_initiator = i % 2 == 0;
      // 65535 bytes is the largest Noise message, so any vector message fits.
      Bytes wire(65535), read_back(65535);
      std::size_t wire_len = 0, read_len = 0;
      // The first three messages are the XX handshake (-> e; <- e, ee, s, es; -> s, se). Later
      // ones go through the transport ciphers.
      if (i < 3) {
        HandshakeState& writer = from_initiator ? *init : *resp;
        HandshakeState& reader = from_initiator ? *resp : *init;
        auto w = writer.write_message(payload, wire);
        ASSERT_TRUE(w);
        wire_len = *w;
        auto r = reader.read_message(std::span(wire).first(wire_len), read_back);
        ASSERT_TRUE(r);
        read_len = *r;
        // After the third message both sides hold the same hash and each other's static public
        // key. Only then can into_transport produce the two transport ciphers.
        if (i == 2) {
          if (v.contains("handshake_hash")) {
            EXPECT_EQ(to_hex(init->handshake_hash()), v["handshake_hash"].get<std::string>());
          }
          EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
          ASSERT_TRUE(init->remote_static() && resp->remote_static());
          EXPECT_EQ(*init->remote_static(), *public_key_for(key32(resp_static)));
          EXPECT_EQ(*resp->remote_static(), *public_key_for(key32(init_static)));
          auto a = init->into_transport();
          auto b = resp->into_transport();
          ASSERT_TRUE(a && b);
          ti.emplace(std::move(*a));
          tr.emplace(std::move(*b));
        }
      } else {
        // ti and tr were filled at i == 2, and the size check above guarantees that happened
        // before this branch runs.
        TransportState& writer = from_initiator ? *ti : *tr;
        TransportState& reader = from_initiator ? *tr : *ti;
        auto w = writer.encrypt(payload, wire);
        ASSERT_TRUE(w);
        wire_len = *w;
        auto r = reader.decrypt(std::span(wire).first(wire_len), read_back);
        ASSERT_TRUE(r);
        read_len = *r;
      }
      // Checks both the exact bytes on the wire and that the reader recovered the original
      // payload.
      EXPECT_EQ(to_hex(std::span(wire).first(wire_len)), expected);
      EXPECT_EQ(Bytes(read_back.begin(), read_back.begin() + static_cast<std::ptrdiff_t>(read_len)), payload);
    }
  }
}

struct Pair {
  KeyPair a, b;
};
// Fresh random key pairs, so the tests below check behaviour and lengths, not specific bytes.
Pair two_keys() {
  auto a = generate_key_pair();
  auto b = generate_key_pair();
  EXPECT_TRUE(a && b);
  return {std::move(*a), std::move(*b)};
}

// Runs a whole handshake with empty payloads; returns the message lengths.
std::vector<std::size_t> run(HandshakeState& i, HandshakeState& r) {
  std::vector<std::size_t> lengths;
  Bytes buf(1024), payload(1024);
  for (int m = 0; m < 3; ++m) {
    HandshakeState& w = m % 2 == 0 ? i : r;
    HandshakeState& rd = m % 2 == 0 ? r : i;
    auto n = w.write_message({}, buf);
    // Stops at the first refusal, so a short result shows which message failed.
    if (!n) return lengths;
    lengths.push_back(*n);
    auto p = rd.read_message(std::span(buf).first(*n), payload);
    if (!p) return lengths;
    EXPECT_EQ(*p, 0u);
  }
  return lengths;
}

// With 32-byte keys and 16-byte tags: message 0 is e (32); message 1 is e (32) + encrypted s
// (32+16) + empty payload tag (16) = 96; message 2 is encrypted s (48) + payload tag (16) = 64.
TEST(NoiseHandshake, EmptyPayloadMessagesAre32_96_64BytesAndBothEndsAgree) {
  auto k = two_keys();
  const std::string prologue = "wickerfrond-sorn/control/v2";
  auto pro = std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size());
  auto i = HandshakeState::create(Role::Initiator, pro, k.a.private_key.span());
  auto r = HandshakeState::create(Role::Responder, pro, k.b.private_key.span());
  ASSERT_TRUE(i && r);
  EXPECT_EQ(run(*i, *r), (std::vector<std::size_t>{32, 96, 64}));
  EXPECT_TRUE(i->is_finished() && r->is_finished());
  EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
  EXPECT_EQ(*i->remote_static(), k.b.public_key);
  EXPECT_EQ(*r->remote_static(), k.a.public_key);
  auto ti = i->into_transport();
  auto tr = r->into_transport();
  ASSERT_TRUE(ti && tr);
  Bytes out(64), back(64);
  const Bytes msg{1, 2, 3};
  auto n = ti->encrypt(msg, out);
  ASSERT_TRUE(n);
  // 3 plaintext bytes plus a 16-byte tag give 19. The empty message below is the tag alone, 16.
  EXPECT_EQ(*n, 19u);
  auto m = tr->decrypt(std::span(out).first(*n), back);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 3), msg);
  // Both directions work independently.
  n = tr->encrypt({}, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u);
  EXPECT_TRUE(ti->decrypt(std::span(out).first(*n), back));
}

// The prologue is mixed into the handshake hash, which authenticates the responder's encrypted
// static key. Message 0 has nothing encrypted, so the responder accepts it, and the mismatch
// appears when the initiator decrypts message 1.
TEST(NoiseHandshake, DifferentProloguesFailWhenTheInitiatorReadsMessageOne) {
  auto k = two_keys();
  const Bytes p1{'a'}, p2{'b'};
  auto i = HandshakeState::create(Role::Initiator, p1, k.a.private_key.span());
  auto r = HandshakeState::create(Role::Responder, p2, k.b.private_key.span());
  ASSERT_TRUE(i && r);
  Bytes buf(1024), payload(1024);
  auto n = i->write_message({}, buf);
  ASSERT_TRUE(n);
  ASSERT_TRUE(r->read_message(std::span(buf).first(*n), payload));
  n = r->write_message({}, buf);
  ASSERT_TRUE(n);
  auto read = i->read_message(std::span(buf).first(*n), payload);
  ASSERT_FALSE(read);
  // A failed authentication is reported as Identity, not Protocol.
  EXPECT_EQ(read.error(), UserErrorKind::Identity);
}

TEST(NoiseHandshake, MessagesOutOfTurnAndTruncatedMessagesAreRefused) {
  auto k = two_keys();
  auto i = HandshakeState::create(Role::Initiator, {}, k.a.private_key.span());
  auto r = HandshakeState::create(Role::Responder, {}, k.b.private_key.span());
  ASSERT_TRUE(i && r);
  Bytes buf(1024), payload(1024);
  EXPECT_FALSE(r->write_message({}, buf));  // the responder does not speak first
  // The initiator reading before it has written is out of turn.
  EXPECT_FALSE(i->read_message(Bytes(32), payload));
  auto n = i->write_message({}, buf);
  ASSERT_TRUE(n);
  // 31 bytes is one short of message 0's 32-byte ephemeral key.
  EXPECT_FALSE(r->read_message(std::span(buf).first(31), payload));

  // A message 1 cut short of its static key's tag.
  auto i2 = HandshakeState::create(Role::Initiator, {}, k.a.private_key.span());
  auto r2 = HandshakeState::create(Role::Responder, {}, k.b.private_key.span());
  n = i2->write_message({}, buf);
  ASSERT_TRUE(r2->read_message(std::span(buf).first(*n), payload));
  n = r2->write_message({}, buf);
  ASSERT_EQ(*n, 96u);
  // 70 bytes keeps the 32-byte ephemeral and only part of the 48-byte encrypted static (32+48 =
  // 80), so the static key's tag is incomplete.
  EXPECT_FALSE(i2->read_message(std::span(buf).first(70), payload));
  // A handshake that stopped part-way cannot be turned into transport state.
  EXPECT_FALSE(i2->into_transport());
}

TEST(NoiseHandshake, BothInitiatorsFailOnMessageOne) {
  auto k = two_keys();
  auto a = HandshakeState::create(Role::Initiator, {}, k.a.private_key.span());
  auto b = HandshakeState::create(Role::Initiator, {}, k.b.private_key.span());
  Bytes ma(1024), mb(1024), payload(1024);
  auto na = a->write_message({}, ma);
  auto nb = b->write_message({}, mb);
  ASSERT_TRUE(na && nb);
  // Each takes the other's 32-byte message 0 as message 1.
  auto ra = a->read_message(std::span(mb).first(*nb), payload);
  // Only a's side is checked. A 32-byte message where message 1 is expected is refused as
  // Identity.
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error(), UserErrorKind::Identity);
}

// Byte 40 lies past message 1's plain 32-byte ephemeral key, and message 2 is encrypted
// throughout, so in both targets the flip lands in authenticated ciphertext. Message 0 is all
// plaintext and too short, so it is not a target.
TEST(NoiseHandshake, AFlippedBitInAnyEncryptedHandshakeMessageIsRefused) {
  auto k = two_keys();
  for (int target : {1, 2}) {
    SCOPED_TRACE(target);
    auto i = HandshakeState::create(Role::Initiator, {}, k.a.private_key.span());
    auto r = HandshakeState::create(Role::Responder, {}, k.b.private_key.span());
    Bytes buf(1024), payload(1024);
    bool refused = false;
    for (int m = 0; m < 3 && !refused; ++m) {
      HandshakeState& w = m % 2 == 0 ? *i : *r;
      HandshakeState& rd = m % 2 == 0 ? *r : *i;
      auto n = w.write_message({}, buf);
      ASSERT_TRUE(n);
      if (m == target) buf[40] ^= 0x01;
      refused = !rd.read_message(std::span(buf).first(*n), payload);
    }
    EXPECT_TRUE(refused);
  }
}

// A peer point that drives the Diffie-Hellman result to all zeros must be refused rather than
// used.
TEST(NoiseDh, LowOrderPeerKeyGivingAllZeroSecretIsRefused) {
  auto k = generate_key_pair();
  ASSERT_TRUE(k);
  std::array<std::uint8_t, 32> zero_point{};  // the identity point
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(dh(k->private_key.span(), zero_point, out));
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;  // order-1 point u = 1
  EXPECT_FALSE(dh(k->private_key.span(), one, out));
}

// The 64-bit counter is written little-endian after four zero bytes: 0x0102030405060708 gives
// 00000000 then 0807060504030201.
TEST(NoiseCipher, NonceLayoutAndCounterLimit) {
  auto n = nonce_bytes(0x0102030405060708ull);
  EXPECT_EQ(to_hex(n), "000000000807060504030201");

  CipherState c;
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  c.initialize_key(key);
  Bytes out(32);
  // max - 1 is the last usable nonce. After it the counter reads max, which is reserved, so the
  // next encryption is refused.
  c.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(c.encrypt_with_ad({}, {}, out));
  EXPECT_EQ(c.nonce(), std::numeric_limits<std::uint64_t>::max());
  auto refused = c.encrypt_with_ad({}, {}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UserErrorKind::Identity);

  CipherState d;
  d.initialize_key(key);
  d.set_nonce(std::numeric_limits<std::uint64_t>::max());
  // Decryption at the reserved nonce is refused too, even with a full tag's length of input.
  EXPECT_FALSE(d.decrypt_with_ad({}, Bytes(16), out));
}

TEST(NoiseCipher, DecryptRefusesShortFlippedAndReplayedCiphertextsWithoutAdvancing) {
  std::array<std::uint8_t, 32> key{};
  key[5] = 9;
  CipherState tx, rx;
  tx.initialize_key(key);
  rx.initialize_key(key);
  Bytes ct(64), pt(64);
  const Bytes msg{'h', 'e', 'l', 'l', 'o'};
  auto n = tx.encrypt_with_ad({}, msg, ct);
  ASSERT_TRUE(n);
  Bytes good(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(*n));
  // 15 bytes is one short of the 16-byte tag.
  EXPECT_FALSE(rx.decrypt_with_ad({}, std::span(good).first(15), pt));
  Bytes flipped = good;
  // Byte 2 is inside the five encrypted message bytes, ahead of the tag.
  flipped[2] ^= 0x80;
  EXPECT_FALSE(rx.decrypt_with_ad({}, flipped, pt));
  EXPECT_EQ(pt[2], 0) << "an unauthenticated plaintext was left behind";
  // Neither refusal advanced the counter, so the genuine ciphertext still decrypts at nonce 0.
  EXPECT_EQ(rx.nonce(), 0u);
  auto ok = rx.decrypt_with_ad({}, good, pt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, msg.size());
  EXPECT_FALSE(rx.decrypt_with_ad({}, good, pt));  // replay: counter moved on
}

}  // namespace
}  // namespace network::noise
