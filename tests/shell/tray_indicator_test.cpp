// The real tray icon on a session bus and an X display of the test's own,
// with a tray host (a StatusNotifierWatcher) on a connection of its own.

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../platform/dbus_daemon.hpp"
#include "../platform/xvfb.hpp"
#include "tray/indicator.hpp"

namespace {

// Once set, the indicator library's next ask for the session bus is answered
// this much later than anyone else's, as when a busy machine runs the
// library's own task for the bus after the one that finds the tray's host.
std::atomic<unsigned> library_bus_delay_ms{0};

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  unsigned delay_ms;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

void deliver_late(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(held->delay_ms, [](gpointer d) -> gboolean {
    auto* h = static_cast<Held*>(d);
    h->callback(h->source, h->result, h->data);
    if (h->source != nullptr) g_object_unref(h->source);
    g_object_unref(h->result);
    delete h;
    return G_SOURCE_REMOVE;
  }, held);
}

bool called_from_the_indicator_library(void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         std::string(info.dli_fname).find("appindicator") != std::string::npos;
}

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// A tray host: it takes registrations (sender and object path) and answers
// its properties.
struct Host {
  GDBusConnection* bus = nullptr;
  std::vector<std::pair<std::string, std::string>> items;
  bool owned = false;

  explicit Host(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            static_cast<Host*>(data)->items.emplace_back(sender, service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          if (std::string(property) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string(property) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Host*>(data)->owned = true; }, nullptr, this,
        nullptr);
  }
  ~Host() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  // A call answered by this process's own main loop, which runs meanwhile.
  GVariant* call(const std::string& to, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply_type) {
    struct Reply {
      GVariant* value = nullptr;
      bool done = false;
    } reply;
    g_dbus_connection_call(
        bus, to.c_str(), path.c_str(), interface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          r->done = true;
        },
        &reply);
    while (!reply.done) g_main_context_iteration(nullptr, TRUE);
    return reply.value;
  }

  // The labels of the menu a registered item shows, through the item's own
  // Menu property.
  std::vector<std::string> menu_labels(const std::pair<std::string, std::string>& item) {
    std::vector<std::string> labels;
    GVariant* menu = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
    if (menu == nullptr) return labels;
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    const std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    GVariant* layout = call(item.first, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (layout == nullptr) return labels;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return labels;
  }
};

bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// The host is on the bus before the icon is made, as on a desktop whose
// panel starts first. With the library's bus late (0.3 s) for the first
// indicator, the library finds the host before it has the bus it reads when
// it does, and never asks the host.
TEST(TrayIcon, ItsHostTakesItAlsoWhenTheLibrarysBusComesAfterTheHost) {
  test::Xvfb display;
  auto daemon = test::DbusDaemon::start();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto folder = std::filesystem::temp_directory_path() / ("wf-tray-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    Host host(daemon.address);
    ASSERT_TRUE(run_until([&] { return host.owned; }, std::chrono::seconds(30))) << "the host owns its name";
    for (const unsigned delay : {0u, 300u}) {
      SCOPED_TRACE("the library's bus late by " + std::to_string(delay) + " ms");
      host.items.clear();
      library_bus_delay_ms = delay;
      auto tray = tray::build_tray_menu("en-US", folder, [](std::string_view) {});
      ASSERT_TRUE(tray.has_value());
      EXPECT_TRUE(run_until([&] { return !host.items.empty(); }, std::chrono::seconds(60)))
          << "the icon registered with its host";
      if (!host.items.empty()) {
        std::vector<std::string> texts;
        for (const auto& item : tray::initial_items("en-US")) texts.push_back(item.text);
        EXPECT_EQ(host.menu_labels(host.items.back()), texts) << "the registered item shows the menu";
      }
      library_bus_delay_ms = 0;
    }
  }
  std::filesystem::remove_all(folder);
  daemon.stop();
}

}  // namespace

// The process's g_bus_get: the indicator library's calls (the ones GLib makes
// inside itself do not come here) get their bus late once the test asks.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using Get = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto get = reinterpret_cast<Get>(::dlsym(RTLD_NEXT, "g_bus_get"));
  if (library_bus_delay_ms.load() != 0 && called_from_the_indicator_library(__builtin_return_address(0))) {
    get(type, cancellable, deliver_late, new Held{callback, data, library_bus_delay_ms.exchange(0)});
    return;
  }
  get(type, cancellable, callback, data);
}
