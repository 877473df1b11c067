// The random source every subsystem draws from, injectable so tests can make
// randomness repeatable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace runtime {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes. Never fails: a broken OS random source
  // ends the process, since nothing safe can be done without it.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  // Uniform in [0, bound); bound must be > 0.
  std::uint64_t below(std::uint64_t bound);
};

// The operating system's cryptographic random source (thread-safe).
RandomSource& os_random();

// A fast source for choices that need only be fair, never secret (which of
// several ready sources a select polls first): a per-thread generator seeded
// from os_random(). Not for keys, nonces or tokens.
RandomSource& fair_random();

// A deterministic source for tests (splitmix64 stream from a seed).
std::unique_ptr<RandomSource> seeded_random(std::uint64_t seed);

// A version-4 UUID as lower-case hyphenated text.
std::string new_uuid_v4(RandomSource& random = os_random());

}  // namespace runtime
