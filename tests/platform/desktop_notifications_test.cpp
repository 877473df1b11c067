// Desktop notifications against a stand-in notification service on a
// session bus of the test's own: the body reaches the service as the text it
// is (escaped only for a service that announces body markup), with the icon
// it names, and a bus with no service, or a service that refuses the
// notification, reports the notification as failed.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dbus_daemon.hpp"
#include "silent_bus.hpp"
#include "platform/desktop_notifications.hpp"

namespace {

// A dbus-daemon of the test's own, named as the session bus, one for the
// whole test process. The program's connection to it (the process's shared
// session connection) is held here with exit-on-close off, so that stopping
// the daemon at exit does not end the process before its time.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : daemon_(test::DbusDaemon::start()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon_.address.c_str(), 1);
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared_ == nullptr) throw std::runtime_error("no session bus");
    g_dbus_connection_set_exit_on_close(shared_, FALSE);
  }
  ~PrivateSessionBus() {
    daemon_.stop();
    g_object_unref(shared_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return daemon_.address; }

  static PrivateSessionBus& get() {
    static PrivateSessionBus bus;
    return bus;
  }

 private:
  test::DbusDaemon daemon_;
  GDBusConnection* shared_ = nullptr;
};

// Runs the main context until `done` holds (10 s at most).
bool run_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The stand-in service, on a connection of its own, served on the test's
// main context.
class StandInService {
 public:
  struct Note {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
  };
  std::vector<Note> notes;

  StandInService(const std::string& address, std::vector<std::string> capabilities, bool refuse_notify)
      : capabilities_(std::move(capabilities)), refuse_notify_(refuse_notify) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) throw std::runtime_error("cannot reach the bus");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{&StandInService::call, nullptr, nullptr, {}};
    const guint registered = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                               node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (registered == 0) throw std::runtime_error("cannot register the service");
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr) throw std::runtime_error("cannot own org.freedesktop.Notifications");
    g_variant_unref(reply);
  }
  ~StandInService() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StandInService*>(data);
    const std::string name(method);
    if (name == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& c : self.capabilities_) g_variant_builder_add(&list, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      self.notes.push_back(Note{app, icon, summary, body});
      if (self.refuse_notify_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self.notes.size())));
      }
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* bus_ = nullptr;
  std::vector<std::string> capabilities_;
  bool refuse_notify_ = false;
};

platform::DesktopNotifications::Notification pairing_note() {
  platform::DesktopNotifications::Notification n;
  n.summary = "Compare the pairing code";
  n.body = "Ann's <b>PC</b> & \"desk\"\nPairing code 042 917";
  n.default_action = "Open Wickerfrond";
  n.icon = "com.gromwellcap.sorn";
  return n;
}

struct Outcome {
  bool activated = false;
  bool failed = false;
};

TEST(DesktopNotifications, TheBodyIsPlainTextUnlessTheServiceReadsMarkup) {
  struct Case {
    std::vector<std::string> capabilities;
    const char* body;
  };
  const Case cases[] = {
      {{"actions", "body"}, "Ann's <b>PC</b> & \"desk\"\nPairing code 042 917"},
      {{}, "Ann's <b>PC</b> & \"desk\"\nPairing code 042 917"},
      {{"actions", "body", "body-markup"}, "Ann's &lt;b&gt;PC&lt;/b&gt; &amp; \"desk\"\nPairing code 042 917"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.size());
    StandInService service(PrivateSessionBus::get().address(), c.capabilities, false);
    Outcome outcome;
    {
      auto notifications = platform::session_notifications();
      notifications->show("g1", pairing_note(), [&] { outcome.activated = true; }, [&] { outcome.failed = true; });
      ASSERT_TRUE(run_until([&] { return !service.notes.empty(); }));
    }
    ASSERT_EQ(service.notes.size(), 1u);
    EXPECT_EQ(service.notes[0].app_name, "Wickerfrond");
    EXPECT_EQ(service.notes[0].app_icon, "com.gromwellcap.sorn");
    EXPECT_EQ(service.notes[0].summary, "Compare the pairing code");
    EXPECT_EQ(service.notes[0].body, c.body);
    EXPECT_FALSE(outcome.failed);
    EXPECT_FALSE(outcome.activated);
  }
}

TEST(DesktopNotifications, ANotificationNoServiceTakesIsReportedFailed) {
  for (const bool service_present : {false, true}) {
    SCOPED_TRACE(service_present ? "the service refuses it" : "no service on the bus");
    std::optional<StandInService> service;
    if (service_present) service.emplace(PrivateSessionBus::get().address(), std::vector<std::string>{"body"}, true);
    else PrivateSessionBus::get();
    Outcome outcome;
    auto notifications = platform::session_notifications();
    notifications->show("g1", pairing_note(), [&] { outcome.activated = true; }, [&] { outcome.failed = true; });
    ASSERT_TRUE(run_until([&] { return outcome.failed; }));
    EXPECT_FALSE(outcome.activated);
  }
}

// A session bus that takes the connection and never speaks (a hung bus
// daemon) holds up neither showing a notification nor letting the
// notifications go, and the notification is reported failed once the bus has
// not answered in time; the connection given up when they go still ends,
// after them, without touching them. In a process of its own: the session connection is
// the process's, and the other tests' bus answers.
TEST(DesktopNotificationsOnASilentBus, NothingWaitsForTheBusAndTheNotificationFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a wait on the bus would never end
        test::SilentBus silent("/tmp/wf-silent-session-" + std::to_string(::getpid()));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
        Outcome outcome;
        {
          auto notifications = platform::session_notifications();
          const auto before = std::chrono::steady_clock::now();
          notifications->show("g1", pairing_note(), [&] { outcome.activated = true; }, [&] { outcome.failed = true; });
          if (std::chrono::steady_clock::now() - before > std::chrono::seconds(1)) std::_Exit(3);
          if (!run_until([&] { return outcome.failed; }) || outcome.activated) std::_Exit(4);
          notifications->show("g2", pairing_note(), [] {}, [] {});
        }  // let go with a connection under way
        // That connection still calls back, after its owner is gone: the
        // main context runs until it has (the connection object, which the
        // call holds, has closed its socket).
        if (!run_until([&] { return silent.connections() > 0 && silent.closed_by_peer() == silent.connections(); }))
          std::_Exit(5);
        // And the notifications' later work, if any, runs too.
        run_until([] { return !g_main_context_pending(nullptr); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
