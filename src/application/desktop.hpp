// The X11 desktop's services in place of the doubles: keyboard-and-mouse
// capture and injection, the clipboard with its pasted-files mount and the
// crossing effects, all on the display named by $DISPLAY. The program uses
// them always; the headless harness with --desktop.
#pragma once

#include <expected>
#include <string>

#include "application/services.hpp"

namespace application {

// Fills the desktop services of `services`. Fails with a text that says why
// (no display named, or it cannot be opened) and leaves `services` as it was.
std::expected<void, std::string> use_desktop_services(Services& services);

}  // namespace application
