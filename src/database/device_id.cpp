#include "database/device_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace network::secure {

std::string device_id_for_key(std::span<const std::uint8_t> public_key) {
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, DEVICE_ID_LABEL.data(), DEVICE_ID_LABEL.size()) == 1 &&
                  EVP_DigestUpdate(ctx, public_key.data(), public_key.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &digest_size) == 1 && digest_size == digest.size();
  EVP_MD_CTX_free(ctx);
  // SHA-256 over memory cannot fail short of a broken crypto library, and an
  // id that silently differed would break trust: stop rather than go on.
  if (!ok) std::abort();

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "gc_";
  id.reserve(3 + 64);
  for (unsigned char byte : digest) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id;
}

}  // namespace network::secure
