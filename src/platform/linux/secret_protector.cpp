// The Linux secret protector: a random wrapping key per installation, kept in
// the desktop Secret Service (libsecret) or, only when none can be reached at
// creation, in a private key file; the data is sealed under it.
#include "platform/secret_protector.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_data_dir.hpp"
#include "platform/session_bus.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"

namespace platform {

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::database";
constexpr std::string_view kNoSecretService = "no Secret Service is reachable";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.gromwellcap.sorn.IdentityKey",
      SECRET_SCHEMA_NONE,
      {
          {"installation_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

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

// True when the session bus can be reached and the Secret Service name is
// owned or can be started on it. A session bus that cannot be found is not
// started: GLib would "autolaunch" one (and with it, through activation, a
// keyring that prompts on the display), which outlives us.
bool secret_service_reachable() {
  if (!session_bus_configured()) return false;
  GError* raw_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (bus == nullptr) return false;
  auto ask = [bus](const char* method, GVariant* args) -> GVariant* {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e != nullptr) g_error_free(e);
    return reply;
  };
  bool reachable = false;
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    reachable = owned != FALSE;
    g_variant_unref(reply);
  }
  if (!reachable) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") reachable = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return reachable;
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

GObjectPtr<SecretService> connect_secret_service() {
  GError* raw_error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  return GObjectPtr<SecretService>(error ? nullptr : service);
}

// Creating never prompts (the counterpart of a data-protection call that
// forbids UI): a missing or locked default collection is a failure, and its
// cause is written to `why`.
bool store_in_secret_service(std::string_view installation_id, std::span<const std::uint8_t, 32> key,
                             std::string& why) {
  auto service = connect_secret_service();
  if (!service) {
    why = "the Secret Service could not be opened";
    return false;
  }
  GError* raw_error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error || !collection) {
    why = "the keyring has no default collection";
    return false;
  }
  if (secret_collection_get_locked(collection.get())) {
    why = "the keyring's default collection is locked";
    return false;
  }

  const std::string id(installation_id);
  std::unique_ptr<GHashTable, HashTableUnref> attributes(
      secret_attributes_build(key_schema(), "installation_id", id.c_str(), nullptr));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), key.size(),
                                        "application/octet-stream");
  raw_error = nullptr;
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(),
                                                      "Wickerfrond identity key", value,
                                                      SECRET_ITEM_CREATE_REPLACE, nullptr, &raw_error));
  ErrorPtr create_error(raw_error);
  secret_value_unref(value);
  if (!item || create_error) {
    why = "the keyring refused to store the key";
    return false;
  }
  return true;
}

// What a look-up in the Secret Service found.
enum class Lookup { Found, Missing, Locked };

