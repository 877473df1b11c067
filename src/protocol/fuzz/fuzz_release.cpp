// The release reader: whatever it accepts is well-formed JSON and holds the
// values nlohmann finds under the same keys or positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_common.hpp"
#include "protocol/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = protocol::deserialize_release(text);
  if (!release) return 0;
  protocol::fuzz::require_json(text);
  auto reference = protocol::fuzz::reference_parse(text);
  if (reference.is_object()) {
    if (reference["version"] != release->version || reference["published"] != release->published ||
        reference["download_url"] != release->download_url) {
      std::abort();
    }
  } else if (reference.is_array()) {
    if (reference.size() != 3 || reference[0] != release->version || reference[1] != release->published ||
        reference[2] != release->download_url) {
      std::abort();
    }
  }
  return 0;
}
