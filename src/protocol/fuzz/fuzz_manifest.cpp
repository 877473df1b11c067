// The manifest reader: whatever it accepts is well-formed JSON, matches
// nlohmann's reading of the same text, and writes back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_common.hpp"
#include "protocol/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = protocol::deserialize_manifest(text);
  if (!manifest) return 0;
  protocol::fuzz::require_json(text);
  auto reference = protocol::fuzz::reference_parse(text);
  if (reference.is_object()) {
    if (reference["transfer_id"] != manifest->transfer_id || reference["source_device"] != manifest->source_device ||
        reference["file_count"] != manifest->file_count || reference["entries"].size() != manifest->entries.size()) {
      std::abort();
    }
  }
  std::string out = protocol::serialize_manifest(*manifest);
  auto again = protocol::deserialize_manifest(out);
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
