// The Linux secret protector that start-up uses: a random wrapping key per
// installation, kept in the desktop Secret Service (secret_service.hpp) or,
// only when none can be reached at creation, in a private key file
// (key_file.hpp); the data is sealed under it (secret_seal.cpp).
#include "platform/secret_protector.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/key_file.hpp"
#include "platform/linux/keyring_pass.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/session_bus.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"

namespace platform {

namespace {

using key_file::create_key_file;
using key_file::read_key_file;
using secret_service::Found;
using secret_service::kNoAnswer;
using secret_service::kNoSecretService;
using secret_service::Lookup;
using secret_service::lookup_in_secret_service;
using secret_service::store_in_secret_service;
using secret_service::Stored;

constexpr std::string_view kLogTarget = "gromwellcap_sorn::database";

// The installation id names a key file and a keyring item: only the
// lower-case hyphenated UUID form is accepted.
bool is_installation_id(std::string_view id) {
  // Checking the length first means the loop below looks at exactly the 36 positions, so the
  // hyphen indexes can never run past the end.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Indexes 8, 13, 18 and 23 separate groups of 8, 4, 4, 4 and 12 characters. For example, index
    // 8 follows the first eight hex digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// `protect` always makes a new key and records where it was kept in byte 1 of the blob.
// `unprotect` reads that byte to know where to look. `stop_` lives across calls: once `cancel`
// sets it, every later call fails early, and each keyring pass is given it.
class SystemSecretProtector final : public SecretProtector {
 public:
  explicit SystemSecretProtector(SystemSecretProtectorOptions options) : options_(std::move(options)) {}

  Result<std::vector<std::uint8_t>> protect(std::string_view installation_id,
                                            std::span<const std::uint8_t> plaintext) override {
    // An invalid id or an earlier `cancel` fails before any key is made or stored.
    if (!is_installation_id(installation_id) || stop_.cancelled()) return fail(UserErrorKind::Identity);
    runtime::SecretArray<32> key;
    // Each `protect` call uses a new random 32-byte key. A blob sealed under an earlier key then
    // needs that earlier key from wherever it was kept.
    runtime::os_random().fill(key.span());

    // The key is new (nothing anywhere yet), so a keyring that cannot take
    // it without a prompt, or does not answer in time, loses nothing: the
    // key goes to the private file.
    std::string why(kNoSecretService);
    // The keyring is tried only when it is enabled and a session bus is configured. Otherwise
    // `why` stays `kNoSecretService` and the key goes straight to the file.
    if (options_.use_secret_service && session_bus_configured()) {
      // Both the pass's lambda and this call hold the result object, so its answer can still be
      // read after `run` returns. The lambda captures the id as a `std::string` copy and the key
      // by value.
      auto stored = std::make_shared<Stored>();
      const keyring::PassEnd end =
          keyring::run(stop_, options_.keyring_bounds,
                       [stored, id = std::string(installation_id), key](keyring::Steps& steps) {
                         store_in_secret_service(steps, id, key, *stored);
                       });
      switch (end) {
        case keyring::PassEnd::Finished:
          // A finished pass that did not store the key carries the store step's reason, such as a
          // locked default collection. That reason picks the warning below.
          if (stored->stored) return seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, installation_id, plaintext);
          why = stored->why;
          break;
        case keyring::PassEnd::NoAnswer:
        case keyring::PassEnd::PromptUnanswered:
          why = kNoAnswer;
          break;
        // On cancellation the function returns without writing a key file, so the new key is kept
        // nowhere.
        case keyring::PassEnd::Cancelled:
          return fail(UserErrorKind::Identity);
      }
    }

    auto dir = key_file_dir();
    if (!dir || stop_.cancelled()) return fail(UserErrorKind::Identity);
    if (why == kNoSecretService) {
      logging::warn(kLogTarget, "No Secret Service is reachable; the identity key is kept in a private key file",
                    {{"folder", dir->string()}});
    } else if (why == kNoAnswer) {
      logging::warn(kLogTarget, "The keyring did not answer in time; the identity key is kept in a private key file",
                    {{"folder", dir->string()}});
    } else {
      logging::warn(kLogTarget, "The keyring cannot take the identity key without a prompt; it is kept in a private key file",
                    {{"cause", why}, {"folder", dir->string()}});
    }
    // If the file cannot be written, `protect` fails and no blob refers to a key that was not
    // kept.
    if (!create_key_file(*dir, installation_id, key.span())) return fail(UserErrorKind::Identity);
    return seal_with_key(key.span(), KEY_SOURCE_KEY_FILE, installation_id, plaintext);
  }

  Result<runtime::SecureBytes> unprotect(std::string_view installation_id,
                                         std::span<const std::uint8_t> sealed) override {
    // The flag is cleared first, so `keyring_locked` describes only this call.
    keyring_locked_ = false;
    // The two-byte minimum is enough to read the format and source bytes here. `open_with_key`
    // checks the full length.
    if (!is_installation_id(installation_id) || sealed.size() < 2 || sealed[0] != SEALED_FORMAT ||
        stop_.cancelled()) {
      return fail(UserErrorKind::Identity);
    }
    runtime::SecretArray<32> key;
    switch (sealed[1]) {
      case KEY_SOURCE_SECRET_SERVICE: {
        // A key kept in the keyring is never looked for in the key file. If the keyring is
        // disabled or unreachable, reading simply fails.
        if (!options_.use_secret_service || !session_bus_configured()) return fail(UserErrorKind::Identity);
        auto found = std::make_shared<Found>();
        const keyring::PassEnd end = keyring::run(
            stop_, options_.keyring_bounds,
            [found, id = std::string(installation_id)](keyring::Steps& steps) {
              lookup_in_secret_service(steps, id, *found);
            },
            [] {
              logging::info(kLogTarget, "The identity key is in a locked keyring; asking the keyring to unlock it");
            });
        // A keyring that does not answer is not treated as locked, so `keyring_locked_` stays
        // false.
        if (end == keyring::PassEnd::NoAnswer) {
          logging::warn(kLogTarget, "The keyring did not answer in time; the identity key could not be read");
          return fail(UserErrorKind::Identity);
        }
        // The keyring counts as locked in two cases: its unlock prompt went unanswered, or the
        // lookup finished and found the item still locked. The logged cause tells the two apart.
        if (end == keyring::PassEnd::PromptUnanswered ||
            (end == keyring::PassEnd::Finished && found->lookup == Lookup::Locked)) {
          keyring_locked_ = true;
          logging::warn(kLogTarget, "The keyring that holds the identity key stayed locked",
                        {{"cause", end == keyring::PassEnd::PromptUnanswered
                                       ? std::string("nobody answered its unlock prompt in time")
                                       : found->cause}});
          return fail(UserErrorKind::Identity);
        }
        // Every other outcome fails. This covers cancellation, and a finished pass whose item was
        // missing or whose secret was not exactly 32 bytes.
        if (end != keyring::PassEnd::Finished || found->lookup != Lookup::Found) return fail(UserErrorKind::Identity);
        key = found->key;
        break;
      }
      case KEY_SOURCE_KEY_FILE: {
        auto dir = key_file_dir();
        if (!dir || !read_key_file(*dir, installation_id, key)) return fail(UserErrorKind::Identity);
        break;
      }
      // An unknown source byte fails rather than trying either store.
      default:
        return fail(UserErrorKind::Identity);
    }
    // Opening fails unless the format byte, source byte and installation id match what was sealed,
    // because all three are authenticated.
    return open_with_key(key.span(), installation_id, sealed);
  }

  // True only when the latest `unprotect` failed because the keyring stayed locked.
  bool keyring_locked() const override { return keyring_locked_; }

  void cancel() override { stop_.cancel(); }

 private:
  // A folder set in the options takes precedence over the default. If neither gives one, the
  // caller fails.
  std::optional<std::filesystem::path> key_file_dir() const {
    if (options_.key_file_dir) return options_.key_file_dir;
    return default_key_file_dir();
  }

  SystemSecretProtectorOptions options_;
  keyring::Stop stop_;
  bool keyring_locked_ = false;
};

}  // namespace

std::unique_ptr<SecretProtector> make_system_secret_protector(SystemSecretProtectorOptions options) {
  return std::make_unique<SystemSecretProtector>(std::move(options));
}

}  // namespace platform
