/*
 * Keeps a bounded window of recent message ids: insert adds each new id to a keyed hash set and,
 * in arrival order, to a deque; once the deque holds more than SEEN_ID_WINDOW ids, the oldest
 * leaves both. The set hashes with SipHash-1-3, keyed from OS randomness at construction.
 */
#include "network/seen_ids.hpp"

#include "runtime/random.hpp"

namespace network::session {

namespace {

// b must lie in 1..63, since b = 0 would shift by 64; callers pass only 13, 16, 17, 21 and 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with a 128-bit key: a keyed hash, so a peer choosing ids cannot
// aim them at one bucket.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // Little-endian load: byte i becomes the low byte of m.
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{p[i + static_cast<std::size_t>(j)]} << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // Final block: the length's low byte goes in the top byte, the 0 to 7 leftover bytes below it;
  // 11 bytes give 0x0B in byte 7 and bytes 8..10 in bytes 0..2.
  std::uint64_t last = std::uint64_t{len & 0xff} << 56;
  for (std::size_t j = 0; i + j < len; ++j) last |= std::uint64_t{p[i + j]} << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::size_t SeenMessageIds::KeyedHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(siphash13(key0, key1, s));
}

namespace {
SeenMessageIds::KeyedHash random_hash() {
  SeenMessageIds::KeyedHash h;
  h.key0 = runtime::os_random().next_u64();
  h.key1 = runtime::os_random().next_u64();
  return h;
}
}  // namespace

SeenMessageIds::SeenMessageIds() : set_(16, random_hash()) {}

bool SeenMessageIds::insert(std::string_view id) {
  auto [it, added] = set_.emplace(id);
  if (!added) return false;
  order_.emplace_back(id);
  if (order_.size() > SEEN_ID_WINDOW) {
    // The front id is erased from the set before pop_front destroys it; with a window of 1024, the
    // 1025th insert evicts the first id.
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool SeenMessageIds::contains(std::string_view id) const { return set_.find(id) != set_.end(); }

}  // namespace network::session
