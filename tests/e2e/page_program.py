#!/usr/bin/python3
"""The page inside the real program: the program runs on a host of its own
(a network namespace with its own Xvfb and session bus), a headless
controller on a second host. Over the accessibility bus, as assistive
technology sees it, the page shows its `Sharing` landmark and this PC's
name; the second host, found by discovery, appears in the page's device list
(a change in the controller reaching the page); and the page's own sharing
button goes through the program to the controller and back. Then the main
window is closed to the tray and the second host asks to pair: the program
sends one desktop notification to a stand-in notification service on the
session bus, and invoking its default action brings the main window back.

Usage: page_program.py <path of wickerfrond> <path of wickerfrond-headless>
Needs root (it creates and removes its own namespaces). The accessibility
checks run inside `dbus-run-session` (this script re-runs itself there with
--inner).
"""

import faulthandler
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop_host  # noqa: E402
from desktop_host import DesktopHost, home_env, said_how_it_ended, stop, top_windows, viewable  # noqa: E402

WAIT = 90.0
PEER_NAME = "PagePeer"
HOST_NAME = "PageHost"
# How long a call on the accessibility bus waits for the program's answer.
# The library's own limit is 0.8 s once a program has been on the bus for
# 15 s. A call past it fails, though the program may still answer it and do
# what it asked (seen on a machine with every core busy: a press of the
# page's disclosure button). The checks keep their own deadlines.
CALL_TIMEOUT_MS = 30000


def accessibility():
    """The accessibility library, its calls given CALL_TIMEOUT_MS."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    return Atspi


def handle_accessibility_events():
    """Handles what the accessibility library has queued. It attaches its bus
    connection to the default main context, and its objects are read on this
    thread: so this thread alone runs that context (a context run on another
    thread would change the objects while a walk reads them)."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    for _ in range(10000):
        if not context.iteration(False):
            break


def wait_for(what, check, timeout=WAIT):
    """desktop_host.wait_for with the accessibility library's events handled
    before each look. The page's checks walk the whole accessibility tree:
    they ask four times a second."""
    def look():
        handle_accessibility_events()
        return check()
    return desktop_host.wait_for(what, look, timeout=timeout, step=0.25)


# ---------------------------------------------------------------- inner side

def accessible_tree(node, depth=0, limit=40):
    """(role, name, node) for `node` and everything below it."""
    out = []
    try:
        out.append((node.get_role_name(), node.get_name() or "", node))
        if depth < limit:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    out.extend(accessible_tree(child, depth + 1, limit))
    except Exception:  # a node that went away while we walked
        pass
    return out


def sharing_page():
    """(role, name, node) for everything in the program's page (the web
    document with the `Sharing` landmark) on the accessibility bus, or None
    while there is no such page."""
    from gi.repository import Atspi
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        nodes = accessible_tree(app)
        documents = [node for role, _, node in nodes if role == "document web"]
        if documents:
            nodes = accessible_tree(documents[0])
            if any(role == "landmark" and name == "Sharing" for role, name, _ in nodes):
                return nodes
    return None


NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""


class NotificationService:
    """A stand-in for the desktop's notification service on the session bus:
    records every Notify and CloseNotification, and invokes actions. Its bus
    calls are handled on a main context of its own, run by a thread of its
    own: the default context is the accessibility library's, run by the
    thread that reads its objects."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.GLib = GLib
        self.notes, self.closed = [], []
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        ready, failed = threading.Event(), []

        def serve():
            # Registered while its context is this thread's default: the
            # calls are dispatched there.
            self.context.push_thread_default()
            try:
                self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
                node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
                self.bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], self._call, None,
                                         None)
                Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.Notifications",
                                               Gio.BusNameOwnerFlags.NONE, None, None)
            except Exception as e:  # noqa: BLE001 - handed to the test's thread
                failed.append(e)
                return
            finally:
                ready.set()
            self.loop.run()

        threading.Thread(target=serve, daemon=True).start()
        assert ready.wait(30), "the notification stand-in did not start"
        if failed:
            raise failed[0]

    def _call(self, conn, sender, path, iface, method, params, invocation):
        GLib = self.GLib
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            self.notes.append({"sender": sender, "icon": icon, "summary": summary, "body": body, "actions": actions})
            invocation.return_value(GLib.Variant("(u)", (len(self.notes),)))
        elif method == "CloseNotification":
            self.closed.append(params.unpack()[0])
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "wf-test", "1", "1.2")))

    def invoke_default(self, number):
        self.bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "ActionInvoked", self.GLib.Variant("(us)", (number, "default")))


def close_window(wid):
    """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
    from Xlib import X, display, protocol
    d = display.Display()
    w = d.create_resource_object("window", int(wid, 0))
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
    # A round trip before closing: the server drops the requests it has not
    # read yet from a client whose connection it finds closed, so a close
    # right after the send loses the message when the server is busy.
    d.sync()
    d.close()


