// The X11 desktop's services in place of the doubles: keyboard-and-mouse
// capture and injection, the clipboard with its pasted-files mount and the
// crossing effects, all on the display named by $DISPLAY. The program uses
// them always; the headless harness with --desktop.
#pragma once

#include "application/services.hpp"
#include "runtime/error.hpp"

namespace application {

// Fills the desktop services of `services`. Fails when no display is named or
// it cannot be used (the display and the reason go to the log), and leaves
// `services` as it was.
VoidResult use_desktop_services(Services& services);

}  // namespace application
