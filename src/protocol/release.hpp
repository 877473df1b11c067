// The newest published release as the update host announces it (only read),
// and the outcome of an update check as the page receives it.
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

// The outcome of an update check handed to the page.
struct UpdateCheck {
  std::string message;
  bool available = false;

  bool operator==(const UpdateCheck&) const = default;
};

// Appends {"message":…,"available":…} to `out`. Never fails.
void serialize_update_check(const UpdateCheck& value, std::string& out);

}  // namespace protocol
