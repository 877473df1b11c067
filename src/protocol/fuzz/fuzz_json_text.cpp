// The strict text reader against nlohmann's (see compare_acceptance), and
// every preference reader on anything: what it accepts writes back to a text
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "protocol/preferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::fuzz::compare_acceptance(text);
  if (auto s = protocol::deserialize_settings(text)) {
    protocol::fuzz::require_json(text);
    std::string out;
    protocol::serialize_settings(*s, out);
    if (protocol::deserialize_settings(out) != s) std::abort();
  }
  if (auto p = protocol::deserialize_input_preferences(text)) {
    protocol::fuzz::require_json(text);
    std::string out;
    protocol::serialize_input_preferences(*p, out);
    if (protocol::deserialize_input_preferences(out) != p) std::abort();
  }
  if (auto p = protocol::deserialize_effects_preferences(text)) {
    protocol::fuzz::require_json(text);
    std::string out;
    protocol::serialize_effects_preferences(*p, out);
    if (protocol::deserialize_effects_preferences(out) != p) std::abort();
  }
  return 0;
}
