#include "platform/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

// An address of no transport: GLib and libdbus refuse it at once.
constexpr const char* kNoBus = "disabled:";

bool set_here = false;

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
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
  set_here = true;
}

bool session_bus_address_set_here() noexcept { return set_here; }

}  // namespace platform