def inner(program, home):
    # The walks below race the page's own changes: a node can go away between
    # two calls. libdbus aborts this process when the accessibility library
    # asks it for a call it refuses (seen once mid-walk: an invalid object
    # path) unless told to warn; the walk passes over a node whose call fails.
    os.environ["DBUS_FATAL_WARNINGS"] = "0"
    Atspi = accessibility()
    notifications = NotificationService()

    env = dict(os.environ)
    env.update(home_env(home, HOST_NAME), LANG="C.UTF-8", GTK_A11Y="atspi")
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "NO_AT_BRIDGE", "COMPUTERNAME", "DBUS_FATAL_WARNINGS"):
        env.pop(name, None)
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    # A keyring of this session's own, unlocked, for the program's identity.
    keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="wf-test-only",
                             env=env, capture_output=True, text=True, timeout=30, check=True)
    for line in keyring.stdout.splitlines():
        name, _, value = line.partition("=")
        if name and value:
            env[name] = value
    log_path = f"{home}/program.log"
    with open(log_path, "w") as log:
        proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)

    page = sharing_page
    def find(nodes, role, predicate):
        return [node for r, name, node in nodes if r == role and predicate(name)]

    def texts():
        return [text_of(node) for _, _, node in page() or []]

    def stopped_notice():
        # Start-up that stopped is published as the error phase with its text
        # as the notice; the page shows it in its status line.
        return [text_of(node) for role, _, node in page() or [] if role == "status bar" and text_of(node)]

    try:
        wait_for("the page's Sharing landmark", page)
        outcome = wait_for("the program's state on the page",
                           lambda: ("ready" if "Looking for nearby PCs" in " ".join(texts()) else
                                    "stopped" if stopped_notice() else None))
        assert outcome == "ready", f"the program stopped at start-up: {stopped_notice()}"
        wait_for("this PC's name on the page", lambda: HOST_NAME in texts())
        wait_for(f"{PEER_NAME} in the page's device list",
                 lambda: find(page() or [], "push button", lambda n: PEER_NAME in n))
        labels = {"Pause": "Resume", "Resume": "Pause"}

        def sharing_button(enabled_only=True):
            buttons = find(page() or [], "push button", lambda n: n in labels)
            usable = [b for b in buttons
                      if not enabled_only or b.get_state_set().contains(Atspi.StateType.ENABLED)]
            return usable[0] if len(buttons) == 1 and usable else None

        button = wait_for("the sharing button to be usable", sharing_button)
        before = button.get_name()
        Atspi.Action.do_action(button, 0)
        wait_for(f"the sharing button to read {labels[before]}",
                 lambda: find(page() or [], "push button", lambda n: n == labels[before]))
        print(f"page: {PEER_NAME} listed; the sharing button went {before} -> {labels[before]} "
              "through the program")

        # Closed to the tray, then the other PC asks to pair: one notification.
        main = wait_for("the main window", lambda: top_windows().get("main"))
        close_window(main)
        wait_for("the main window hidden", lambda: not viewable(main))
        assert proc.poll() is None, "closing the window keeps the program running"
        with open(f"{home}/pair-request", "w") as f:
            f.write("go")
        wait_for("the pairing notification", lambda: notifications.notes, timeout=WAIT)
        note = notifications.notes[0]
        assert note["summary"] == "Compare the pairing code", note
        assert PEER_NAME in note["body"] and "Pairing code " in note["body"], note
        assert note["actions"][:2] == ["default", "Open Wickerfrond"], note
        assert note["icon"] == "com.gromwellcap.sorn", f"the launcher's icon: {note}"
        assert not viewable(main), "the window stays where the user put it until the notification is used"
        time.sleep(3)
        assert len(notifications.notes) == 1, f"one notification per pairing: {notifications.notes}"
        notifications.invoke_default(1)
        wait_for("the main window presented by the notification", lambda: viewable(main))
        print("pairing while closed to the tray: one notification; its default action presented the window")
    except BaseException:
        print("---- the page as assistive technology sees it", file=sys.stderr)
        for role, name, node in (page() or [])[:150]:
            print(f"{role}: {name!r} {text_of(node)[:80]!r}", file=sys.stderr)
        print("---- program output and logs", file=sys.stderr)
        logs = f"{home}/data/com.gromwellcap.sorn/logs"
        kept = sorted(os.path.join(logs, n) for n in os.listdir(logs)) if os.path.isdir(logs) else []
        for path in [log_path] + kept:
            with open(path, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
        raise
    finally:
        stop(proc)
    assert proc.returncode == 0, f"the program ended with {proc.returncode}"


def text_of(node):
    from gi.repository import Atspi
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
    except Exception:
        return ""


# ---------------------------------------------------------------- outer side

def pair_on_request(peer, request):
    """When the inner side asks for it, the peer asks the program to pair."""
    while not os.path.exists(request):
        time.sleep(0.2)
    peer.wait(f"{HOST_NAME} found", lambda p: any(d["name"] == HOST_NAME for d in p.state().get("devices", [])),
              timeout=WAIT)
    target = next(d for d in peer.state()["devices"] if d["name"] == HOST_NAME)
    print(f"peer: {peer.act({'type': 'connect', 'id': target['id']})}", flush=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        faulthandler.enable()  # a crash shows every thread's stack
        inner(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, headless = (os.path.abspath(p) for p in sys.argv[1:3])

    import two_hosts

    with DesktopHost("wf-page-e2e-", count=2) as host:
        root = host.root
        os.makedirs(f"{root}/program/run", mode=0o700)
        peer = two_hosts.Program(host.hosts.names[1], f"{root}/peer", PEER_NAME, harness=headless)
        try:
            threading.Thread(target=pair_on_request, args=(peer, f"{root}/program/pair-request"),
                             daemon=True).start()
            result = subprocess.run(
                ["ip", "netns", "exec", host.ns, "dbus-run-session", "--", "/usr/bin/python3",
                 os.path.abspath(__file__), "--inner", program, f"{root}/program"],
                env=host.x.env({"HOME": f"{root}/program", "XDG_RUNTIME_DIR": f"{root}/program/run"}),
                timeout=WAIT * 4)
            return said_how_it_ended("the inner side", result.returncode)
        finally:
            peer.kill()


if __name__ == "__main__":
    sys.exit(main())
