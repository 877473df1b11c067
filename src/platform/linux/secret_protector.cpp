// The Linux secret protector: a random wrapping key per installation, kept in
// the desktop Secret Service (libsecret) or, only when none can be reached at
// creation, in a private key file; the data is sealed under it.
#include "platform/secret_protector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_data_dir.hpp"
#include "platform/linux/keyring_pass.hpp"
#include "platform/session_bus.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"

namespace platform {

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::database";
constexpr std::string_view kNoSecretService = "no Secret Service is reachable";

// The schema of the identity keys' items, matched with `flags`.
template <SecretSchemaFlags flags>
const SecretSchema* identity_key_schema() {
  static const SecretSchema schema = {
      "com.gromwellcap.sorn.IdentityKey",
      flags,
      {
          {"installation_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

const SecretSchema* key_schema() { return identity_key_schema<SECRET_SCHEMA_NONE>(); }

// The same items found by their installation id alone: a keyring that loaded
// a locked collection from disk (gnome-keyring after a sign-in that did not
// unlock it) matches a locked item's attributes but not its schema's name
// until it is unlocked, so a look-up by the name too would miss the key.
const SecretSchema* key_by_installation() { return identity_key_schema<SECRET_SCHEMA_DONT_MATCH_NAME>(); }

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The installation id names a key file and a keyring item: only the
// lower-case hyphenated UUID form is accepted.
bool is_installation_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

template <class T>
struct GObjectUnref {
  void operator()(T* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Every step below runs on a keyring pass's own thread (keyring_pass.hpp),
// each call with the pass's cancellable; they log nothing (the caller does,
// once the pass is over) and report through objects the pass shares.

// The Secret Service, when it could be opened; else why not.
struct Reached {
  GObjectPtr<SecretService> service;
  enum class Failure { None, NoService, NotOpened } failure = Failure::None;
  std::string cause;
};

// Opens the Secret Service when the session bus can be reached and the
// service's name is owned or can be started on it. (A session bus that
// cannot be found is never started: the caller checks session_bus_configured
// first, as GLib would "autolaunch" one, and with it, through activation, a
// keyring that prompts on the display, which outlives us.)
Reached reach_secret_service(keyring::Steps& steps) {
  Reached reached;
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, steps.cancellable(), &raw_error));
  ErrorPtr error(raw_error);
  if (!bus) {
    reached.failure = Reached::Failure::NoService;
    reached.cause = error ? error->message : "the session bus cannot be reached";
    return reached;
  }
  auto ask = [&bus, &steps](const char* method, GVariant* args) -> GVariant* {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, steps.cancellable(), &e);
    if (e != nullptr) g_error_free(e);
    return reply;
  };
  bool present = false;
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  if (!present) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") present = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  if (!present) {
    reached.failure = Reached::Failure::NoService;
    reached.cause = "no keyring service on the session bus";
    return reached;
  }
  raw_error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, steps.cancellable(), &raw_error);
  ErrorPtr open_error(raw_error);
  if (open_error || service == nullptr) {
    if (service != nullptr) g_object_unref(service);
    reached.failure = Reached::Failure::NotOpened;
    reached.cause = open_error ? open_error->message : "the keyring could not be opened";
    return reached;
  }
  reached.service.reset(service);
  return reached;
}

// The object paths a keyring's answer lists (an "ao" value; nothing for any
// other value).
std::vector<std::string> paths_in(GVariant* list) {
  std::vector<std::string> paths;
  if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// Whether the keyring's list of unlocked objects covers the item at `item`:
// it names the item, or the collection that holds it.
bool unlocked_in(const std::vector<std::string>& unlocked, std::string_view item) {
  return std::any_of(unlocked.begin(), unlocked.end(), [item](const std::string& path) {
    return item == path || (item.size() > path.size() && item.starts_with(path) && item[path.size()] == '/');
  });
}

// Asks the keyring to unlock `items`, through its own prompt when it wants
// one. Returns what it says it unlocked, from its answer to Unlock or from the
// prompt's result (never from an item's cached Locked property, which a
// keyring need not refresh). `cause` says why not, when it did not.
std::vector<std::string> unlock_items(keyring::Steps& steps, SecretService* service,
                                      const std::vector<std::string>& items, std::string& cause) {
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&paths, "o", item.c_str());
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Unlock", g_variant_new("(ao)", &paths),
                                           G_DBUS_CALL_FLAGS_NONE, -1, steps.cancellable(), &raw_error);
  ErrorPtr error(raw_error);
  if (reply == nullptr) {
    cause = error ? error->message : "the keyring refused to unlock";
    return {};
  }
  GVariant* now_unlocked = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(@ao&o)", &now_unlocked, &prompt);
  std::vector<std::string> unlocked = paths_in(now_unlocked);
  g_variant_unref(now_unlocked);
  if (prompt != nullptr && std::string_view(prompt) != "/") {
    GVariant* answer = steps.prompt(service, prompt, cause);
    for (auto& path : paths_in(answer)) unlocked.push_back(std::move(path));
    if (answer != nullptr) g_variant_unref(answer);
  }
  g_variant_unref(reply);
  if (unlocked.empty() && cause.empty()) cause = "the unlock was dismissed";
  return unlocked;
}

std::string installation_of(SecretItem* item) {
  std::string id = "an unknown installation";
  if (GHashTable* attributes = secret_item_get_attributes(item)) {
    if (const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "installation_id"))) id = value;
    g_hash_table_unref(attributes);
  }
  return id;
}

