// The uninstaller's removal of the identity keys: first the look that
// removes nothing (the key folder checked, the keyring asked for the
// program's keys, the locked ones unlocked), then the removal of the key
// folder and the keyring's keys; and what a key that stays says of itself.
#include "platform/secret_protector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/keyring_pass.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/session_bus.hpp"

namespace platform {

namespace {

using secret_service::Deletion;
using secret_service::delete_from_secret_service;
using secret_service::ItemsLook;
using secret_service::kNoAnswer;
using secret_service::Reached;
using secret_service::Survey;
using secret_service::survey_secret_service;

namespace fs = std::filesystem;

// The names `dir` lists, space-separated (nothing when it lists nothing or
// cannot be listed).
std::string holdings(const fs::path& dir) {
  std::string names;
  std::error_code listing;
  for (fs::directory_iterator it(dir, listing), end; !listing && it != end; it.increment(listing))
    names += (names.empty() ? "" : " ") + it->path().filename().string();
  return names;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool may(const fs::path& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// Whether everything in the folder `dir` can be removed by this user: it can
// be listed and let go of what it holds, and so can every folder in it.
std::optional<std::pair<KeptKey::Reason, std::string>> tree_removable(const fs::path& dir) {
  if (!may(dir, R_OK | X_OK)) return std::pair(KeptKey::Reason::Unreadable, system_error_text(errno));
  if (!may(dir, W_OK | X_OK)) return std::pair(KeptKey::Reason::NotRemovable, system_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return std::pair(KeptKey::Reason::Unreadable, system_error_text(errno));
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    const fs::path path = dir / entry->d_name;
    if (::lstat(path.c_str(), &st) != 0) return std::pair(KeptKey::Reason::Unreadable, system_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto blocked = tree_removable(path)) return blocked;
    }
  }
  return std::nullopt;
}

// Checks that the key folder `dir` (when there is one) and everything in it
// can be removed; sets `exists`.
std::optional<KeptKey> check_key_folder(const fs::path& dir, bool& exists) {
  exists = false;
  auto kept = [&dir](KeptKey::Reason reason, std::string detail) {
    return KeptKey{KeptKey::Place::KeyFolder, reason, dir.string(), std::move(detail),
                   reason == KeptKey::Reason::Link ? std::string() : holdings(dir)};
  };
  struct stat st{};
  for (const fs::path& folder : {dir.parent_path(), dir}) {
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // no folder: no keys
      // A look that fails is not "no folder": what it holds is unknown.
      return kept(KeptKey::Reason::Unreadable, system_error_text(errno));
    }
    // A folder that is a link leads elsewhere: removing the link would leave
    // the keys where it points, so neither is touched.
    if (S_ISLNK(st.st_mode)) return kept(KeptKey::Reason::Link, {});
  }
  exists = true;
  if (!may(dir.parent_path(), W_OK | X_OK)) return kept(KeptKey::Reason::NotRemovable, system_error_text(errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto blocked = tree_removable(dir)) return kept(blocked->first, blocked->second);
  }
  return std::nullopt;
}

std::optional<KeptKey> remove_key_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  struct stat st{};
  if (!ec && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ignored;
    fs::remove(dir.parent_path(), ignored);  // only when empty
    return std::nullopt;
  }
  return KeptKey{KeptKey::Place::KeyFolder, KeptKey::Reason::NotRemovable, dir.string(),
                 ec ? ec.message() : std::string("it is still there"), holdings(dir)};
}

}  // namespace

std::string KeptKey::describe() const {
  if (place == Place::KeyFolder) {
    std::string why;
    switch (reason) {
      case Reason::Link:
        why = "a symbolic link: the keys where it leads stay";
        break;
      case Reason::Unreadable:
        why = "it cannot be looked at: " + detail;
        break;
      default:
        why = "it cannot be removed: " + detail;
        break;
    }
    if (!holds.empty()) why += "; it holds " + holds;
    return "the identity key folder " + subject + " (" + why + ")";
  }
  std::string why;
  switch (reason) {
    case Reason::KeyringUnreachable:
      why = "the keyring cannot be reached";
      break;
    case Reason::KeyringNoAnswer:
      why = std::string(kNoAnswer);
      break;
    case Reason::KeyringLocked:
      why = "the keyring is locked";
      break;
    default:
      why = "the keyring refused";
      break;
  }
  if (!detail.empty()) why += ": " + detail;
  return (subject.empty() ? std::string("the identity keys") : "the identity key of installation " + subject) +
         " in the keyring (" + why + ")";
}

