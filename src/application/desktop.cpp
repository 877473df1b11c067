#include "application/desktop.hpp"

#include <cstdlib>

#include "crossing_fx/engine.hpp"

namespace application {

std::expected<void, std::string> use_desktop_services(Services& services) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(std::string("no X display is named ($DISPLAY is not set)"));
  // Each desktop service takes its place here as its X11 backend lands.
  services.start_crossing_fx = [] {
    return crossing_fx::CrossingFx(crossing_fx::start_crossing_fx(platform::open_effects_desktop));
  };
  return {};
}

}  // namespace application
