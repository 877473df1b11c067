// The device's own long-term identity: created once, stored with its private
// key protected for the user, and verified at every start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace platform {
class SecretProtector;
}

namespace database {

struct DeviceIdentity {
  std::string installation_id;  // UUID v4, lower-case hyphenated
  std::string device_id;        // device_id_for_key(public_key)
  std::string device_name;      // passes validate_device_name
  std::array<std::uint8_t, 32> public_key{};
  runtime::SecretArray<32> private_key;  // wiped when the record is destroyed
};

// The identity as the rest of the program holds it: read-only, shared.
using SharedIdentity = std::shared_ptr<const DeviceIdentity>;

enum class CryptMode { Protect, Unprotect };

// Loads and verifies the stored identity, or creates, protects and stores a
// new one named `default_name` when none is stored. Never repairs or replaces
// a stored row. Errors: Database, Identity, Protocol.
Result<DeviceIdentity> load_or_create_identity(Connection& connection, std::string_view default_name,
                                               platform::SecretProtector& protector);

// A fresh identity: validated name, new X25519 key pair, new installation id.
// Errors: Protocol (bad name), Identity (no key pair).
Result<DeviceIdentity> generate_identity(std::string_view name);

// Protects (or unprotects) `data` for the current user through the platform's
// secret protector, bound to `installation_id`. The unprotected output is a
// wiping buffer. Errors: Identity.
Result<runtime::SecureBytes> dpapi_crypt(platform::SecretProtector& protector, std::string_view installation_id,
                                         std::span<const std::uint8_t> data, CryptMode mode);

// COMPUTERNAME, then HOSTNAME, then the host name: the part before the first
// dot, untrimmed; "My PC" when blank or unavailable.
std::string default_device_name();

namespace detail {
// default_device_name with the environment and host name supplied.
std::string default_device_name_from(const std::function<std::optional<std::string>(const char*)>& read_env,
                                     const std::optional<std::string>& host_name);
// Empty, or only Unicode White_Space characters (valid UTF-8 assumed).
bool is_blank(std::string_view text);
}  // namespace detail

// The X25519 public key of a private key; fails only when the crypto library does.
Result<std::array<std::uint8_t, 32>> x25519_public_key(std::span<const std::uint8_t, 32> private_key);

}  // namespace database
