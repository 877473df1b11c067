// In-memory protector for tests: one random key per object, never stored.
#include "platform/fake/secret_protector.hpp"
#include "runtime/random.hpp"

namespace platform::fake {

namespace {
constexpr std::uint8_t kFakeSource = 0x7f;
}

// Each instance draws its own random key at construction; nothing stores it.
FakeSecretProtector::FakeSecretProtector() { runtime::os_random().fill(key_.span()); }
FakeSecretProtector::~FakeSecretProtector() = default;

Result<std::vector<std::uint8_t>> FakeSecretProtector::protect(std::string_view installation_id,
                                                               std::span<const std::uint8_t> plaintext) {
  ++protect_calls;
  // cancelled is atomic, so a cancel() from another thread fails every later call; failed calls
  // still count.
  if (fail_protect || cancelled) return fail(UserErrorKind::Identity);
  return seal_with_key(key_.span(), kFakeSource, installation_id, plaintext);
}

Result<runtime::SecureBytes> FakeSecretProtector::unprotect(std::string_view installation_id,
                                                            std::span<const std::uint8_t> sealed) {
  ++unprotect_calls;
  // The size test comes before reading byte 1, so a short blob fails as Identity. A blob whose
  // second byte is not this protector's source byte is refused before opening.
  if (fail_unprotect || cancelled || sealed.size() < 2 || sealed[1] != kFakeSource) return fail(UserErrorKind::Identity);
  return open_with_key(key_.span(), installation_id, sealed);
}

}  // namespace platform::fake
