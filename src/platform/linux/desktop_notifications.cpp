#include "platform/desktop_notifications.hpp"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/session_bus.hpp"

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// How long the session bus has to take the connection.
constexpr guint kConnectTimeoutMs = 5000;

// The body as a service that reads markup shows it as text. Only what starts
// markup is escaped: apostrophes and quotation marks mean nothing outside a
// tag, and the entity for an apostrophe is unknown to some services' markup.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether a GetCapabilities reply lists body markup.
bool reads_body_markup(GVariant* reply) {
  GVariant* capabilities = g_variant_get_child_value(reply, 0);
  gsize count = 0;
  const gchar** names = g_variant_get_strv(capabilities, &count);
  bool found = false;
  for (gsize i = 0; i < count && !found; ++i) found = std::string_view(names[i]) == "body-markup";
  g_free(names);
  g_variant_unref(capabilities);
  return found;
}

class SessionNotifications final : public DesktopNotifications {
 public:
  SessionNotifications() = default;
  ~SessionNotifications() override {
    *alive_ = false;
    // A connection still under way is given up; nothing waits for it.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (connect_timeout_ != 0) g_source_remove(connect_timeout_);
    if (bus_ != nullptr) {
      if (action_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, action_signal_);
      if (closed_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closed_signal_);
      g_object_unref(bus_);
    }
  }

  void show(const std::string& key, Notification notification, std::function<void()> activated,
            std::function<void()> failed) override {
    // No session bus is started for a notification.
    if (bus_ == nullptr && !session_bus_configured()) {
      if (failed) failed();
      return;
    }
    Entry& entry = entries_[key];
    entry.activated = std::move(activated);
    entry.failed = std::move(failed);
    entry.id.reset();
    entry.withdrawn = false;
    auto call = std::make_unique<Call>(Call{this, alive_, key, std::move(notification)});
    if (bus_ != nullptr) return ask_capabilities(std::move(call));
    waiting_.push_back(std::move(call));
    connect();
  }

  void withdraw(const std::string& key) override {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (it->second.id && bus_ != nullptr) {
      g_dbus_connection_call(bus_, kService, kPath, kInterface, "CloseNotification",
                             g_variant_new("(u)", *it->second.id), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                             nullptr, nullptr);
      entries_.erase(it);
    } else {
      // Not answered yet: closed as soon as its id comes back.
      it->second.withdrawn = true;
    }
  }

 private:
  struct Entry {
    std::optional<guint32> id;
    std::function<void()> activated;
    std::function<void()> failed;
    bool withdrawn = false;
  };
  struct Call {
    SessionNotifications* self;
    std::shared_ptr<bool> alive;
    std::string key;
    Notification notification;
  };

  // The session bus is reached without waiting for it: the notifications
  // that wait for it fail when it has not answered in time, or cannot be
  // reached.
  void connect() {
    if (connect_timeout_ != 0) return;  // under way
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &SessionNotifications::connected,
              new Connecting{this, alive_});
    connect_timeout_ = g_timeout_add(
        kConnectTimeoutMs,
        [](gpointer data) -> gboolean {
          auto& self = *static_cast<SessionNotifications*>(data);
          self.connect_timeout_ = 0;
          self.fail_waiting();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  struct Connecting {
    SessionNotifications* self;
    std::shared_ptr<bool> alive;
  };
  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!*connecting->alive) {
      if (bus != nullptr) g_object_unref(bus);
      return;
    }
    SessionNotifications& self = *connecting->self;
    if (self.connect_timeout_ != 0) {
      g_source_remove(self.connect_timeout_);
      self.connect_timeout_ = 0;
    }
    if (bus == nullptr) return self.fail_waiting();
    if (self.bus_ != nullptr) {  // an earlier attempt that came late
      g_object_unref(bus);
    } else {
      self.bus_ = bus;
      // Only the service's own signals: the bus matches the well-known name
      // against its current owner.
      self.action_signal_ = g_dbus_connection_signal_subscribe(
          bus, kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &SessionNotifications::on_action, &self, nullptr);
      self.closed_signal_ = g_dbus_connection_signal_subscribe(
          bus, kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &SessionNotifications::on_closed, &self, nullptr);
    }
    for (auto& call : std::exchange(self.waiting_, {})) self.ask_capabilities(std::move(call));
  }
  void fail_waiting() {
    for (auto& call : std::exchange(waiting_, {})) {
      auto it = entries_.find(call->key);
      if (it == entries_.end()) continue;
      auto failed = std::move(it->second.failed);
      const bool withdrawn = it->second.withdrawn;
      entries_.erase(it);
      if (failed && !withdrawn) failed();
    }
  }

  // Whether the body may be markup is the service's to say, so it is asked
  // first (the service may have changed since the last notification).
  void ask_capabilities(std::unique_ptr<Call> call) {
    g_dbus_connection_call(bus_, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &SessionNotifications::capabilities_read,
                           call.release());
  }

  std::map<std::string, Entry>::iterator find_id(guint32 id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.id == id) return it;
    return entries_.end();
  }

  // The service's capabilities are known (or it did not say: plain text);
  // now the notification itself.
  static void capabilities_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    const bool markup = reply != nullptr && reads_body_markup(reply);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    if (!*call->alive) return;
    SessionNotifications& self = *call->self;
    auto it = self.entries_.find(call->key);
    if (it == self.entries_.end()) return;
    if (it->second.withdrawn) {  // taken back before anything was shown
      self.entries_.erase(it);
      return;
    }
    const Notification& n = call->notification;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", n.default_action.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    const std::string body = markup ? escaped(n.body) : n.body;
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Wickerfrond", 0u, n.icon.c_str(), n.summary.c_str(),
                                        body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(self.bus_, kService, kPath, kInterface, "Notify", arguments, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &SessionNotifications::notified,
                           call.release());
  }

  static void notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!*call->alive) {
      if (reply != nullptr) g_variant_unref(reply);
      if (error != nullptr) g_error_free(error);
      return;
    }
    SessionNotifications& self = *call->self;
    auto it = self.entries_.find(call->key);
    if (reply == nullptr) {
      g_error_free(error);
      if (it == self.entries_.end()) return;
      auto failed = std::move(it->second.failed);
      const bool withdrawn = it->second.withdrawn;
      self.entries_.erase(it);
      if (failed && !withdrawn) failed();
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (it == self.entries_.end()) return;
    it->second.id = id;
    it->second.failed = nullptr;
    if (it->second.withdrawn) self.withdraw(call->key);
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto& self = *static_cast<SessionNotifications*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string_view(action) != kDefaultAction) return;
    auto it = self.find_id(id);
    if (it == self.entries_.end()) return;
    auto activated = std::move(it->second.activated);
    self.entries_.erase(it);
    if (activated) activated();
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto& self = *static_cast<SessionNotifications*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto it = self.find_id(id);
    if (it != self.entries_.end()) self.entries_.erase(it);
  }

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
  guint connect_timeout_ = 0;  // while the bus is being reached
  std::vector<std::unique_ptr<Call>> waiting_;  // notifications waiting for the bus
  guint action_signal_ = 0;
  guint closed_signal_ = 0;
  std::map<std::string, Entry> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<DesktopNotifications> session_notifications() { return std::make_unique<SessionNotifications>(); }

}  // namespace platform