// The program's items in the keyring: those of `installation_id` (by that
// attribute alone), or all of its schema.
ItemList search_items(keyring::Steps& steps, SecretService* service, const std::string* installation_id,
                      SecretSearchFlags flags, std::string& failure) {
  const SecretSchema* schema = installation_id != nullptr ? key_by_installation() : key_schema();
  AttributesPtr attributes(installation_id != nullptr
                               ? secret_attributes_build(schema, "installation_id", installation_id->c_str(), nullptr)
                               : secret_attributes_build(schema, nullptr));
  GError* raw_error = nullptr;
  ItemList items(
      secret_service_search_sync(service, schema, attributes.get(), flags, steps.cancellable(), &raw_error));
  ErrorPtr error(raw_error);
  if (error) {
    failure = error->message;
    return nullptr;
  }
  return items;
}

constexpr std::string_view kNoAnswer = "the keyring did not answer in time";

// What storing a new key found.
struct Stored {
  bool stored = false;
  std::string why{kNoSecretService};
};

// Creating never prompts (the counterpart of a data-protection call that
// forbids UI): a missing or locked default collection is a failure, and its
// cause is written to `why`.
void store_in_secret_service(keyring::Steps& steps, const std::string& installation_id,
                             const runtime::SecretArray<32>& key, Stored& out) {
  Reached reached = reach_secret_service(steps);
  if (!reached.service) {
    out.why = reached.failure == Reached::Failure::NotOpened ? "the Secret Service could not be opened"
                                                             : std::string(kNoSecretService);
    return;
  }
  GError* raw_error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      reached.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, steps.cancellable(), &raw_error));
  ErrorPtr error(raw_error);
  if (error || !collection) {
    out.why = "the keyring has no default collection";
    return;
  }
  if (secret_collection_get_locked(collection.get())) {
    out.why = "the keyring's default collection is locked";
    return;
  }
  if (steps.given_up()) return;

  AttributesPtr attributes(secret_attributes_build(key_schema(), "installation_id", installation_id.c_str(), nullptr));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), key.size(),
                                        "application/octet-stream");
  raw_error = nullptr;
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(),
                                                      "Wickerfrond identity key", value,
                                                      SECRET_ITEM_CREATE_REPLACE, steps.cancellable(), &raw_error));
  ErrorPtr create_error(raw_error);
  secret_value_unref(value);
  if (!item || create_error) {
    out.why = "the keyring refused to store the key";
    return;
  }
  out.stored = true;
}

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
void lookup_in_secret_service(keyring::Steps& steps, const std::string& installation_id, Found& out) {
  Reached reached = reach_secret_service(steps);
  if (!reached.service) return;
  std::string failure;
  // Unlocked items come first; a locked one is returned without its secret.
  ItemList items =
      search_items(steps, reached.service.get(), &installation_id, SECRET_SEARCH_LOAD_SECRETS, failure);
  if (!items) return;
  auto* item = static_cast<SecretItem*>(items->data);
  // Locked as the keyring says it is now (the item was just read).
  if (secret_item_get_locked(item)) {
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    const auto unlocked = unlock_items(steps, reached.service.get(), {path}, out.cause);
    if (!unlocked_in(unlocked, path)) {
      out.lookup = Lookup::Locked;
      return;
    }
    GError* raw_error = nullptr;
    const bool loaded = secret_item_load_secret_sync(item, steps.cancellable(), &raw_error);
    ErrorPtr load_error(raw_error);
    if (!loaded) {
      out.lookup = Lookup::Locked;
      out.cause = load_error ? load_error->message : "its secret could not be read";
      return;
    }
  }
  if (SecretValue* value = secret_item_get_secret(item)) {
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    if (bytes != nullptr && size == out.key.size()) {
      std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes), out.key.size(), out.key.data());
      out.lookup = Lookup::Found;
    }
    secret_value_unref(value);
  }
}

