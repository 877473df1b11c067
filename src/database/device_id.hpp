// Device ids: the stable name of a device, derived from its long-term X25519
// static public key. Lives with the store, which is the lowest layer that
// needs it; the secure channel and discovery use the same function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace network::secure {

// Frozen: changing these bytes changes every device id.
inline constexpr std::string_view DEVICE_ID_LABEL = "wickerfrond-sorn/device-id/1";
static_assert(DEVICE_ID_LABEL.size() == 28);

// "gc_" followed by the 64 lower-case hex digits of
// SHA-256(DEVICE_ID_LABEL || public_key). Keys of any length are hashed as
// given; callers pass 32-byte keys.
std::string device_id_for_key(std::span<const std::uint8_t> public_key);

}  // namespace network::secure
