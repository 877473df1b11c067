// The release reader: whatever it accepts is well-formed JSON and holds the
// values nlohmann finds under the same keys or positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "protocol/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = protocol::deserialize_release(text);
  if (!release) return 0;
  protocol::fuzz::require_json(text);
  protocol::fuzz::compare_release(text, *release);
  return 0;
}
