// Protection of a small secret (the identity's private key) for the current
// user, in place of the Windows data-protection API.
//
// The system protector seals the data with ChaCha20-Poly1305 under a random
// 32-byte wrapping key made for the installation. The sealed blob is
//   0x01 (format) | key source | 12-byte nonce | ciphertext | 16-byte tag
// with associated data = the first two bytes followed by the installation id.
// Key source 0x01: the wrapping key is kept in the desktop Secret Service.
// Key source 0x02: only when no Secret Service can take the key without a
// prompt when the blob is first made (none reachable, no default collection,
// a locked one), a 0600 key file under
// $XDG_STATE_HOME/com.gromwellcap.sorn/identity-keys/<installation_id>.key.
// At unprotect time the source byte alone decides where the key is looked up;
// a key in a locked collection is unlocked through the keyring's own prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace platform {

inline constexpr std::uint8_t SEALED_FORMAT = 0x01;
inline constexpr std::uint8_t KEY_SOURCE_SECRET_SERVICE = 0x01;
inline constexpr std::uint8_t KEY_SOURCE_KEY_FILE = 0x02;

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Seals `plaintext` for this user and installation. Errors: Identity.
  virtual Result<std::vector<std::uint8_t>> protect(std::string_view installation_id,
                                                    std::span<const std::uint8_t> plaintext) = 0;
  // Opens a blob made by protect. Errors: Identity (missing key, wrong
  // installation, damaged blob, failed tag).
  virtual Result<runtime::SecureBytes> unprotect(std::string_view installation_id,
                                                 std::span<const std::uint8_t> sealed) = 0;
  // Whether the last unprotect failed because the keyring that holds the key
  // stayed locked (its unlock prompt was dismissed or could not be shown).
  virtual bool keyring_locked() const { return false; }
  // Gives up every keyring wait under way at once and makes later ones fail
  // at once (a stop during start-up). Any thread; idempotent.
  virtual void cancel() {}
};

struct SystemSecretProtectorOptions {
  // Folder of the fallback key files; default
  // $XDG_STATE_HOME/com.gromwellcap.sorn/identity-keys (XDG_STATE_HOME only
  // when absolute, else ~/.local/state).
  std::optional<std::filesystem::path> key_file_dir;
  // false: never try the Secret Service (the key-file source is used as if
  // none could be reached).
  bool use_secret_service = true;
};

// The Linux protector (Secret Service through libsecret, key-file fallback).
std::unique_ptr<SecretProtector> make_system_secret_protector(SystemSecretProtectorOptions options = {});

// $XDG_STATE_HOME/com.gromwellcap.sorn/identity-keys (XDG_STATE_HOME only
// when absolute, else ~/.local/state); none without a home folder.
std::optional<std::filesystem::path> default_key_file_dir();

// Removes every identity key this program keeps for the user: the key files
// (in `key_file_dir`, default as above) and the keyring's items, a locked
// one after the keyring's own unlock prompt. The key folder and its parent
// are left alone when either is a symbolic link (the keys are elsewhere).
// Returns what remains, each a phrase that names it and says why (empty
// when nothing does).
std::vector<std::string> forget_identity_keys(const std::optional<std::filesystem::path>& key_file_dir = std::nullopt);

// Seals and opens with ChaCha20-Poly1305 in the blob layout above; shared by
// the system protector and the fake.
Result<std::vector<std::uint8_t>> seal_with_key(std::span<const std::uint8_t, 32> key, std::uint8_t key_source,
                                                std::string_view installation_id,
                                                std::span<const std::uint8_t> plaintext);
Result<runtime::SecureBytes> open_with_key(std::span<const std::uint8_t, 32> key, std::string_view installation_id,
                                           std::span<const std::uint8_t> sealed);

}  // namespace platform
