// The real tray icon on a session bus and an X display of the test's own,
// with a tray host (a StatusNotifierWatcher) on a connection of its own.

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
// its properties. It shows each item once, as a desktop's host does: it reads
// the item's Status when it first takes it and follows the item's NewStatus
// signals from then on; a second registration of the same item (bus name and
// path) is the item it already shows. Its answer to a registration can be
// held back a while, as from a host that is slow to answer, and its first
// registrations can be refused with an error, as from a host not ready to
// take them; a refused registration is not shown.
struct Host {
  using Clock = std::chrono::steady_clock;
  struct Shown {
    std::string status;  // as the host last learnt it: empty until read
    Clock::time_point learnt{};
    guint subscription = 0;
  };
  struct HeldReply {
    Host* host;
    GDBusMethodInvocation* invocation;
    guint source = 0;
  };
  struct Read {
    Host* host;
    std::pair<std::string, std::string> item;
  };

  GDBusConnection* bus = nullptr;
  std::vector<std::pair<std::string, std::string>> items;  // each registration it took, as it came
  std::map<std::pair<std::string, std::string>, Shown> shown;
  bool owned = false;
  unsigned reply_delay_ms = 0;
  int refusals = 0;  // how many registrations it refuses before it takes one
  int refused = 0;
  std::vector<std::unique_ptr<HeldReply>> held;
  int replies_sent = 0;
  int reads_pending = 0;
  Clock::time_point first_registration{};
  Clock::time_point last_reply{};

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
          auto& host = *static_cast<Host*>(data);
          if (std::string(method) != "RegisterStatusNotifierItem") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          if (host.refused < host.refusals) {
            ++host.refused;
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "the tray host takes no items yet");
            return;
          }
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          host.take(sender, service);
          if (host.reply_delay_ms == 0) {
            host.answer(invocation);
            return;
          }
          auto& reply = *host.held.emplace_back(std::make_unique<HeldReply>(HeldReply{&host, invocation}));
          reply.source = g_timeout_add(host.reply_delay_ms, [](gpointer d) -> gboolean {
            auto* r = static_cast<HeldReply*>(d);
            Host& h = *r->host;
            h.answer(r->invocation);
            std::erase_if(h.held, [r](const auto& p) { return p.get() == r; });
            return G_SOURCE_REMOVE;
          }, &reply);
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
    while (reads_pending > 0) g_main_context_iteration(nullptr, TRUE);
    for (auto& reply : held) {
      g_source_remove(reply->source);
      g_object_unref(reply->invocation);
    }
    for (auto& [item, s] : shown) g_dbus_connection_signal_unsubscribe(bus, s.subscription);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  // The item a registration names: a path is an object of the sender's.
  static std::pair<std::string, std::string> item_of(const std::string& sender, const std::string& service) {
    if (!service.empty() && service.front() == '/') return {sender, service};
    return {service, "/StatusNotifierItem"};
  }

  void take(const std::string& sender, const std::string& service) {
    if (items.empty()) first_registration = Clock::now();
    items.emplace_back(sender, service);
    const auto item = item_of(sender, service);
    if (shown.contains(item)) return;
    Shown& s = shown[item];
    s.subscription = g_dbus_connection_signal_subscribe(
        bus, item.first.c_str(), "org.kde.StatusNotifierItem", "NewStatus", item.second.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* from, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto& host = *static_cast<Host*>(data);
          const gchar* status = nullptr;
          g_variant_get(parameters, "(&s)", &status);
          if (auto it = host.shown.find({from, path}); it != host.shown.end())
            it->second = {status, Clock::now(), it->second.subscription};
        },
        this, nullptr);
    ++reads_pending;
    g_dbus_connection_call(
        bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        30000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Read> read(static_cast<Read*>(data));
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (value != nullptr) {
            GVariant* inner = nullptr;
            g_variant_get(value, "(v)", &inner);
            Shown& s = read->host->shown[read->item];
            s.status = g_variant_get_string(inner, nullptr);
            s.learnt = Clock::now();
            g_variant_unref(inner);
            g_variant_unref(value);
          }
          --read->host->reads_pending;
        },
        new Read{this, item});
  }

  void answer(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    ++replies_sent;
    last_reply = Clock::now();
  }

  // Every registration it got is answered, and what it read is in.
  bool settled() const { return replies_sent > 0 && held.empty() && reads_pending == 0; }

  // An item's property of the StatusNotifierItem interface as the item
  // answers it now; empty when the item does not answer.
  std::string item_property(const std::pair<std::string, std::string>& item, const char* property) {
    GVariant* value = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    if (value == nullptr) return {};
    GVariant* inner = nullptr;
    g_variant_get(value, "(v)", &inner);
    std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
    g_variant_unref(inner);
    g_variant_unref(value);
    return text;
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

// A session bus and an X display of the suite's own, and the folder the icon
// is written to; each case brings its own host.
class TrayIcon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<test::Xvfb>();
    daemon_ = test::DbusDaemon::start();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon_.address.c_str(), 1);
    gtk_ = gtk_init_check(nullptr, nullptr) != FALSE;
    folder_ = std::filesystem::temp_directory_path() / ("wf-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(folder_);
    daemon_.stop();
    display_.reset();
  }
  void SetUp() override { ASSERT_TRUE(gtk_) << "GTK opens the test's display"; }

  static std::vector<std::string> menu_texts() {
    std::vector<std::string> texts;
    for (const auto& item : tray::initial_items("en-US")) texts.push_back(item.text);
    return texts;
  }

  static inline std::unique_ptr<test::Xvfb> display_;
  static inline test::DbusDaemon daemon_;
  static inline bool gtk_ = false;
  static inline std::filesystem::path folder_;
};

