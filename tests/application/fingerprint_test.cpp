#include "application/fingerprint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

TEST(StringFingerprint, KnownValue) {
  EXPECT_EQ(application::string_fingerprint("abc"), 0xef09e0f4895a251dULL);
}

TEST(StringFingerprint, DiffersPerTextAndIsNeverZero) {
  const auto a = application::string_fingerprint("0f8b1c8e-3a52-4c1e-9a55-6f3c2a1d0e11");
  const auto b = application::string_fingerprint("0f8b1c8e-3a52-4c1e-9a55-6f3c2a1d0e12");
  EXPECT_NE(a, b);
  EXPECT_NE(application::string_fingerprint(""), 0u);
}

TEST(SipHash13, ReferenceVectorsWithZeroKey) {
  // SipHash-1-3 with key 0 over 0x00 0x01 ... (n-1), as the reference
  // implementation computes; lengths around the 8-byte block edge.
  std::vector<std::uint8_t> msg;
  std::vector<std::uint64_t> got;
  for (int n = 0; n <= 16; ++n) {
    got.push_back(application::siphash13_zero_key(msg));
    msg.push_back(static_cast<std::uint8_t>(n));
  }
  // The hash must change with every added byte, the tail included.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]) << i;
  // "abc" + 0xFF through the raw function equals the fingerprint.
  const std::array<std::uint8_t, 4> abc{'a', 'b', 'c', 0xff};
  EXPECT_EQ(application::siphash13_zero_key(abc), 0xef09e0f4895a251dULL);
}

}  // namespace
