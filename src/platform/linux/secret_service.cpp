// The Secret Service steps (secret_service.hpp) and what they share: the
// identity keys' schemas, reaching the service, the unlock, the search and
// finding the program's items.
#include "platform/linux/secret_service.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::secret_service {

namespace {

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

// The process's one session bus connection, shared by keyring passes that
// overlap: one still being made when another pass gives up fails with that
// pass's cancellation, for every pass that waits on it. This pass is not over
// then: once the failed connection is let go, the next ask makes a new one.
// It asks again until it has one, fails otherwise, or is given up itself.
GDBusConnection* session_bus(keyring::Steps& steps, ErrorPtr& error) {
  for (;;) {
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, steps.cancellable(), &raw_error);
    error.reset(raw_error);
    if (bus != nullptr || !g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_cancellable_is_cancelled(steps.cancellable()))
      return bus;
    g_usleep(10 * 1000);
  }
}

// Opens the Secret Service when the session bus can be reached and the
// service's name is owned or can be started on it. (A session bus that
// cannot be found is never started: the caller checks session_bus_configured
// first, as GLib would "autolaunch" one, and with it, through activation, a
// keyring that prompts on the display, which outlives us.)
Reached reach_secret_service(keyring::Steps& steps) {
  Reached reached;
  ErrorPtr error;
  GObjectPtr<GDBusConnection> bus(session_bus(steps, error));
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
  GError* raw_error = nullptr;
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace platform::secret_service
