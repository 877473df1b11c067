#include "platform/linux/system_state_glib.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {

struct GlibSystemState::Sources {
  std::function<void()> changed;
  std::function<void(SessionChange)> session;
  GSettings* interface = nullptr;  // enable-animations
  GSettings* a11y = nullptr;       // high-contrast
  GDBusProxy* profiles = nullptr;  // ActiveProfile
  GDBusConnection* system_bus = nullptr;
  guint lock_subscription = 0, unlock_subscription = 0, sleep_subscription = 0;
};

namespace {

// A settings object for `schema_id` when the desktop installs that schema with
// `key`; creating one for a missing schema would abort the process.
GSettings* settings_with(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = nullptr;
  if (g_settings_schema_has_key(schema, key)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

void on_settings_changed(GSettings*, const char*, gpointer data) {
  auto* sources = static_cast<GlibSystemState::Sources*>(data);
  if (sources->changed) sources->changed();
}

void on_properties_changed(GDBusProxy*, GVariant*, const char* const*, gpointer data) {
  on_settings_changed(nullptr, nullptr, data);
}

void on_owner_changed(GObject*, GParamSpec*, gpointer data) { on_settings_changed(nullptr, nullptr, data); }

void on_session_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                       GVariant* parameters, gpointer data) {
  auto* sources = static_cast<GlibSystemState::Sources*>(data);
  if (!sources->session) return;
  if (std::strcmp(member, "Lock") == 0) {
    sources->session(SessionChange::Locked);
  } else if (std::strcmp(member, "Unlock") == 0) {
    sources->session(SessionChange::Unlocked);
  } else if (std::strcmp(member, "PrepareForSleep") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    sources->session(starting ? SessionChange::Suspending : SessionChange::Resumed);
  }
}

// The object path of this process's login session, if logind knows it.
std::string session_path(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
      g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      2000, nullptr, nullptr);
  if (reply == nullptr) return {};
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path != nullptr ? path : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

GlibSystemState::GlibSystemState(std::function<void()> changed, std::function<void(SessionChange)> session)
    : sources_(std::make_unique<Sources>()) {
  Sources* s = sources_.get();
  s->changed = std::move(changed);
  s->session = std::move(session);

  s->interface = settings_with("org.gnome.desktop.interface", "enable-animations");
  if (s->interface != nullptr)
    g_signal_connect(s->interface, "changed::enable-animations", G_CALLBACK(on_settings_changed), s);
  s->a11y = settings_with("org.gnome.desktop.a11y.interface", "high-contrast");
  if (s->a11y != nullptr) g_signal_connect(s->a11y, "changed::high-contrast", G_CALLBACK(on_settings_changed), s);

  // A private connection: the shared one ends the process when the bus goes
  // away, and effects must never do that.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return;
  s->system_bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (s->system_bus == nullptr) return;
  g_dbus_connection_set_exit_on_close(s->system_bus, FALSE);
  s->profiles = g_dbus_proxy_new_sync(s->system_bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                                      "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                      "net.hadess.PowerProfiles", nullptr, nullptr);
  if (s->profiles != nullptr) {
    g_signal_connect(s->profiles, "g-properties-changed", G_CALLBACK(on_properties_changed), s);
    g_signal_connect(s->profiles, "notify::g-name-owner", G_CALLBACK(on_owner_changed), s);
  }
  s->sleep_subscription = g_dbus_connection_signal_subscribe(
      s->system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, s, nullptr);
  const std::string path = session_path(s->system_bus);
  if (!path.empty()) {
    for (const char* member : {"Lock", "Unlock"}) {
      const guint id = g_dbus_connection_signal_subscribe(s->system_bus, "org.freedesktop.login1",
                                                          "org.freedesktop.login1.Session", member, path.c_str(),
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, s,
                                                          nullptr);
      (std::strcmp(member, "Lock") == 0 ? s->lock_subscription : s->unlock_subscription) = id;
    }
  }
}

GlibSystemState::~GlibSystemState() {
  Sources* s = sources_.get();
  if (s->system_bus != nullptr) {
    for (guint id : {s->lock_subscription, s->unlock_subscription, s->sleep_subscription})
      if (id != 0) g_dbus_connection_signal_unsubscribe(s->system_bus, id);
  }
  if (s->profiles != nullptr) g_object_unref(s->profiles);
  if (s->system_bus != nullptr) {
    g_dbus_connection_close_sync(s->system_bus, nullptr, nullptr);
    g_object_unref(s->system_bus);
  }
  if (s->interface != nullptr) g_object_unref(s->interface);
  if (s->a11y != nullptr) g_object_unref(s->a11y);
}

AnimationGates GlibSystemState::read() {
  const Sources* s = sources_.get();
  AnimationGates gates;
  if (s->interface != nullptr) gates.animations_enabled = g_settings_get_boolean(s->interface, "enable-animations");
  if (s->a11y != nullptr) gates.high_contrast = g_settings_get_boolean(s->a11y, "high-contrast");
  if (s->profiles != nullptr) {
    GVariant* profile = g_dbus_proxy_get_cached_property(s->profiles, "ActiveProfile");
    if (profile != nullptr) {
      if (g_variant_is_of_type(profile, G_VARIANT_TYPE_STRING))
        gates.power_saver = std::strcmp(g_variant_get_string(profile, nullptr), "power-saver") == 0;
      g_variant_unref(profile);
    }
  }
  return gates;
}

}  // namespace platform
