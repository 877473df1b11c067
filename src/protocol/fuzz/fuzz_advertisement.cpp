// The advertisement reader: whatever it accepts is well-formed JSON, matches
// nlohmann's reading, and writes back to the same advertisement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "protocol/advertisement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ad = protocol::deserialize_advertisement(text);
  if (!ad) return 0;
  protocol::fuzz::require_json(text);
  protocol::fuzz::compare_advertisement(text, *ad);
  std::string out;
  protocol::serialize_advertisement(*ad, out);
  auto again = protocol::deserialize_advertisement(out);
  if (!again || !(*again == *ad)) std::abort();
  return 0;
}
