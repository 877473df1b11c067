// What a device says about itself to others on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/common.hpp"

namespace protocol {

struct Advertisement {
  std::string type;  // "DISCOVER" or "DISCOVER_RESPONSE" when sent by us
  std::uint8_t protocol = PROTOCOL_VERSION;
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;

  bool operator==(const Advertisement&) const = default;
};

// Appends the compact JSON form to `out`. Never fails.
void serialize_advertisement(const Advertisement& advertisement, std::string& out);
// Reads one datagram's payload (object or five-element array). The form only:
// the meaning checks belong to discovery.
ReadResult<Advertisement> deserialize_advertisement(std::string_view bytes);

}  // namespace protocol