// One of the program's items in the keyring, and whose key it is.
struct ProgramItem {
  GObjectPtr<SecretItem> item;
  std::string installation;
  std::string path;
};

// Every item of the program's schema, and those of `installations` (which a
// keyring may hold locked without matching the schema yet), each once.
// False, with `failure` set, when the keyring could not be searched.
bool find_program_items(keyring::Steps& steps, SecretService* service, const std::vector<std::string>& installations,
                        std::vector<ProgramItem>& found, std::string& failure) {
  auto take = [&found](ItemList items, const std::string* installation) {
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      if (std::any_of(found.begin(), found.end(), [&path](const ProgramItem& f) { return f.path == path; })) continue;
      found.push_back({GObjectPtr<SecretItem>(SECRET_ITEM(g_object_ref(item))),
                       installation != nullptr ? *installation : installation_of(item), std::move(path)});
    }
  };
  ItemList all = search_items(steps, service, nullptr, SECRET_SEARCH_ALL, failure);
  if (!failure.empty()) return false;
  take(std::move(all), nullptr);
  for (const auto& installation : installations) {
    ItemList of_installation = search_items(steps, service, &installation, SECRET_SEARCH_ALL, failure);
    if (!failure.empty()) return false;
    take(std::move(of_installation), &installation);
  }
  return true;
}

// How far a pass got in finding the program's items: the keyring reached (or
// why not), then searched.
struct ItemsLook {
  Reached::Failure failure = Reached::Failure::None;
  std::string cause;
  bool searched = false;
};

// The keyring and the program's items in it (see find_program_items); no
// service when it could not be reached or searched, as `look` says.
GObjectPtr<SecretService> reach_program_items(keyring::Steps& steps, const std::vector<std::string>& installations,
                                              ItemsLook& look, std::vector<ProgramItem>& items) {
  Reached reached = reach_secret_service(steps);
  if (!reached.service) {
    look.failure = reached.failure;
    look.cause = reached.cause;
    return {};
  }
  if (!find_program_items(steps, reached.service.get(), installations, items, look.cause)) return {};
  look.searched = true;
  return std::move(reached.service);
}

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
void survey_secret_service(keyring::Steps& steps, const std::vector<std::string>& installations, Survey& out) {
  std::vector<ProgramItem> items;
  const auto service = reach_program_items(steps, installations, out, items);
  if (!service) return;
  std::vector<std::string> locked_paths;
  for (const auto& found : items) {
    const bool locked = secret_item_get_locked(found.item.get()) != FALSE;  // as just read, before any unlock
    out.keys.push_back({found.installation, locked});
    if (locked) locked_paths.push_back(found.path);
  }
  if (locked_paths.empty()) return;
  const auto unlocked = unlock_items(steps, service.get(), locked_paths, out.unlock_cause);
  std::size_t next = 0;
  for (auto& key : out.keys) {
    if (!key.locked) continue;
    key.locked = !unlocked_in(unlocked, locked_paths[next++]);
  }
}

// What deleting the program's keys in the keyring left.
struct Deletion : ItemsLook {
  std::vector<std::pair<std::string, std::string>> kept;  // installation, why
};

void delete_from_secret_service(keyring::Steps& steps, const std::vector<std::string>& installations,
                                Deletion& out) {
  std::vector<ProgramItem> items;
  if (!reach_program_items(steps, installations, out, items)) return;
  for (const auto& found : items) {
    if (steps.given_up()) return;
    GError* raw_error = nullptr;
    const bool deleted = secret_item_delete_sync(found.item.get(), steps.cancellable(), &raw_error);
    ErrorPtr error(raw_error);
    if (!deleted) out.kept.emplace_back(found.installation, error ? error->message : "the keyring refused");
  }
}

}  // namespace

