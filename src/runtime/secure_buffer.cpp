#include "runtime/secure_buffer.hpp"

#include <string.h>

namespace runtime {

// explicit_bzero is never optimised away and clears with the C library's
// vector stores: a file transfer wipes every buffer it hands back, about a
// GiB per GiB sent, and this is several times faster than a byte-wise loop.
void secure_wipe(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) explicit_bzero(p, size);
}

}  // namespace runtime