// The host is on the bus before the icon is made, as on a desktop whose
// panel starts first. With the library's bus late (0.3 s) for the first
// indicator, the library finds the host before it has the bus it reads when
// it does, and never asks the host.
TEST_F(TrayIcon, ItsHostTakesItAlsoWhenTheLibrarysBusComesAfterTheHost) {
  Host host(daemon_.address);
  ASSERT_TRUE(run_until([&] { return host.owned; }, std::chrono::seconds(30))) << "the host owns its name";
  for (const unsigned delay : {0u, 300u}) {
    SCOPED_TRACE("the library's bus late by " + std::to_string(delay) + " ms");
    host.items.clear();
    library_bus_delay_ms = delay;
    auto tray = tray::build_tray_menu("en-US", folder_, [](std::string_view) {});
    ASSERT_TRUE(tray.has_value());
    EXPECT_TRUE(run_until([&] { return !host.items.empty(); }, std::chrono::seconds(60)))
        << "the icon registered with its host";
    if (!host.items.empty()) {
      EXPECT_EQ(host.menu_labels(host.items.back()), menu_texts()) << "the registered item shows the menu";
    }
    library_bus_delay_ms = 0;
  }
}

// The host answers a registration 6 s late, later than the tray's first look
// for it (5 s). Once the host has answered every registration it got, it
// shows the one icon, active, with its menu.
TEST_F(TrayIcon, ItsHostShowsItWhenTheHostAnswersItsRegistrationLate) {
  Host host(daemon_.address);
  host.reply_delay_ms = 6000;
  ASSERT_TRUE(run_until([&] { return host.owned; }, std::chrono::seconds(30))) << "the host owns its name";
  const auto made = Host::Clock::now();
  auto tray = tray::build_tray_menu("en-US", folder_, [](std::string_view) {});
  ASSERT_TRUE(tray.has_value());

  // What the host shows, and what the item it shows answers now (asked at
  // most every 0.1 s).
  std::string followed, status, icon;
  Host::Clock::time_point asked{}, learnt{}, shown_at{};
  const auto seen = [&] {
    if (!host.settled() || host.shown.size() != 1) return false;
    if (Host::Clock::now() - asked < std::chrono::milliseconds(100)) return false;
    asked = Host::Clock::now();
    const auto& [item, shown] = *host.shown.begin();
    followed = shown.status;
    learnt = shown.learnt;
    status = host.item_property(item, "Status");
    icon = host.item_property(item, "IconName");
    if (followed != "Active" || status != "Active" || icon.empty()) return false;
    shown_at = Host::Clock::now();
    return true;
  };
  const bool shows = run_until(seen, std::chrono::seconds(60));
  const auto ms = [&](Host::Clock::time_point t) -> long long {
    if (t == Host::Clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - made).count();
  };
  const std::string figures =
      "registrations " + std::to_string(host.items.size()) + ", items shown " + std::to_string(host.shown.size()) +
      ", first registration at " + std::to_string(ms(host.first_registration)) + " ms, last answer at " +
      std::to_string(ms(host.last_reply)) + " ms, shown at " + std::to_string(ms(shown_at)) +
      " ms, status as the host follows it '" + followed + "' (learnt at " + std::to_string(ms(learnt)) +
      " ms), the item's Status '" + status + "', its IconName '" + icon + "'";
  std::printf("%s\n", figures.c_str());
  EXPECT_TRUE(shows) << "the host shows the icon, active: " << figures;
  EXPECT_EQ(host.items.size(), 1u) << "the host was asked once (a host that keeps each registration shows each)";
  if (!icon.empty()) {
    EXPECT_TRUE(std::filesystem::exists(icon)) << icon;
  }
  if (host.shown.size() == 1) {
    EXPECT_EQ(host.menu_labels(host.shown.begin()->first), menu_texts()) << "the shown item has the menu";
  }
}

