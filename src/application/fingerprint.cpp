/*
 * Computes SipHash-1-3 over bytes: SipState holds the four words and the mixing round, SipHasher13
 * packs bytes little-endian into 64-bit words and compresses each full one, and the two public
 * functions feed a byte span or a text through it.
 */
#include "application/fingerprint.hpp"

#include <bit>

namespace application {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() noexcept {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Feeds bytes to the state eight at a time, remembering the tail.
class SipHasher13 {
 public:
  void write(std::uint8_t b) noexcept {
    // Bytes fill the word from the bottom: after 9 writes the first eight have been compressed and
    // the ninth sits in the low byte with filled_ at 1.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * filled_);
    ++length_;
    if (++filled_ == 8) {
      s_.compress(tail_);
      tail_ = 0;
      filled_ = 0;
    }
  }
  std::uint64_t finish() noexcept {
    // Only the low byte of the total length goes into the top byte of the last word, so 9 bytes
    // and 265 bytes mark it alike.
    s_.compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
    s_.v2 ^= 0xff;
    s_.round();
    s_.round();
    s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  SipState s_;
  std::uint64_t tail_ = 0;
  unsigned filled_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) noexcept {
  SipHasher13 h;
  for (const auto b : bytes) h.write(b);
  return h.finish();
}

std::uint64_t string_fingerprint(std::string_view text) noexcept {
  SipHasher13 h;
  for (const char c : text) h.write(static_cast<std::uint8_t>(c));
  h.write(0xff);
  const std::uint64_t v = h.finish();
  return v == 0 ? 1 : v;
}

}  // namespace application
