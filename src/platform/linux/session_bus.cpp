#include "platform/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_toolkit.hpp"

namespace platform {

namespace {

// An address of no transport: GLib and libdbus refuse it at once.
constexpr const char* kNoBus = "disabled:";

// The names of D-Bus's autolaunch on X: the bus started for a display owns
// the selection `<prefix><user name>_<machine id>`, and its owner window
// holds the address.
constexpr const char* kSelectionPrefix = "_DBUS_SESSION_BUS_SELECTION_";
constexpr const char* kAddressProperty = "_DBUS_SESSION_BUS_ADDRESS";

// The longest address taken from the display: what libdbus itself reads
// (1024 four-byte units).
constexpr std::size_t kLongestAddress = 4096;

// How long the look on the display may take, the connection included.
constexpr std::chrono::milliseconds kDisplayBound{1500};

bool set_here = false;

// The machine id D-Bus names the bus's selection with: the first of its two
// files that holds one (32 hexadecimal digits).
std::optional<std::string> machine_id() {
  for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
      return text;
  }
  return std::nullopt;
}

// The name of the effective user in the password database.
std::optional<std::string> user_name() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_name == nullptr || entry.pw_name[0] == '\0')
    return std::nullopt;
  return std::string(entry.pw_name);
}

// An address worth handing to GLib and libdbus: printable, one line, of
// bounded length, with a transport, and not the one that names no bus.
bool usable_address(const std::string& address) {
  return !address.empty() && address.size() <= kLongestAddress && address != kNoBus &&
         address.find(':') != std::string::npos &&
         std::all_of(address.begin(), address.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The address the bus owning `selection` on $DISPLAY publishes, or nothing.
// Blocks on the display as long as it takes: run where the wait is bounded.
// Atoms are only looked up, never made, so nothing is left on the display.
std::string read_published_address(const std::string& selection) {
  auto display = x11::open_display();
  if (!display) return {};
  xcb_connection_t* c = display->get();
  const auto selection_cookie =
      xcb_intern_atom(c, 1, static_cast<std::uint16_t>(selection.size()), selection.data());
  const auto address_cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(kAddressProperty)),
                                              kAddressProperty);
  const auto selection_atom = x11::reply(c, xcb_intern_atom_reply, selection_cookie);
  const auto address_atom = x11::reply(c, xcb_intern_atom_reply, address_cookie);
  if (!selection_atom || !address_atom || selection_atom->atom == XCB_ATOM_NONE ||
      address_atom->atom == XCB_ATOM_NONE)
    return {};
  const auto owner =
      x11::reply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection_atom->atom));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return {};
  const auto property = x11::reply(c, xcb_get_property_reply,
                                   xcb_get_property(c, 0, owner->owner, address_atom->atom, XCB_ATOM_STRING, 0,
                                                    kLongestAddress / 4));
  if (!property || property->type != XCB_ATOM_STRING || property->format != 8 || property->bytes_after != 0)
    return {};
  const auto* value = static_cast<const char*>(xcb_get_property_value(property.get()));
  const std::string address(value, static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
  return address.substr(0, address.find('\0'));  // as libdbus reads it
}

// The session bus the X display in $DISPLAY publishes, looked up in a child
// process that is killed once kDisplayBound has passed: xcb's connection
// set-up and a host name's look-up cannot be bounded otherwise, and a
// display that takes the connection and never answers would hold start-up
// up for good. Before any thread starts, so the child may do anything.
std::optional<std::string> address_published_on_display() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return std::nullopt;
  const auto user = user_name();
  const auto machine = machine_id();
  if (!user || !machine) return std::nullopt;
  const std::string selection = kSelectionPrefix + *user + "_" + *machine;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string address = read_published_address(selection);
    for (std::size_t sent = 0; sent < address.size();) {
      const ssize_t n = ::write(pipe_fds[1], address.data() + sent, address.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  ::close(pipe_fds[1]);
  std::string address;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + kDisplayBound;
  while (address.size() <= kLongestAddress) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char chunk[1024];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    address.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !usable_address(address))
    return std::nullopt;
  return address;
}

}  // namespace

bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
    return std::strcmp(address, kNoBus) != 0;
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] != '/') return false;
  struct stat st{};
  const std::string bus = std::string(runtime_dir) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void never_autolaunch_a_session_bus() {
  if (set_here || session_bus_configured()) return;
  if (const auto published = address_published_on_display()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", published->c_str(), 1);
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
  set_here = true;
}

bool session_bus_address_set_here() noexcept { return set_here; }

}  // namespace platform
