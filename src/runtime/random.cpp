/*
 * Provides the program's random sources and helpers built on them. An OpenSSL-backed source aborts
 * the process if the system generator fails. A seeded splitmix64 source guarded by a mutex replays
 * the same bytes for the same seed. A per-thread splitmix64 source is seeded once per thread from
 * the OS source. next_u64, below and new_uuid_v4 all draw their bytes through fill().
 */
#include "runtime/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace runtime {

std::uint64_t RandomSource::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v = 0;
  // The first byte drawn becomes the most significant byte.
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::uint64_t RandomSource::below(std::uint64_t bound) {
  // Rejection sampling keeps the result unbiased.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint64_t v = next_u64();
    if (v < limit) return v % bound;
  }
}

namespace {

// The splitmix64 stream from `state`.
void splitmix_fill(std::uint64_t& state, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Each 64-bit step is written least significant byte first. A partial final word uses only its
    // low bytes, and state advances once per started 8-byte word.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
  }
};

class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    splitmix_fill(state_, out);
  }

 private:
  std::mutex mutex_;
  std::uint64_t state_;
};

// splitmix64 over a per-thread state: no lock and no system call per draw.
class FairRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Seeded on the first draw in each thread, so threads get unrelated streams.
    thread_local std::uint64_t state = os_random().next_u64();
    splitmix_fill(state, out);
  }
};

}  // namespace

RandomSource& fair_random() {
  static FairRandom instance;
  return instance;
}

RandomSource& os_random() {
  static OsRandom instance;
  return instance;
}

std::unique_ptr<RandomSource> seeded_random(std::uint64_t seed) {
  return std::make_unique<SeededRandom>(seed);
}

std::string new_uuid_v4(RandomSource& random) {
  std::uint8_t b[16];
  random.fill(b);
  // Sets the version nibble to 4 and the top variant bits to binary 10, as RFC 4122 requires for
  // random UUIDs.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace runtime
