// Shared checks of the protocol fuzz targets.
#pragma once

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/detail/json_text.hpp"

namespace protocol::fuzz {

// Whatever a record reader accepts must be one well-formed JSON text.
inline void require_json(std::string_view text) {
  if (!detail::json_text_accepts(text)) std::abort();
}

// nlohmann's parse of a text our reader accepted; null when nlohmann refuses
// a number beyond the range of a double, which JSON itself allows.
inline nlohmann::json reference_parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    return nlohmann::json();
  } catch (...) {
    std::abort();
  }
}

}  // namespace protocol::fuzz
