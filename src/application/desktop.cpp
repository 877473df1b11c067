#include "application/desktop.hpp"

#include <cstdlib>

namespace application {

std::expected<void, std::string> use_desktop_services(Services& services) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(std::string("no X display is named ($DISPLAY is not set)"));
  (void)services;
  // Each desktop service takes its place here as its X11 backend lands.
  return {};
}

}  // namespace application
