#include "runtime/secure_buffer.hpp"

#include <openssl/crypto.h>

namespace runtime {

void secure_wipe(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) OPENSSL_cleanse(p, size);
}

}  // namespace runtime
