// The strict text reader against nlohmann's: both accept the same texts (a
// leading byte-order mark, numbers beyond a double's range and a NUL byte
// after the value, which nlohmann takes for the end of its input, aside), and
// every preference reader copes with anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.hpp"
#include "protocol/preferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool ours = protocol::detail::json_text_accepts(text);
  bool bom = text.starts_with("\xEF\xBB\xBF");
  bool theirs = false;
  bool out_of_range = false;
  try {
    (void)nlohmann::json::parse(text);
    theirs = true;
  } catch (const nlohmann::json::out_of_range&) {
    out_of_range = true;
  } catch (const nlohmann::json::exception&) {
  }
  if (bom) {
    if (ours) std::abort();
  } else if (!out_of_range && ours != theirs) {
    // nlohmann ends its input at a NUL byte between tokens; we refuse it.
    auto nul = text.find('\0');
    bool nul_cut = theirs && nul != std::string_view::npos &&
                   protocol::detail::json_text_accepts(text.substr(0, nul));
    if (!nul_cut) std::abort();
  }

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
