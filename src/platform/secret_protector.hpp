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
//
// No wait on the keyring is unbounded: a keyring (or session bus) that does
// not answer within KeyringBounds counts as none reachable when the key is
// made, and as a missing key when it is looked up; a prompt nobody answers
// counts as refused.
#pragma once

#include <chrono>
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
  // stayed locked (its unlock prompt was dismissed, could not be shown, or
  // nobody answered it in time).
  virtual bool keyring_locked() const { return false; }
  // Gives up every keyring wait under way at once and makes later ones fail
  // at once: from then on protect fails with Identity (and makes no key
  // file) and unprotect fails with Identity. Any thread; idempotent.
  virtual void cancel() {}
};

// How long the keyring is waited for.
struct KeyringBounds {
  // Its answers (reaching the session bus and the service, searching,
  // storing, loading, deleting) in one protect, one unprotect or one step of
  // the keys' removal, not counting the time an unlock prompt is on screen.
  std::chrono::milliseconds answers = std::chrono::seconds(10);
  // An unlock prompt; then it counts as refused. The prompt itself is left
  // to the keyring (some keyrings end when a client dismisses an open one).
  std::chrono::milliseconds prompt = std::chrono::minutes(2);
};

struct SystemSecretProtectorOptions {
  // Folder of the fallback key files; default
  // $XDG_STATE_HOME/com.gromwellcap.sorn/identity-keys (XDG_STATE_HOME only
  // when absolute, else ~/.local/state).
  std::optional<std::filesystem::path> key_file_dir;
  // false: never try the Secret Service (the key-file source is used as if
  // none could be reached).
  bool use_secret_service = true;
  KeyringBounds keyring_bounds{};
};

// The Linux protector (Secret Service through libsecret, key-file fallback).
std::unique_ptr<SecretProtector> make_system_secret_protector(SystemSecretProtectorOptions options = {});

// $XDG_STATE_HOME/com.gromwellcap.sorn/identity-keys (XDG_STATE_HOME only
// when absolute, else ~/.local/state); none without a home folder.
std::optional<std::filesystem::path> default_key_file_dir();

// An identity key (or the folder of the key files) that cannot be removed,
// and why.
struct KeptKey {
  enum class Place { KeyFolder, Keyring };
  enum class Reason {
    Link,                // the key folder or the folder that holds it is a symbolic link
    Unreadable,          // the key folder cannot be looked at or listed
    NotRemovable,        // the key folder or something in it cannot be removed
    KeyringUnreachable,  // no session bus, or no keyring service on it
    KeyringNoAnswer,     // the keyring did not answer in time
    KeyringLocked,       // its unlock prompt was refused or nobody answered it
    KeyringRefused,      // the keyring failed to search or to delete
  };
  Place place = Place::KeyFolder;
  Reason reason = Reason::NotRemovable;
  // The folder; or the installation whose key it is (empty: the program's
  // keys in the keyring, which ones unknown).
  std::string subject;
  // The system's or the keyring's own words, when there are any.
  std::string detail;
  // What the key folder still holds (names, space-separated), when known.
  std::string holds;

  // What stays and why, in English ("the identity key folder /x (...)").
  std::string describe() const;
};

struct IdentityKeyRemovalOptions {
  // Folder of the key files; default as default_key_file_dir().
  std::optional<std::filesystem::path> key_file_dir;
  // The installations whose key the user's data says is in the keyring: each
  // is named as staying when the keyring cannot be reached.
  std::vector<std::string> keyring_installations;
  KeyringBounds bounds{};
};

// What the removal of the identity keys found before anything goes.
struct IdentityKeyRemoval {
  IdentityKeyRemovalOptions options;
  // What cannot go; the removal goes ahead only when this is empty.
  std::vector<KeptKey> staying;
  // The key folder, when there is one to remove.
  std::optional<std::filesystem::path> key_folder;
  // The installations whose keys the keyring holds (unlocked now).
  std::vector<std::string> keyring_keys;
};

// The first step of the uninstaller's removal of every identity key this
// program keeps for the user; it removes nothing. It checks that the key
// folder and everything in it can go (a folder that cannot be looked at, a
// link, one that cannot be emptied or removed, as on a read-only file system,
// is named), and asks the keyring for the program's keys, unlocking a locked
// one through the keyring's own prompt. A keyring that cannot be reached or
// does not answer within the bounds, or stays locked, is named for the keys
// `keyring_installations` says it holds (and for those it was seen to hold).
IdentityKeyRemoval prepare_identity_key_removal(IdentityKeyRemovalOptions options = {});

// The second step, once nothing stays: removes the key folder and the
// keyring's keys. Returns what stays after all (empty when nothing does).
std::vector<KeptKey> forget_identity_keys(const IdentityKeyRemoval& removal);

// Seals and opens with ChaCha20-Poly1305 in the blob layout above; shared by
// the system protector and the fake.
Result<std::vector<std::uint8_t>> seal_with_key(std::span<const std::uint8_t, 32> key, std::uint8_t key_source,
                                                std::string_view installation_id,
                                                std::span<const std::uint8_t> plaintext);
Result<runtime::SecureBytes> open_with_key(std::span<const std::uint8_t, 32> key, std::string_view installation_id,
                                           std::span<const std::uint8_t> sealed);

}  // namespace platform