// Finds the key of `installation_id`. An item in a locked collection is
// unlocked through the keyring's own prompt first; Locked when it stays
// locked (the prompt was dismissed or could not be shown).
Lookup lookup_in_secret_service(std::string_view installation_id, runtime::SecretArray<32>& key) {
  if (!session_bus_configured()) return Lookup::Missing;
  auto service = connect_secret_service();
  if (!service) return Lookup::Missing;
  const std::string id(installation_id);
  std::unique_ptr<GHashTable, HashTableUnref> attributes(
      secret_attributes_build(key_schema(), "installation_id", id.c_str(), nullptr));
  GError* raw_error = nullptr;
  // Unlocked items come first; a locked one is returned without its secret.
  GList* items = secret_service_search_sync(service.get(), key_schema(), attributes.get(),
                                            SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  Lookup result = Lookup::Missing;
  if (!error && items != nullptr) {
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
      logging::info(kLogTarget, "The identity key is in a locked keyring; asking the keyring to unlock it");
      GList* unlocked = nullptr;
      GList* wanted = g_list_append(nullptr, item);
      raw_error = nullptr;
      const gint count = secret_service_unlock_sync(service.get(), wanted, nullptr, &unlocked, &raw_error);
      ErrorPtr unlock_error(raw_error);
      g_list_free(wanted);
      g_list_free_full(unlocked, g_object_unref);
      raw_error = nullptr;
      if (unlock_error || count < 1 || secret_item_get_locked(item) ||
          !secret_item_load_secret_sync(item, nullptr, &raw_error)) {
        ErrorPtr load_error(raw_error);
        logging::warn(kLogTarget, "The keyring that holds the identity key stayed locked",
                      {{"cause", unlock_error ? unlock_error->message
                                              : (load_error ? load_error->message : "the unlock was dismissed")}});
        g_list_free_full(items, g_object_unref);
        return Lookup::Locked;
      }
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize size = 0;
      const gchar* bytes = secret_value_get(value, &size);
      if (bytes != nullptr && size == key.size()) {
        std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes), key.size(), key.data());
        result = Lookup::Found;
      }
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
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
    if (!is_installation_id(installation_id)) return fail(UserErrorKind::Identity);
    runtime::SecretArray<32> key;
    runtime::os_random().fill(key.span());

    // The key is new (nothing anywhere yet), so a keyring that cannot take
    // it without a prompt loses nothing: the key goes to the private file.
    std::string why(kNoSecretService);
    if (options_.use_secret_service && secret_service_reachable()) {
      if (store_in_secret_service(installation_id, key.span(), why))
        return seal_with_key(key.span(), KEY_SOURCE_SECRET_SERVICE, installation_id, plaintext);
    }

    auto dir = key_file_dir();
    if (!dir) return fail(UserErrorKind::Identity);
    if (why == kNoSecretService) {
      logging::warn(kLogTarget, "No Secret Service is reachable; the identity key is kept in a private key file",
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
    if (!is_installation_id(installation_id) || sealed.size() < 2 || sealed[0] != SEALED_FORMAT) {
      return fail(UserErrorKind::Identity);
    }
    runtime::SecretArray<32> key;
    switch (sealed[1]) {
      case KEY_SOURCE_SECRET_SERVICE: {
        if (!options_.use_secret_service) return fail(UserErrorKind::Identity);
        const Lookup found = lookup_in_secret_service(installation_id, key);
        keyring_locked_ = found == Lookup::Locked;
        if (found != Lookup::Found) return fail(UserErrorKind::Identity);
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

 private:
  std::optional<std::filesystem::path> key_file_dir() const {
    if (options_.key_file_dir) return options_.key_file_dir;
    return default_key_file_dir();
  }

  SystemSecretProtectorOptions options_;
  bool keyring_locked_ = false;
};

}  // namespace

std::vector<std::string> forget_identity_keys(const std::optional<std::filesystem::path>& key_file_dir) {
  std::vector<std::string> remaining;
  namespace fs = std::filesystem;
  const auto dir = key_file_dir ? key_file_dir : default_key_file_dir();
  auto kind = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
  };
  if (dir) {
    const fs::path parent = dir->parent_path();
    if (kind(parent) == fs::file_type::symlink || kind(*dir) == fs::file_type::symlink) {
      // A folder that is a link leads elsewhere: removing the link would
      // leave the keys where it points, so neither is touched.
      remaining.push_back("the identity key folder " + dir->string() +
                          " (a symbolic link: the keys where it leads stay)");
    } else if (kind(*dir) == fs::file_type::directory) {
      std::error_code ec;
      fs::remove_all(*dir, ec);
      if (ec || kind(*dir) != fs::file_type::not_found) {
        std::string keys;
        std::error_code listing;
        for (fs::directory_iterator it(*dir, listing), end; !listing && it != end; it.increment(listing))
          keys += " " + it->path().filename().string();
        remaining.push_back("the identity key folder " + dir->string() + " (" +
                            (ec ? ec.message() : std::string("it could not be removed")) +
                            (keys.empty() ? std::string() : "; it still holds" + keys) + ")");
      }
    }
    std::error_code ignored;
    if (kind(parent) == fs::file_type::directory) fs::remove(parent, ignored);  // only when empty
  }

  if (!session_bus_configured()) return remaining;
  auto service = connect_secret_service();
  if (!service) return remaining;
  std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(key_schema(), nullptr));
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(service.get(), key_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error) {
    remaining.push_back(std::string("the identity keys in the keyring (it could not be searched: ") +
                        error->message + ")");
    return remaining;
  }
  // A key in a locked keyring is asked for as at start-up, through the
  // keyring's own unlock prompt; one that stays locked stays.
  GList* locked = nullptr;
  for (GList* l = items; l != nullptr; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = g_list_append(locked, l->data);
  if (locked != nullptr) {
    GList* unlocked = nullptr;
    raw_error = nullptr;
    (void)secret_service_unlock_sync(service.get(), locked, nullptr, &unlocked, &raw_error);
    ErrorPtr unlock_error(raw_error);
    g_list_free_full(unlocked, g_object_unref);
    g_list_free(locked);
  }
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    std::string why;
    if (secret_item_get_locked(item)) {
      why = "the keyring is locked";
    } else {
      raw_error = nullptr;
      const bool deleted = secret_item_delete_sync(item, nullptr, &raw_error);
      ErrorPtr delete_error(raw_error);
      if (!deleted) why = delete_error ? delete_error->message : "the keyring refused to delete it";
    }
    if (why.empty()) continue;
    std::string id = "an unknown installation";
    if (GHashTable* item_attributes = secret_item_get_attributes(item)) {
      if (const auto* value = static_cast<const char*>(g_hash_table_lookup(item_attributes, "installation_id")))
        id = value;
      g_hash_table_unref(item_attributes);
    }
    remaining.push_back("the identity key of installation " + id + " in the keyring (" + why + ")");
  }
  g_list_free_full(items, g_object_unref);
  return remaining;
}

std::unique_ptr<SecretProtector> make_system_secret_protector(SystemSecretProtectorOptions options) {
  return std::make_unique<SystemSecretProtector>(std::move(options));
}

}  // namespace platform
