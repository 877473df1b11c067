// The newest published release as the update host announces it; only read.
#pragma once

#include <string>
#include <string_view>

#include "protocol/common.hpp"

namespace protocol {

struct Release {
  std::string version;
  bool published = false;
  std::string download_url;

  bool operator==(const Release&) const = default;
};

// Reads the downloaded document (object or three-element array). Unknown keys
// are skipped with their values; everything else is strict.
ReadResult<Release> deserialize_release(std::string_view bytes);

}  // namespace protocol
