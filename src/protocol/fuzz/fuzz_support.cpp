/*
 * Reference checks for the fuzz targets, comparing the strict JSON reader and the record readers
 * with nlohmann's parser. Any disagreement calls abort, which the fuzzer reports as a crash.
 * reference_parse supplies nlohmann's tree, and the compare functions look up the record's fields
 * in it by key or position.
 */
#include "fuzz_support.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "protocol/detail/json_text.hpp"

namespace protocol::fuzz {

namespace {

// nlohmann's tree of a text our reader accepted; null when nlohmann refuses a
// number beyond a double's range.
nlohmann::json reference_parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    return nlohmann::json();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

void require_json(std::string_view text) {
  if (!detail::json_text_accepts(text)) std::abort();
}

void compare_acceptance(std::string_view text) {
  bool ours = detail::json_text_accepts(text);
  // A text that begins with a UTF-8 byte-order mark must be refused by our reader; nlohmann is not
  // consulted for it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (ours) std::abort();
    return;
  }
  bool theirs = false;
  try {
    (void)nlohmann::json::parse(text);
    theirs = true;
  } catch (const nlohmann::json::out_of_range&) {
    // When nlohmann rejects a number for its range, no verdict is compared.
    return;
  } catch (const nlohmann::json::exception&) {
  }
  if (ours == theirs) return;
  // The only tolerated disagreement is one where nlohmann accepted, ours refused, and the text
  // before the first NUL is accepted by ours. For example, "1\0x" is accepted as a whole by
  // nlohmann, while ours accepts only "1".
  auto nul = text.find('\0');
  bool nul_cut = theirs && nul != std::string_view::npos && detail::json_text_accepts(text.substr(0, nul));
  if (!nul_cut) std::abort();
}

void compare_manifest(std::string_view text, const Manifest& m) {
  auto reference = reference_parse(text);
  // A non-object tree, including the null returned after a range refusal, skips the comparison.
  if (!reference.is_object()) return;
  if (reference["transfer_id"] != m.transfer_id || reference["event_id"] != m.event_id ||
      reference["source_device"] != m.source_device || reference["file_count"] != m.file_count ||
      reference["total_bytes"] != m.total_bytes || reference["top_level"].size() != m.top_level.size() ||
      reference["entries"].size() != m.entries.size()) {
    std::abort();
  }
  // Entries are compared only by count; top_level is also compared item by item.
  for (std::size_t i = 0; i < m.top_level.size(); ++i)
    if (reference["top_level"][i] != m.top_level[i]) std::abort();
}

void compare_advertisement(std::string_view text, const Advertisement& ad) {
  auto reference = reference_parse(text);
  if (!reference.is_object()) return;
  if (reference["type"] != ad.type || reference["protocol"] != ad.protocol || reference["device_id"] != ad.device_id ||
      reference["device_name"] != ad.device_name || reference["port"] != ad.port) {
    std::abort();
  }
}

void compare_release(std::string_view text, const Release& release) {
  auto reference = reference_parse(text);
  if (reference.is_object()) {
    if (reference["version"] != release.version || reference["published"] != release.published ||
        reference["download_url"] != release.download_url) {
      std::abort();
    }
  } else if (reference.is_array()) {
    // The array form must have exactly three items, in the order version, published, download_url.
    if (reference.size() != 3 || reference[0] != release.version || reference[1] != release.published ||
        reference[2] != release.download_url) {
      std::abort();
    }
  }
}

std::optional<ReadResult<Action>> read_action_text(const std::uint8_t* data, std::size_t size) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return deserialize_action(value);
}

}  // namespace protocol::fuzz
