// The secret protector double for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/secret_protector.hpp"
#include "runtime/secure_buffer.hpp"

namespace platform::fake {

// A deterministic in-memory protector for tests: keys live in the object,
// the blob has the same layout with the source byte 0x7f. `fail_protect` /
// `fail_unprotect` make the operations fail with Identity, and so does every
// call after cancel().
class FakeSecretProtector final : public SecretProtector {
 public:
  FakeSecretProtector();
  ~FakeSecretProtector() override;
  Result<std::vector<std::uint8_t>> protect(std::string_view installation_id,
                                            std::span<const std::uint8_t> plaintext) override;
  Result<runtime::SecureBytes> unprotect(std::string_view installation_id,
                                         std::span<const std::uint8_t> sealed) override;
  void cancel() override { cancelled = true; }

  std::atomic<bool> cancelled = false;
  bool fail_protect = false;
  bool fail_unprotect = false;
  int protect_calls = 0;
  int unprotect_calls = 0;

 private:
  runtime::SecretArray<32> key_;
};

}  // namespace platform::fake
