#include "platform/linux/session_lock.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace platform::session_lock {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

// Everything the watch thread owns; only that thread touches it.
struct Watch::Bus {
  Watch* watch = nullptr;
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  guint owner_watch = 0;
  guint properties_subscription = 0;
  std::string path;
  bool locked_hint = false, active = true;
  bool have_hint = false, have_active = false;
  // Answers to an older look (logind restarted meanwhile) are dropped.
  unsigned look = 0;

  void publish() {
    if (!have_hint && !have_active) return;
    watch->answered_.store(true);
    watch->set(locked_hint || !active ? State::Locked : State::Unlocked);
  }

  void apply(const char* name, GVariant* value) {
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return;
    if (std::strcmp(name, "LockedHint") == 0) {
      locked_hint = g_variant_get_boolean(value);
      have_hint = true;
    } else if (std::strcmp(name, "Active") == 0) {
      active = g_variant_get_boolean(value);
      have_active = true;
    }
  }
  // Every property of an a{sv} dictionary.
  void apply_all(GVariant* properties) {
    GVariantIter iter;
    const char* name = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      apply(name, value);
      g_variant_unref(value);
    }
  }

  // A call on the bus from this thread; nothing else waits for it.
  GVariant* call(const char* path_, const char* interface, const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus, kLogind, path_, interface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  }

  // This process's session, or the one logind names "auto" for it.
  std::string find_session() {
    if (GVariant* reply = call("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                               g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)")) {
      const char* found = nullptr;
      g_variant_get(reply, "(&o)", &found);
      std::string out = found != nullptr ? found : "";
      g_variant_unref(reply);
      if (!out.empty()) return out;
    }
    GVariant* id_reply = call("/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kSessionInterface, "Id"), "(v)");
    if (id_reply == nullptr) return {};
    GVariant* id = nullptr;
    g_variant_get(id_reply, "(v)", &id);
    std::string out;
    if (id != nullptr && g_variant_is_of_type(id, G_VARIANT_TYPE_STRING)) {
      if (GVariant* reply = call("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                                 g_variant_new("(s)", g_variant_get_string(id, nullptr)), "(o)")) {
        const char* found = nullptr;
        g_variant_get(reply, "(&o)", &found);
        out = found != nullptr ? found : "";
        g_variant_unref(reply);
      }
    }
    if (id != nullptr) g_variant_unref(id);
    g_variant_unref(id_reply);
    return out;
  }

  static void on_properties(GDBusConnection*, const char*, const char* object_path, const char*, const char*,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    if (self->path.empty() || self->path != object_path) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const char* interface = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
    if (std::strcmp(interface, kSessionInterface) == 0) {
      self->apply_all(changed);
      GVariantIter iter;
      const char* name = nullptr;
      bool reread = false;
      g_variant_iter_init(&iter, invalidated);
      while (g_variant_iter_next(&iter, "&s", &name))
        reread |= std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0;
      if (reread) self->read_all();
      else self->publish();
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
  }

  static void on_all(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;  // a later signal or look will tell
    GVariant* all = nullptr;
    g_variant_get(reply, "(@a{sv})", &all);
    self->apply_all(all);
    g_variant_unref(all);
    g_variant_unref(reply);
    self->publish();
  }

  void read_all() {
    g_dbus_connection_call(bus, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kSessionInterface), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &Bus::on_all, this);
  }

  static void on_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    if (!self->watch->answered()) self->watch->set(State::Pending);
    self->watch->settle();
    self->path = self->find_session();
    if (self->path.empty()) {
      if (!self->watch->answered()) self->watch->set(State::Unknown);
      return;
    }
    self->read_all();
  }

  static void on_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    self->path.clear();
    // Its last word stands; without one, there is nobody to ask.
    if (!self->watch->answered()) self->watch->set(State::Unknown);
    self->watch->settle();
  }
};

std::shared_ptr<Watch> Watch::shared() {
  static std::mutex mutex;
  static std::weak_ptr<Watch> current;
  std::lock_guard lock(mutex);
  if (auto watch = current.lock()) return watch;
  auto watch = std::make_shared<Watch>();
  current = watch;
  return watch;
}

Watch::Watch() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  settled_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return settled_; });
}

void Watch::settle() {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
  }
  settled_cv_.notify_all();
}

Watch::~Watch() {
  // Runs inside the loop, also when it has not started yet.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void Watch::set(State state) {
  if (state_.exchange(state) == state) return;
  // Held while the listeners run, so a subscription that ends has none
  // running after it.
  std::lock_guard lock(mutex_);
  for (const auto& [id, listener] : listeners_) listener(state);
}

Watch::Subscription::~Subscription() {
  std::lock_guard lock(watch_->mutex_);
  std::erase_if(watch_->listeners_, [this](const auto& entry) { return entry.first == id_; });
}

std::unique_ptr<Watch::Subscription> Watch::subscribe(std::shared_ptr<Watch> watch,
                                                      std::function<void(State)> changed) {
  std::size_t id = 0;
  {
    std::lock_guard lock(watch->mutex_);
    id = watch->next_id_++;
    watch->listeners_.emplace_back(id, std::move(changed));
  }
  return std::make_unique<Subscription>(std::move(watch), id);
}

void Watch::run() {
  Bus bus;
  bus.watch = this;
  bus.context = context_;
  g_main_context_push_thread_default(bus.context);
  // A private connection: the shared one ends the process when the bus goes
  // away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address != nullptr) {
    bus.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  if (bus.bus == nullptr) {
    set(State::Unknown);
    settle();
  } else {
    g_dbus_connection_set_exit_on_close(bus.bus, FALSE);
    bus.properties_subscription = g_dbus_connection_signal_subscribe(
        bus.bus, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, kSessionInterface,
        G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_properties, &bus, nullptr);
    bus.owner_watch = g_bus_watch_name_on_connection(bus.bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &Bus::on_appeared, &Bus::on_vanished, &bus, nullptr);
  }
  g_main_loop_run(loop_);
  if (bus.bus != nullptr) {
    if (bus.owner_watch != 0) g_bus_unwatch_name(bus.owner_watch);
    if (bus.properties_subscription != 0) g_dbus_connection_signal_unsubscribe(bus.bus, bus.properties_subscription);
    g_dbus_connection_close_sync(bus.bus, nullptr, nullptr);
    g_object_unref(bus.bus);
  }
  while (g_main_context_iteration(bus.context, FALSE)) {
  }
  g_main_context_pop_thread_default(bus.context);
}

}  // namespace platform::session_lock
