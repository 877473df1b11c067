// The Secret Service steps (libsecret) that the keyring passes of the
// protector and of the uninstaller's removal of the keys run: storing and
// looking up an identity key, surveying and deleting the program's keys.
// Internal to platform/linux/: secret_protector.cpp and
// identity_key_removal.cpp include it.
#pragma once

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/keyring_pass.hpp"
#include "runtime/secure_buffer.hpp"

namespace platform::secret_service {

inline constexpr std::string_view kNoSecretService = "no Secret Service is reachable";
inline constexpr std::string_view kNoAnswer = "the keyring did not answer in time";

template <class T>
struct GObjectUnref {
  void operator()(T* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The Secret Service, when it could be opened; else why not.
struct Reached {
  GObjectPtr<SecretService> service;
  enum class Failure { None, NoService, NotOpened } failure = Failure::None;
  std::string cause;
};

// What storing a new key found.
struct Stored {
  bool stored = false;
  std::string why{kNoSecretService};
};

// Creating never prompts (the counterpart of a data-protection call that
// forbids UI): a missing or locked default collection is a failure, and its
// cause is written to `why`.
void store_in_secret_service(keyring::Steps& steps, const std::string& installation_id,
                             const runtime::SecretArray<32>& key, Stored& out);

// What a look-up in the Secret Service found.
enum class Lookup { Found, Missing, Locked };

struct Found {
  Lookup lookup = Lookup::Missing;
  runtime::SecretArray<32> key;
  std::string cause;  // why it stayed locked
};

// Finds the key of `installation_id`. An item in a locked collection is
// unlocked through the keyring's own prompt first; Locked when it stays
// locked (the prompt was dismissed or could not be shown).
void lookup_in_secret_service(keyring::Steps& steps, const std::string& installation_id, Found& out);

// How far a pass got in finding the program's items: the keyring reached (or
// why not), then searched.
struct ItemsLook {
  Reached::Failure failure = Reached::Failure::None;
  std::string cause;
  bool searched = false;
};

// What the uninstaller's look at the keyring found.
struct Survey : ItemsLook {
  struct Key {
    std::string installation;
    bool locked = false;
  };
  std::vector<Key> keys;
  std::string unlock_cause;
};

// Finds every key of the program in the keyring and asks the keyring to
// unlock the locked ones (one prompt).
void survey_secret_service(keyring::Steps& steps, const std::vector<std::string>& installations, Survey& out);

// What deleting the program's keys in the keyring left.
struct Deletion : ItemsLook {
  std::vector<std::pair<std::string, std::string>> kept;  // installation, why
};

void delete_from_secret_service(keyring::Steps& steps, const std::vector<std::string>& installations,
                                Deletion& out);

}  // namespace platform::secret_service
