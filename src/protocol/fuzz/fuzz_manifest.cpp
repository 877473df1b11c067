// The manifest reader: whatever it accepts is well-formed JSON, matches
// nlohmann's reading of the same text, and writes back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "protocol/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = protocol::deserialize_manifest(text);
  if (!manifest) return 0;
  protocol::fuzz::require_json(text);
  protocol::fuzz::compare_manifest(text, *manifest);
  std::string out = protocol::serialize_manifest(*manifest);
  auto again = protocol::deserialize_manifest(out);
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
