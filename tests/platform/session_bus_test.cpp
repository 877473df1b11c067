// The session bus where none is configured (no DBUS_SESSION_BUS_ADDRESS, no
// $XDG_RUNTIME_DIR/bus): a bus the X display publishes the way D-Bus's
// autolaunch does (the selection _DBUS_SESSION_BUS_SELECTION_<user>_<machine
// id>, its owner window holding _DBUS_SESSION_BUS_ADDRESS) is the one GLib
// reaches, and the programs started for the user get its address; where the
// display publishes none, has none, or never answers, no bus is named
// ("disabled:"), and dbus-launch never runs.
//
// Each case runs in a child process of its own: the call sets the process's
// environment once for good, and the session connection is the process's.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "dbus_daemon.hpp"
#include "platform/open_url.hpp"
#include "platform/session_bus.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// D-Bus's machine id, read as D-Bus reads it; empty when the machine has none.
std::string machine_id() {
  for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::istringstream text(whole_file(file));
    std::string id;
    if (text >> id && id.size() == 32) return id;
  }
  return {};
}

// The bus's selection for this user and machine.
std::string bus_selection() {
  return "_DBUS_SESSION_BUS_SELECTION_" + std::string(::getpwuid(::geteuid())->pw_name) + "_" + machine_id();
}

// What dbus-launch does on the display for the bus it starts: a window of
// its own holding the address, which owns the bus's selection.
class BusPublisher {
 public:
  BusPublisher() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot reach the display");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    selection_ = atom(bus_selection());
    address_ = atom("_DBUS_SESSION_BUS_ADDRESS");
  }
  ~BusPublisher() { xcb_disconnect(c_); }
  BusPublisher(const BusPublisher&) = delete;
  BusPublisher& operator=(const BusPublisher&) = delete;

  // Publishes `address`, or nothing at all.
  void publish(const std::optional<std::string>& address) {
    if (address) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, address_, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(address->size()), address->data());
    } else {
      xcb_delete_property(c_, window_, address_);
    }
    xcb_set_selection_owner(c_, address ? window_ : static_cast<xcb_window_t>(XCB_WINDOW_NONE), selection_,
                            XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
    const bool owned = owner != nullptr && owner->owner == window_;
    std::free(owner);
    if (owned != address.has_value()) throw std::runtime_error("the bus's selection is not as it should be");
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                    nullptr);
    if (r == nullptr) throw std::runtime_error("cannot intern " + name);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = 0;
  xcb_atom_t address_ = 0;
};

// An X display that takes connections and never answers: its socket in the
// abstract namespace, where X clients on Linux look first, on a display
// number no server holds; connections wait in its backlog.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 700; number < 800; ++number) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (!fs::exists(name) && !fs::exists("/tmp/.X" + std::to_string(number) + "-lock") &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0) {
        display_ = ":" + std::to_string(number);
        return;
      }
      ::close(fd_);
    }
    throw std::runtime_error("no free display number for the silent display");
  }
  ~SilentDisplay() { ::close(fd_); }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

// What the call left in a child process that made it.
struct Outcome {
  std::string address;      // DBUS_SESSION_BUS_ADDRESS after the call
  bool configured = false;  // session_bus_configured()
  bool set_here = false;    // session_bus_address_set_here()
  long long took_ms = 0;
  std::string reached;      // which bus GLib's session connection reached: "published", "none" or an error
  std::string inherited;    // DBUS_SESSION_BUS_ADDRESS of a program started for the user, "none" when unset
};

