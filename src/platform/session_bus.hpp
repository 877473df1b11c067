// The user's session bus, found without starting one.
#pragma once

namespace platform {

// Whether this user's session bus can be found without starting one: an
// address in DBUS_SESSION_BUS_ADDRESS (other than the one that
// never_autolaunch_a_session_bus names), or the socket $XDG_RUNTIME_DIR/bus.
bool session_bus_configured();

// When no session bus can be found, GLib and libdbus start one of their own
// for the X display ("autolaunch"): a bus daemon that outlives the process,
// started from whichever thread asks first, which meanwhile holds up GLib's
// D-Bus work for every other connection. From this call on, asking for the
// session bus fails at once instead, in this process and in its own helper
// processes (the web engine's): DBUS_SESSION_BUS_ADDRESS names no bus. The
// programs started for the user (session_bus_address_set_here) are not given
// that address. Call before any thread starts; nothing changes when a
// session bus can be found.
void never_autolaunch_a_session_bus();

// Whether never_autolaunch_a_session_bus set DBUS_SESSION_BUS_ADDRESS, which
// the programs this one starts for the user (a browser, the uninstaller)
// must not inherit.
bool session_bus_address_set_here() noexcept;

}  // namespace platform