namespace {

// What a pass that did not get to the program's items leaves: the keys
// `name_all` names as unreachable, or the keyring's refusal to be searched.
// False when the pass got to them.
template <typename NameAll>
bool named_what_was_not_reached(const ItemsLook& look, NameAll name_all, std::vector<KeptKey>& staying) {
  if (look.failure != Reached::Failure::None) {
    name_all(KeptKey::Reason::KeyringUnreachable, look.cause);
  } else if (!look.searched) {
    staying.push_back({KeptKey::Place::Keyring, KeptKey::Reason::KeyringRefused, {},
                       "it could not be searched: " + look.cause});
  } else {
    return false;
  }
  return true;
}

}  // namespace

IdentityKeyRemoval prepare_identity_key_removal(IdentityKeyRemovalOptions options) {
  IdentityKeyRemoval removal{.options = std::move(options)};
  auto& staying = removal.staying;
  const auto dir = removal.options.key_file_dir ? removal.options.key_file_dir : default_key_file_dir();
  if (dir) {
    bool exists = false;
    if (auto kept = check_key_folder(*dir, exists)) staying.push_back(std::move(*kept));
    else if (exists) removal.key_folder = dir;
  }

  // The keys the data says the keyring holds, when the keyring cannot tell.
  auto name_stored = [&](KeptKey::Reason reason, const std::string& detail) {
    for (const auto& id : removal.options.keyring_installations)
      staying.push_back({KeptKey::Place::Keyring, reason, id, detail});
  };
  if (!session_bus_configured()) {
    name_stored(KeptKey::Reason::KeyringUnreachable, "no session bus");
    return removal;
  }
  keyring::Stop stop;
  auto survey = std::make_shared<Survey>();
  const keyring::PassEnd end =
      keyring::run(stop, removal.options.bounds,
                   [survey, installations = removal.options.keyring_installations](keyring::Steps& steps) {
                     survey_secret_service(steps, installations, *survey);
                   });
  switch (end) {
    case keyring::PassEnd::NoAnswer:
    case keyring::PassEnd::Cancelled:
      name_stored(KeptKey::Reason::KeyringNoAnswer, {});
      break;
    case keyring::PassEnd::PromptUnanswered: {
      const std::string why = "nobody answered its unlock prompt in time";
      if (removal.options.keyring_installations.empty())
        staying.push_back({KeptKey::Place::Keyring, KeptKey::Reason::KeyringLocked, {}, why});
      name_stored(KeptKey::Reason::KeyringLocked, why);
      break;
    }
    case keyring::PassEnd::Finished:
      if (named_what_was_not_reached(*survey, name_stored, staying)) break;
      for (const auto& key : survey->keys) {
        if (key.locked) {
          staying.push_back(
              {KeptKey::Place::Keyring, KeptKey::Reason::KeyringLocked, key.installation, survey->unlock_cause});
        } else {
          removal.keyring_keys.push_back(key.installation);
        }
      }
      break;
  }
  return removal;
}

std::vector<KeptKey> forget_identity_keys(const IdentityKeyRemoval& removal) {
  std::vector<KeptKey> staying;
  if (removal.key_folder) {
    if (auto kept = remove_key_folder(*removal.key_folder)) staying.push_back(std::move(*kept));
  }
  if (removal.keyring_keys.empty()) return staying;

  auto name_all = [&](KeptKey::Reason reason, const std::string& detail) {
    for (const auto& id : removal.keyring_keys) staying.push_back({KeptKey::Place::Keyring, reason, id, detail});
  };
  if (!session_bus_configured()) {
    name_all(KeptKey::Reason::KeyringUnreachable, "no session bus");
    return staying;
  }
  keyring::Stop stop;
  auto deletion = std::make_shared<Deletion>();
  const keyring::PassEnd end =
      keyring::run(stop, removal.options.bounds, [deletion, installations = removal.keyring_keys](keyring::Steps& steps) {
        delete_from_secret_service(steps, installations, *deletion);
      });
  if (end != keyring::PassEnd::Finished) {
    name_all(KeptKey::Reason::KeyringNoAnswer, {});
  } else if (!named_what_was_not_reached(*deletion, name_all, staying)) {
    for (const auto& [id, why] : deletion->kept)
      staying.push_back({KeptKey::Place::Keyring, KeptKey::Reason::KeyringRefused, id, why});
  }
  return staying;
}

}  // namespace platform