// Runs the program's start in a child process with DISPLAY `display` (unset
// when empty), no session bus configured and `path` as the search path, and
// says what came of it.
Outcome start_in_child(const std::string& display, const fs::path& folder, const std::string& path,
                       const std::string& published) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(30);  // a wait on the display or a bus that never ends
    if (display.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);  // no bus socket there
    ::setenv("PATH", path.c_str(), 1);

    const auto before = std::chrono::steady_clock::now();
    platform::never_autolaunch_a_session_bus();
    const auto took = std::chrono::steady_clock::now() - before;

    std::ostringstream report;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    report << (address ? address : "(unset)") << '\n'
           << platform::session_bus_configured() << '\n'
           << platform::session_bus_address_set_here() << '\n'
           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << '\n';

    // GLib's session connection, as the keyring, notifications and the tray
    // make it; its unique name is known to the published bus when it reached
    // that bus.
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) {
      report << "none\n";
      g_error_free(error);
    } else {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      GDBusConnection* direct = g_dbus_connection_new_for_address_sync(
          published.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GVariant* has = direct == nullptr ? nullptr
                                        : g_dbus_connection_call_sync(
                                              direct, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", g_dbus_connection_get_unique_name(session)),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      gboolean known = FALSE;
      if (has != nullptr) {
        g_variant_get(has, "(b)", &known);
        g_variant_unref(has);
      }
      report << (known ? "published" : "another bus") << '\n';
      if (direct != nullptr) g_object_unref(direct);
    }

    // The uninstaller, as the program starts it.
    const fs::path inherited = folder / "inherited";
    const fs::path reporter = folder / "uninstall";
    if (!platform::spawn_detached(reporter.string())) std::_Exit(5);
    for (int i = 0; i < 1000 && !fs::exists(inherited); ++i) std::this_thread::sleep_for(10ms);
    report << whole_file(inherited) << '\n';

    const std::string text = report.str();
    if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(6);
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the child ended with status " + std::to_string(status));
  std::istringstream lines(text);
  Outcome o;
  std::string configured, set_here, took;
  std::getline(lines, o.address);
  std::getline(lines, configured);
  std::getline(lines, set_here);
  std::getline(lines, took);
  std::getline(lines, o.reached);
  std::getline(lines, o.inherited);
  o.configured = configured == "1";
  o.set_here = set_here == "1";
  o.took_ms = std::stoll(took);
  return o;
}

TEST(SessionBus, ABusTheDisplayPublishesIsUsedAndNoneIsStarted) {
  if (machine_id().empty()) GTEST_SKIP() << "the machine has no D-Bus machine id";
  char pattern[] = "/tmp/wf-display-bus-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  // GLib and libdbus autolaunch with the dbus-launch first on the search
  // path: this one says it was run.
  fs::create_directories(folder / "bin");
  const fs::path launched = folder / "launched";
  std::ofstream(folder / "bin" / "dbus-launch") << "#!/bin/sh\ntouch '" << launched.string() << "'\nexit 1\n";
  fs::permissions(folder / "bin" / "dbus-launch", fs::perms::owner_all);
  // The uninstaller: writes the session bus address it was given.
  std::ofstream(folder / "uninstall") << "#!/bin/sh\nprintf '%s' \"${DBUS_SESSION_BUS_ADDRESS-none}\" > '"
                                      << (folder / "inherited.part").string() << "' && mv '"
                                      << (folder / "inherited.part").string() << "' '"
                                      << (folder / "inherited").string() << "'\n";
  fs::permissions(folder / "uninstall", fs::perms::owner_all);
  const std::string path = (folder / "bin").string() + ":" + std::getenv("PATH");

  auto bus = test::DbusDaemon::start();
  test::Xvfb xvfb;
  BusPublisher publisher;
  SilentDisplay silent;

  struct Case {
    const char* what;
    std::string display;
    std::optional<std::string> published;
    bool found;
  };
  const Case cases[] = {
      {"the display publishes the bus", xvfb.display(), bus.address, true},
      {"the display publishes nothing", xvfb.display(), std::nullopt, false},
      {"the display publishes no address", xvfb.display(), "unix:path=/tmp/bus\nrest", false},
      {"there is no display", "", std::nullopt, false},
      {"the display never answers", silent.display(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publisher.publish(c.published);
    fs::remove(folder / "inherited");
    const Outcome o = start_in_child(c.display, folder, path, bus.address);
    std::printf("%s: the program's start took %lld ms\n", c.what, o.took_ms);
    EXPECT_LT(o.took_ms, 3000) << "the look on the display is bounded";
    if (c.found) {
      EXPECT_EQ(o.address, bus.address);
      EXPECT_TRUE(o.configured);
      EXPECT_FALSE(o.set_here);
      EXPECT_EQ(o.reached, "published");
      EXPECT_EQ(o.inherited, bus.address) << "the uninstaller reaches the same bus";
    } else {
      EXPECT_EQ(o.address, "disabled:");
      EXPECT_FALSE(o.configured);
      EXPECT_TRUE(o.set_here);
      EXPECT_EQ(o.reached, "none");
      EXPECT_EQ(o.inherited, "none");
    }
    EXPECT_FALSE(fs::exists(launched)) << "dbus-launch was run";
  }
  bus.stop();
  fs::remove_all(folder);
}

}  // namespace
