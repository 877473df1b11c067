#include "platform/linux/system_state_glib.hpp"

#include "platform/linux/session_lock.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace platform {

struct GlibSystemState::Sources {
  std::function<void()> changed;
  std::function<void()> power;
  std::function<void(SessionChange)> session;
  GMainContext* context = nullptr;  // where the callbacks run
  // The lock as the watch last reported it, handed over to `context`; it
  // outlives these sources while a hand-over is pending.
  struct LockHandoff {
    std::atomic<bool> locked{false};
    std::atomic<bool> alive{true};
    std::function<void(SessionChange)> session;
  };
  std::shared_ptr<LockHandoff> handoff = std::make_shared<LockHandoff>();
  std::unique_ptr<session_lock::Watch::Subscription> lock;
  GSettings* interface = nullptr;  // enable-animations
  GSettings* a11y = nullptr;       // high-contrast
  // The system bus is reached without waiting: the connection and the power
  // profile's proxy are made asynchronously, and cancelled when these go.
  GCancellable* cancellable = nullptr;
  GDBusProxy* profiles = nullptr;  // ActiveProfile
  GDBusConnection* system_bus = nullptr;
  guint sleep_subscription = 0;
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

void on_power_changed(GDBusProxy*, GVariant*, const char* const*, gpointer data) {
  auto* sources = static_cast<GlibSystemState::Sources*>(data);
  if (sources->power) sources->power();
}

void on_owner_changed(GObject*, GParamSpec*, gpointer data) { on_power_changed(nullptr, nullptr, nullptr, data); }

void on_session_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                       GVariant* parameters, gpointer data) {
  auto* sources = static_cast<GlibSystemState::Sources*>(data);
  if (!sources->session) return;
  if (std::strcmp(member, "PrepareForSleep") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    sources->session(starting ? SessionChange::Suspending : SessionChange::Resumed);
  }
}

// On the owner's context: the lock as the watch saw it last.
gboolean deliver_lock(gpointer data) {
  auto& handoff = *static_cast<std::shared_ptr<GlibSystemState::Sources::LockHandoff>*>(data);
  if (handoff->alive.load() && handoff->session)
    handoff->session(handoff->locked.load() ? SessionChange::Locked : SessionChange::Unlocked);
  return G_SOURCE_REMOVE;
}

void free_handoff(gpointer data) { delete static_cast<std::shared_ptr<GlibSystemState::Sources::LockHandoff>*>(data); }

// A step on the system bus that is still under way: it finds the sources
// only while its cancellable is not cancelled (they may be gone after that).
// Both run on the sources' context, so a cancel always comes before the
// sources go.
struct BusStep {
  GlibSystemState::Sources* sources;
  GCancellable* cancellable;
  explicit BusStep(GlibSystemState::Sources* s)
      : sources(s), cancellable(G_CANCELLABLE(g_object_ref(s->cancellable))) {}
  ~BusStep() { g_object_unref(cancellable); }
  BusStep(const BusStep&) = delete;
  BusStep& operator=(const BusStep&) = delete;
  bool cancelled() const { return g_cancellable_is_cancelled(cancellable); }
};

// Closes a connection without waiting for the close: the close is GLib's
// D-Bus worker's to finish.
void close_and_unref(GDBusConnection* bus) {
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

void on_profiles(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<BusStep> step(static_cast<BusStep*>(data));
  GDBusProxy* profiles = g_dbus_proxy_new_finish(result, nullptr);
  if (step->cancelled()) {
    if (profiles != nullptr) g_object_unref(profiles);
    return;
  }
  if (profiles == nullptr) return;
  GlibSystemState::Sources* s = step->sources;
  s->profiles = profiles;
  g_signal_connect(profiles, "g-properties-changed", G_CALLBACK(on_power_changed), s);
  g_signal_connect(profiles, "notify::g-name-owner", G_CALLBACK(on_owner_changed), s);
  // Its first values came with it: the profile is read again.
  if (GVariant* profile = g_dbus_proxy_get_cached_property(profiles, "ActiveProfile")) {
    g_variant_unref(profile);
    on_power_changed(nullptr, nullptr, nullptr, s);
  }
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusStep> step(static_cast<BusStep*>(data));
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (step->cancelled()) {
    if (bus != nullptr) close_and_unref(bus);
    return;
  }
  if (bus == nullptr) return;
  GlibSystemState::Sources* s = step->sources;
  s->system_bus = bus;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  s->sleep_subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, s, nullptr);
  g_dbus_proxy_new(bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "net.hadess.PowerProfiles",
                   "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", s->cancellable, on_profiles,
                   step.release());
}

}  // namespace

GlibSystemState::GlibSystemState(std::function<void()> changed, std::function<void()> power,
                                 std::function<void(SessionChange)> session)
    : sources_(std::make_unique<Sources>()) {
  Sources* s = sources_.get();
  s->changed = std::move(changed);
  s->power = std::move(power);
  s->session = std::move(session);
  s->context = g_main_context_ref_thread_default();
  // The session's lock follows logind's properties, not its Lock and Unlock
  // requests: an unlock by password sends no Unlock, and a lock the desktop
  // starts itself sends no Lock.
  s->handoff->session = s->session;
  s->lock = session_lock::Watch::subscribe(
      session_lock::Watch::shared(),
      [handoff = s->handoff, context = s->context](session_lock::State state) {
        const bool locked = state == session_lock::State::Locked;
        if (handoff->locked.exchange(locked) == locked) return;
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver_lock,
                                   new std::shared_ptr<GlibSystemState::Sources::LockHandoff>(handoff),
                                   free_handoff);
      });

  s->interface = settings_with("org.gnome.desktop.interface", "enable-animations");
  if (s->interface != nullptr)
    g_signal_connect(s->interface, "changed::enable-animations", G_CALLBACK(on_settings_changed), s);
  s->a11y = settings_with("org.gnome.desktop.a11y.interface", "high-contrast");
  if (s->a11y != nullptr) g_signal_connect(s->a11y, "changed::high-contrast", G_CALLBACK(on_settings_changed), s);

  // A private connection: the shared one ends the process when the bus goes
  // away, and effects must never do that. Nothing here waits for the bus.
  s->cancellable = g_cancellable_new();
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return;
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, s->cancellable, on_system_bus, new BusStep(s));
  g_free(address);
}

GlibSystemState::~GlibSystemState() {
  Sources* s = sources_.get();
  s->lock.reset();  // no lock change is handed over after this
  s->handoff->alive.store(false);  // and one already handed over does nothing
  g_main_context_unref(s->context);
  // A connection or proxy still under way is dropped when it arrives.
  g_cancellable_cancel(s->cancellable);
  g_object_unref(s->cancellable);
  if (s->system_bus != nullptr) {
    if (s->sleep_subscription != 0) g_dbus_connection_signal_unsubscribe(s->system_bus, s->sleep_subscription);
  }
  if (s->profiles != nullptr) {
    g_signal_handlers_disconnect_by_data(s->profiles, s);
    g_object_unref(s->profiles);
  }
  if (s->system_bus != nullptr) close_and_unref(s->system_bus);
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
