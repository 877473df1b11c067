// The private key files that keep an installation's wrapping key when no
// Secret Service can take it: <folder>/<installation_id>.key, mode 0600.
// Internal to platform/linux/: the protector (secret_protector.cpp) includes
// it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "runtime/secure_buffer.hpp"

namespace platform::key_file {

// Writes `key` to a new key file in `dir` (made, with its missing parents,
// 0700) and syncs it and the folder; false when it cannot, or when a file is
// already there.
bool create_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                     std::span<const std::uint8_t, 32> key);

// Reads the key file of `installation_id` in `dir` into `key`: only a regular
// file (not a link) of this user that only its owner may use, of the key's
// size.
bool read_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                   runtime::SecretArray<32>& key);

}  // namespace platform::key_file