std::optional<std::filesystem::path> default_key_file_dir() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".local" / "state";
  }
  return base / APP_FOLDER_NAME / "identity-keys";
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool create_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                     std::span<const std::uint8_t, 32> key) {
  if (!create_private_directories(dir)) return false;
  const auto path = dir / (std::string(installation_id) + ".key");
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return true;
}

bool read_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                   runtime::SecretArray<32>& key) {
  const auto path = dir / (std::string(installation_id) + ".key");
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(key.size())) {
    return false;
  }
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

class SystemSecretProtector final : public SecretProtector {
 public:
  explicit SystemSecretProtector(SystemSecretProtectorOptions options) : options_(std::move(options)) {}

  Result<std::vector<std::uint8_t>> protect(std::string_view installation_id,
                                            std::span<const std::uint8_t> plaintext) override {
    if (!is_installation_id(installation_id) || stop_.cancelled()) return fail(UserErrorKind::Identity);
    runtime::SecretArray<32> key;
    runtime::os_random().fill(key.span());

    // The key is new (nothing anywhere yet), so a keyring that cannot take
    // it without a prompt, or does not answer in time, loses nothing: the
    // key goes to the private file.
    std::string why(kNoSecretService);
    if (options_.use_secret_service && session_bus_configured()) {
      auto stored = std::make_shared<Stored>();
      const keyring::PassEnd end =
          keyring::run(stop_, options_.keyring_bounds,
                       [stored, id = std::string(installation_id), key](keyring::Steps& steps) {
                         store_in_secret_service(steps, id, key, *stored);
                       });
      switch (end) {
        case keyring::PassEnd::Finished:
          if (stored->stored) return seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, installation_id, plaintext);
          why = stored->why;
          break;
        case keyring::PassEnd::NoAnswer:
        case keyring::PassEnd::PromptUnanswered:
          why = kNoAnswer;
          break;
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
    if (!create_key_file(*dir, installation_id, key.span())) return fail(UserErrorKind::Identity);
    return seal_with_key(key.span(), KEY_SOURCE_KEY_FILE, installation_id, plaintext);
  }

  Result<runtime::SecureBytes> unprotect(std::string_view installation_id,
                                         std::span<const std::uint8_t> sealed) override {
    keyring_locked_ = false;
    if (!is_installation_id(installation_id) || sealed.size() < 2 || sealed[0] != SEALED_FORMAT ||
        stop_.cancelled()) {
      return fail(UserErrorKind::Identity);
    }
    runtime::SecretArray<32> key;
    switch (sealed[1]) {
      case KEY_SOURCE_SECRET_SERVICE: {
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
        if (end == keyring::PassEnd::NoAnswer) {
          logging::warn(kLogTarget, "The keyring did not answer in time; the identity key could not be read");
          return fail(UserErrorKind::Identity);
        }
        if (end == keyring::PassEnd::PromptUnanswered ||
            (end == keyring::PassEnd::Finished && found->lookup == Lookup::Locked)) {
          keyring_locked_ = true;
          logging::warn(kLogTarget, "The keyring that holds the identity key stayed locked",
                        {{"cause", end == keyring::PassEnd::PromptUnanswered
                                       ? std::string("nobody answered its unlock prompt in time")
                                       : found->cause}});
          return fail(UserErrorKind::Identity);
        }
        if (end != keyring::PassEnd::Finished || found->lookup != Lookup::Found) return fail(UserErrorKind::Identity);
        key = found->key;
        break;
      }
      case KEY_SOURCE_KEY_FILE: {
        auto dir = key_file_dir();
        if (!dir || !read_key_file(*dir, installation_id, key)) return fail(UserErrorKind::Identity);
        break;
      }
      default:
        return fail(UserErrorKind::Identity);
    }
    return open_with_key(key.span(), installation_id, sealed);
  }

  bool keyring_locked() const override { return keyring_locked_; }

  void cancel() override { stop_.cancel(); }

 private:
  std::optional<std::filesystem::path> key_file_dir() const {
    if (options_.key_file_dir) return options_.key_file_dir;
    return default_key_file_dir();
  }

  SystemSecretProtectorOptions options_;
  keyring::Stop stop_;
  bool keyring_locked_ = false;
};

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

std::unique_ptr<SecretProtector> make_system_secret_protector(SystemSecretProtectorOptions options) {
  return std::make_unique<SystemSecretProtector>(std::move(options));
}

}  // namespace platform