// The host refuses the first registration with an error and takes the next:
// the icon is asked for again and the host shows it, once and active, with
// its menu.
TEST_F(TrayIcon, ItsHostShowsItWhenTheHostRefusesItsFirstRegistration) {
  Host host(daemon_.address);
  host.refusals = 1;
  ASSERT_TRUE(run_until([&] { return host.owned; }, std::chrono::seconds(30))) << "the host owns its name";
  const auto made = Host::Clock::now();
  auto tray = tray::build_tray_menu("en-US", folder_, [](std::string_view) {});
  ASSERT_TRUE(tray.has_value());

  std::string followed, status;
  Host::Clock::time_point asked{};
  const auto seen = [&] {
    if (!host.settled() || host.shown.size() != 1) return false;
    if (Host::Clock::now() - asked < std::chrono::milliseconds(100)) return false;
    asked = Host::Clock::now();
    const auto& [item, shown] = *host.shown.begin();
    followed = shown.status;
    status = host.item_property(item, "Status");
    return followed == "Active" && status == "Active";
  };
  const bool shows = run_until(seen, std::chrono::seconds(90));
  const auto since_made = [&](Host::Clock::time_point t) -> long long {
    if (t == Host::Clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - made).count();
  };
  const std::string figures =
      "refused " + std::to_string(host.refused) + ", taken " + std::to_string(host.items.size()) + ", items shown " +
      std::to_string(host.shown.size()) + ", taken first at " + std::to_string(since_made(host.first_registration)) +
      " ms, status as the host follows it '" + followed + "', the item's Status '" + status + "'";
  std::printf("%s\n", figures.c_str());
  EXPECT_EQ(host.refused, 1) << "the host refused the first registration: " << figures;
  EXPECT_TRUE(shows) << "the host shows the icon, active, after refusing it once: " << figures;
  EXPECT_EQ(host.items.size(), 1u) << "once taken, the icon is not registered again: " << figures;
  if (host.shown.size() == 1) {
    EXPECT_EQ(host.menu_labels(host.shown.begin()->first), menu_texts()) << "the shown item has the menu";
  }
}

}  // namespace

// The leak check's suppressions: the font cache that fontconfig keeps until
// the process ends, filled when the indicator library falls back to a plain
// status icon (as it does when the host refuses its registration).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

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
