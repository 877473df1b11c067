#!/usr/bin/python3
"""The whole program on a host of its own: a network namespace with its own
Xvfb and session bus. One copy per user (a second copy exits 0 and shows
the first copy's main window, also while idle connections crowd the
instance socket, which holds at most eight of them), the tray menu over D-Bus,
the Exit item and SIGTERM ending the program in order and removing the
instance socket, and a taken control port shown in the tray's title. Under
umask 022 the data folder and everything in it stay the user's alone (folders
0700, files 0600), an older wider folder is narrowed, and the window's class
is the launcher's StartupWMClass.

Start-up failures end with their exit codes before anything runs.

Usage: shell_program.py <path of wickerfrond>
Needs root (it creates and removes its own namespace).

The checks on the session bus run inside `dbus-run-session` (this script
re-runs itself there with --inner); a StatusNotifierWatcher of our own takes
the tray's registration.
"""

import faulthandler
import hashlib
import json
import os
import stat
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_host import DesktopHost, home_env, said_how_it_ended, top_windows, viewable, wait_for  # noqa: E402

SOURCE_DIR = os.environ.get("WF_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
DASH = "\u2014"
WAIT = 60.0


# ---------------------------------------------------------------- inner side

def inner(program, home):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    watcher_xml = """
    <node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    </interface></node>"""
    items = []

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [f"{s}{p}" for s, p in items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(watcher_xml)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    def call(dest, path, iface, method, args, reply):
        return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def prop(dest, path, iface, name):
        return call(dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)),
                    "(v)")[0]

    env = dict(os.environ)
    env.update(home_env(home, "ShellHost"))
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    data_dir = f"{home}/data/com.gromwellcap.sorn"
    log_dir = f"{data_dir}/logs"
    # The instance socket of this user's data folder.
    socket_path = f"{home}/run/sorn-" + hashlib.sha256(f"{home}/data".encode()).hexdigest()[:32] + ".sock"

    def wide_entries():
        """Entries under the data folder that others may reach: (path, mode)."""
        found = []
        for directory, dirs, names in os.walk(data_dir):
            for name in [""] + dirs + names:
                path = os.path.join(directory, name) if name else directory
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    continue
                want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
                if stat.S_IMODE(st.st_mode) != want:
                    found.append((os.path.relpath(path, data_dir), oct(stat.S_IMODE(st.st_mode))))
        return found

    def instance_connections(proc):
        # The program's descriptors on the instance socket: the listener and
        # the connections it took (an accepted socket carries the listener's
        # path in /proc/net/unix), not whatever else it opens meanwhile.
        with open("/proc/net/unix", encoding="utf-8") as f:
            inodes = {fields[6] for fields in (line.split() for line in f.readlines()[1:])
                      if len(fields) >= 8 and fields[7] == socket_path}
        fds = f"/proc/{proc.pid}/fd"
        links = []
        for name in os.listdir(fds):
            try:
                links.append(os.readlink(f"{fds}/{name}"))
            except FileNotFoundError:
                pass
        return sum(1 for link in links if link.startswith("socket:[") and link[8:-1] in inodes)

    def log_text():
        if not os.path.isdir(log_dir):
            return ""
        return "".join(open(os.path.join(log_dir, n), encoding="utf-8").read() for n in sorted(os.listdir(log_dir)))

    def start():
        err = open(f"{home}/stderr-{time.monotonic_ns()}.log", "w")
        return subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=err)

    def tray():
        sender, path = wait_for("the tray's registration", lambda: items[-1] if items else None)
        menu_path = prop(sender, path, "org.kde.StatusNotifierItem", "Menu")
        return sender, path, menu_path

    def layout(sender, menu_path):
        _, (root_id, root_props, children) = call(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in children:
            cid, props, _ = child
            entries.append((cid, props.get("label"), props.get("enabled", True), props.get("type", "standard")))
        return entries

    def title(sender, path):
        return prop(sender, path, "org.kde.StatusNotifierItem", "Title")

    # 0. Start-up failures: no data folder, no display, a log folder that
    #    cannot be made.
    def run_once(extra, drop=()):
        e = dict(env, **extra)
        for name in drop:
            e.pop(name, None)
        return subprocess.run([program], env=e, capture_output=True, text=True, timeout=60)

    r = run_once({}, drop=("HOME", "XDG_DATA_HOME"))
    assert (r.returncode, r.stderr) == (1, "Sorn could not start: environment variable not found\n"), r
    r = run_once({}, drop=("DISPLAY",))
    assert r.returncode == 1 and r.stderr.startswith("Sorn could not start: no graphical display"), r
    blocked = f"{home}/blocked"
    os.makedirs(f"{blocked}/com.gromwellcap.sorn", exist_ok=True)
    open(f"{blocked}/com.gromwellcap.sorn/logs", "w").close()
    r = run_once({"XDG_DATA_HOME": blocked})
    assert r.returncode == 101 and r.stderr.startswith(f"Failed to setup app: {blocked}/com.gromwellcap.sorn/logs: "), r
    # Links in the data folder: a logs folder that leads elsewhere, and a
    # link at the day's file (today's and tomorrow's, for a start at
    # midnight). Refused the same way; nothing where they lead changes.
    outside = f"{home}/outside"
    os.makedirs(outside, exist_ok=True)
    now = time.time()
    days = [time.strftime("sorn.%Y-%m-%d.log", time.gmtime(now + ahead)) for ahead in (0, 86400)]
    for d in range(1, 10):
        with open(f"{outside}/sorn.2020-01-0{d}.log", "w") as f:
            f.write("the user's own\n")
    os.chmod(f"{outside}/sorn.2020-01-09.log", 0o644)
    linked = f"{home}/linked"
    for case in ("logs", "day"):
        shutil.rmtree(linked, ignore_errors=True)
        os.makedirs(f"{linked}/com.gromwellcap.sorn/logs" if case == "day" else f"{linked}/com.gromwellcap.sorn")
        if case == "logs":
            os.symlink(outside, f"{linked}/com.gromwellcap.sorn/logs")
        else:
            for day in days:
                os.symlink(f"{outside}/sorn.2020-01-09.log", f"{linked}/com.gromwellcap.sorn/logs/{day}")
        before = {n: (open(f"{outside}/{n}").read(), os.stat(f"{outside}/{n}").st_mode) for n in os.listdir(outside)}
        r = run_once({"XDG_DATA_HOME": linked})
        assert r.returncode == 101 and r.stderr.startswith(
            f"Failed to setup app: {linked}/com.gromwellcap.sorn/logs: "), (case, r)
        after = {n: (open(f"{outside}/{n}").read(), os.stat(f"{outside}/{n}").st_mode) for n in os.listdir(outside)}
        assert after == before, (case, before, after)

    # 1. Start under the usual umask, over a data folder an earlier version
    #    left readable by others: the window is initialised, the tray is
    #    registered with its menu.
    os.umask(0o022)
    os.makedirs(f"{data_dir}/logs", mode=0o755, exist_ok=True)
    os.chmod(data_dir, 0o755)
    os.chmod(f"{data_dir}/logs", 0o755)
    with open(f"{data_dir}/logs/sorn.2020-01-01.log", "w") as f:
        f.write("an older line\n")
    os.chmod(f"{data_dir}/logs/sorn.2020-01-01.log", 0o644)
    first = start()
    wait_for("the initialized line", lambda: "Wickerfrond window initialized" in log_text())
    sender, path, menu_path = tray()

    def settled():
        # The title and the menu as one state: while the controller starts the
        # tray reads "sharing unavailable", and it may move on between reads.
        tooltip = title(sender, path)
        entries = layout(sender, menu_path)
        if tooltip == f"Wickerfrond {DASH} starting" or title(sender, path) != tooltip:
            return None
        return tooltip, entries

    tooltip, entries = wait_for("a title past starting", settled)
    labels = [e[1] for e in entries]
    assert labels[0] == "Open Wickerfrond", labels
    assert labels[2:4] == ["Settings", "Help"], labels
    assert entries[4][3] == "separator", entries
    assert labels[5] == "Exit Wickerfrond", labels
    sharing_label, sharing_enabled = entries[1][1], entries[1][2]
    if tooltip == f"Wickerfrond {DASH} sharing unavailable":
        assert (sharing_label, sharing_enabled) == (f"Sharing is paused {DASH} resume", False), entries
    else:
        assert tooltip in (f"Wickerfrond {DASH} sharing paused", f"Wickerfrond {DASH} clipboard sharing on"), tooltip
        assert sharing_enabled, entries
    print(f"tray: {tooltip!r}, items {labels}")

    # The window's class is the launcher's StartupWMClass, and the name the
    # desktop shows is the program's name.
    wins = wait_for("the main window", lambda: top_windows() if "main" in top_windows() else None)
    launcher = open(os.path.join(SOURCE_DIR, "data", "com.gromwellcap.sorn.desktop.in"), encoding="utf-8").read()
    wm_class = [line.split("=", 1)[1] for line in launcher.splitlines() if line.startswith("StartupWMClass=")][0]
    got = subprocess.run(["xprop", "-id", wins["main"], "WM_CLASS"], capture_output=True, text=True).stdout
    assert got.strip() == f'WM_CLASS(STRING) = "{wm_class}", "{wm_class}"' and wm_class == "Wickerfrond", got

    # 2. Idle connections to the instance socket: at most eight are held, and
    #    a second copy still gets through; it exits 0 and brings the first
    #    copy's main window back.
    base = instance_connections(first)
    idle = []
    for _ in range(64):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(socket_path)
        except (BlockingIOError, ConnectionRefusedError):
            c.close()
            continue
        idle.append(c)
    time.sleep(0.5)
    held = instance_connections(first) - base
    assert held <= 8, f"{len(idle)} idle connections, {held} held"
    subprocess.run(["xdotool", "windowunmap", "--sync", wins["main"]], check=True)
    assert not viewable(wins["main"])
    second = subprocess.run([program], env=env, capture_output=True, text=True, timeout=30)
    assert second.returncode == 0, (second.returncode, second.stderr)
    wait_for("main viewable again", lambda: viewable(wins["main"]))
    notice = top_windows().get("paste-notice")
    assert notice is None or not viewable(notice), "only main is presented"
    assert first.poll() is None
    # Each idle connection is closed after a second (those in the backlog once
    # they are taken).
    for c in idle:
        c.settimeout(10)
        assert c.recv(1) == b""
    for c in idle:
        c.close()
    print(f"instance socket: {len(idle)} idle connections, {held} held at most")

    # 3. Exit from the tray: the orderly stop, exit code 0.
    exit_id = entries[5][0]
    call(sender, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (exit_id, "clicked", GLib.Variant("s", ""), 0)), None)
    assert first.wait(WAIT) == 0
    assert "Wickerfrond stopped cleanly" in log_text()
    assert not os.path.exists(socket_path), "the instance socket goes at a clean exit"
    assert os.path.isfile(f"{data_dir}/sorn.sqlite3")
    assert wide_entries() == [], wide_entries()
    strays = [p for p in (f"{home}/data/Wickerfrond", f"{home}/.cache/Wickerfrond", f"{home}/.local/share/Wickerfrond",
                          f"{home}/.cache/com.gromwellcap.sorn") if os.path.exists(p)]
    assert strays == [], f"the web engine wrote outside the data folder: {strays}"
    print(f"data folder private: {sum(len(d) + len(f) for _, d, f in os.walk(data_dir))} entries")

    # 4. SIGTERM: the same orderly stop.
    items.clear()
    before = log_text().count("Wickerfrond stopped cleanly")
    again = start()
    wait_for("the second start", lambda: log_text().count("Wickerfrond window initialized") >= 2)
    again.send_signal(signal.SIGTERM)
    assert again.wait(WAIT) == 0
    assert log_text().count("Wickerfrond stopped cleanly") == before + 1
    assert not os.path.exists(socket_path)
    assert wide_entries() == [], wide_entries()

    # 5. The control port taken beforehand: the tray says sharing is unavailable.
    items.clear()
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", 38421))
    blocker.listen(1)
    third = start()
    sender, path, menu_path = tray()
    wait_for("the unavailable title", lambda: title(sender, path) == f"Wickerfrond {DASH} sharing unavailable")
    assert layout(sender, menu_path)[1][2] is False
    third.send_signal(signal.SIGTERM)
    assert third.wait(WAIT) == 0
    blocker.close()
    loop.quit()
    print("inner checks passed")
    return 0


# ---------------------------------------------------------------- outer side

# A session bus that starts no services on demand, so no keyring or
# accessibility daemon joins the test.
SESSION_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def outer(program):
    with DesktopHost("wf-shell-e2e-") as host:
        root = host.root
        config = os.path.join(root, "session.conf")
        with open(config, "w") as f:
            f.write(SESSION_CONFIG)
        result = subprocess.run(
            ["ip", "netns", "exec", host.ns, "dbus-run-session", f"--config-file={config}", "--",
             "/usr/bin/python3", os.path.abspath(__file__), "--inner", os.path.abspath(program), root],
            env=host.x.env({"NO_AT_BRIDGE": "1"}), timeout=600)
        if result.returncode != 0:
            for name in sorted(os.listdir(root)):
                if name.startswith("stderr-"):
                    print(f"--- {name}\n" + open(os.path.join(root, name)).read(), file=sys.stderr)
        return said_how_it_ended("the inner side", result.returncode)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--inner":
        faulthandler.enable()  # a crash shows every thread's stack
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 2:
        print("usage: shell_program.py <wickerfrond>", file=sys.stderr)
        sys.exit(2)
    sys.exit(outer(sys.argv[1]))
