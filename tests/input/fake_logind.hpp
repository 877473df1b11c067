// A stand-in logind on a message bus of the test's own, named as the system
// bus in $DBUS_SYSTEM_BUS_ADDRESS while it lives: the manager finds this
// process's session, and the session's LockedHint and Active change with
// PropertiesChanged, as logind's do. Its answers can be made late, LockedHint
// can be answered in ways that cannot be read, a read can fail or go
// unanswered, a change can come in a shape that cannot be read, and it can
// answer nothing.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "../platform/dbus_daemon.hpp"

namespace test {

class FakeLogind {
 public:
  static constexpr const char* kSession = "/org/freedesktop/login1/session/c1";

  // How late each method call is answered.
  std::atomic<int> answer_delay_ms{0};
  // What the session's GetAll says of LockedHint: its boolean, a string, the
  // boolean inside a second variant, nothing, or an error instead of an answer.
  enum class Hint { Boolean, String, Nested, Missing, Failed };
  std::atomic<Hint> hint{Hint::Boolean};
  // GetAll calls answered other than with the boolean.
  std::atomic<int> odd_reads{0};
  // Whether the manager says this process has no session (as a logind that
  // is starting may), and how many lookups it has refused so.
  std::atomic<bool> no_session{false};
  std::atomic<int> refusals{0};
  // Whether no method call is ever answered; `calls` counts those left so.
  std::atomic<bool> silent{false};
  std::atomic<int> calls{0};
  // How many of the session's next GetAll calls fail, or are left
  // unanswered, before it answers as `hint` says again.
  std::atomic<int> reads_to_fail{0};
  std::atomic<int> reads_to_leave{0};

  explicit FakeLogind(bool locked = false, int answer_delay_ms_ = 0) : answer_delay_ms(answer_delay_ms_) {
    locked_ = locked;
    daemon_ = DbusDaemon::start();
    const std::string address = daemon_.address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::promise<bool> ready;
    auto owned = ready.get_future();
    service_ = std::thread([this, address, &ready] { serve(address, ready); });
    if (!owned.get()) throw std::runtime_error("cannot own org.freedesktop.login1");
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    service_.join();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    daemon_.stop();
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Changes LockedHint and says so with PropertiesChanged.
  void set_locked(bool locked) { change("LockedHint", locked, locked_); }
  void set_active(bool active) { change("Active", active, active_); }
  // logind's Lock request signal (which is not the lock itself).
  void emit_lock() { emit("org.freedesktop.login1.Session", "Lock", nullptr); }
  // A PropertiesChanged that gives LockedHint as `value`, whatever its type.
  void change_hint(GVariant* value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", value);
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  // A PropertiesChanged of the wrong shape: it cannot say what changed.
  void emit_unreadable_change() {
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"));
  }
  // A PropertiesChanged that says LockedHint changed without its value.
  void invalidate_hint() {
    const char* names[] = {"LockedHint", nullptr};
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}^as)", "org.freedesktop.login1.Session", nullptr, names));
  }
  // logind going away (and coming back).
  void leave() { restart(false); }
  void restart(bool come_back = true) {
    for (const char* method : {"ReleaseName", "RequestName"}) {
      if (!come_back && std::string(method) == "RequestName") break;
      GVariant* args = std::string(method) == "ReleaseName" ? g_variant_new("(s)", "org.freedesktop.login1")
                                                            : g_variant_new("(su)", "org.freedesktop.login1", 0u);
      GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply == nullptr) throw std::runtime_error("the stand-in cannot restart");
      g_variant_unref(reply);
    }
  }

 private:
  void change(const char* name, bool value, std::atomic<bool>& field) {
    field = value;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, g_variant_new_boolean(value));
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  void emit(const char* interface, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, kSession, interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Takes one from `count` when it is above nought.
  static bool take_one(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  void late() const { std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms.load())); }

  // Ahead of the object handlers, on the connection's own thread: calls left
  // unanswered, and the session's GetAll answered as `hint` says.
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (self->silent.load()) {
      ++self->calls;
      g_object_unref(message);
      return nullptr;
    }
    const char* member = g_dbus_message_get_member(message);
    if (self->no_session.load() && (g_strcmp0(member, "GetSessionByPID") == 0 || g_strcmp0(member, "GetSession") == 0)) {
      GDBusMessage* refusal =
          g_dbus_message_new_method_error(message, "org.freedesktop.login1.NoSessionForPID", "%s", "no session");
      g_dbus_connection_send_message(connection, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(refusal);
      g_object_unref(message);
      ++self->refusals;
      return nullptr;
    }
    if (g_strcmp0(g_dbus_message_get_path(message), kSession) != 0 || g_strcmp0(member, "GetAll") != 0)
      return message;
    if (take_one(self->reads_to_leave)) {
      g_object_unref(message);
      return nullptr;
    }
    const Hint hint = take_one(self->reads_to_fail) ? Hint::Failed : self->hint.load();
    if (hint == Hint::Boolean) return message;
    GDBusMessage* reply = nullptr;
    if (hint == Hint::Failed) {
      reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed", "%s", "not now");
    } else {
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&all, "{sv}", "Active", g_variant_new_boolean(self->active_.load()));
      if (hint == Hint::String) g_variant_builder_add(&all, "{sv}", "LockedHint", g_variant_new_string("no"));
      if (hint == Hint::Nested)
        g_variant_builder_add(&all, "{sv}", "LockedHint", g_variant_new_variant(g_variant_new_boolean(FALSE)));
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(a{sv})", &all));
    }
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    ++self->odd_reads;
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface><interface name='org.freedesktop.login1.Session'>"
        "<property name='Id' type='s' access='read'/>"
        "<property name='LockedHint' type='b' access='read'/>"
        "<property name='Active' type='b' access='read'/>"
        "<signal name='Lock'/><signal name='Unlock'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable manager{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<FakeLogind*>(data)->late();
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSession));
        },
        nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session{
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeLogind*>(data);
          self->late();
          if (std::string(property) == "Id") return g_variant_new_string("c1");
          if (std::string(property) == "Active") return g_variant_new_boolean(self->active_.load());
          return g_variant_new_boolean(self->locked_.load());
        },
        nullptr, {}};
    if (bus_ != nullptr) g_dbus_connection_add_filter(bus_, &FakeLogind::filter, this, nullptr);
    bool ok = bus_ != nullptr &&
              g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &manager, this,
                                                nullptr, nullptr) != 0;
    for (const char* path : {kSession, "/org/freedesktop/login1/session/auto"})
      ok = ok && g_dbus_connection_register_object(bus_, path, node->interfaces[1], &session, this, nullptr,
                                                   nullptr) != 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  std::atomic<bool> locked_{false};
  std::atomic<bool> active_{true};
  DbusDaemon daemon_;
  std::thread service_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace test
