// The user's session bus, found without starting one.
#pragma once

namespace platform {

// Whether this user's session bus can be found without starting one: an
// address in DBUS_SESSION_BUS_ADDRESS (other than the one that
// never_autolaunch_a_session_bus names when it finds no bus), or the socket
// $XDG_RUNTIME_DIR/bus.
bool session_bus_configured();

// When no session bus is configured, GLib and libdbus "autolaunch" one for
// the X display: they run dbus-launch, which hands back the bus the display
// publishes (the selection _DBUS_SESSION_BUS_SELECTION_<user>_<machine id>,
// whose owner window holds the address in _DBUS_SESSION_BUS_ADDRESS) or,
// failing that, starts a bus daemon that outlives the process, from whichever
// thread asks first, which meanwhile holds up GLib's D-Bus work for every
// other connection.
//
// This call looks on $DISPLAY for a published bus itself, giving up after
// about 1.5 s (a display that never answers holds nothing up longer), and
// names it in DBUS_SESSION_BUS_ADDRESS. When the display publishes none, the
// address it sets names no bus ("disabled:"): from then on, asking for the
// session bus fails at once, in this process and in its own helper processes
// (the web engine's). Either way no bus is started and dbus-launch never
// runs. Call before any thread starts; nothing changes when a session bus is
// configured.
void never_autolaunch_a_session_bus();

// Whether never_autolaunch_a_session_bus set the address that names no bus,
// which the programs this one starts for the user (a browser, the
// uninstaller) must not inherit. A bus found on the display is theirs as
// well: they get its address.
bool session_bus_address_set_here() noexcept;

}  // namespace platform
