#!/usr/bin/python3
"""Stops that no message bus can hold: the harness and the program on a host
of their own, with a session bus or a system bus that takes connections and
never speaks (a hung bus daemon).

Each row starts the harness (with and without --desktop) or the program on
the host's Xvfb, asks it to stop at start (while it still reaches for the
bus) or later (once it is up, or its window shows): the harness on
{"quit":true} and on SIGTERM, the program on SIGTERM. Each stop is judged as
stop_judge.py says: it ends in order or by the bound, decided within the
bound, the process gone within the system's margin after that, and the store
closed in order.

Usage: bus_stops.py <path of wickerfrond> <path of wickerfrond-headless>
Needs root (it creates and removes its own namespace).
"""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_host import DesktopHost, home_env, top_windows, wait_for  # noqa: E402
from stop_judge import (Lines, Request, harness_end, hears_sigterm, log_text, program_end,  # noqa: E402
                        store_closed)


class SilentBus:
    """A Unix socket that takes every connection and never answers."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.taken = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.taken.append(conn)

    @property
    def address(self):
        return f"unix:path={self.path}"

    def close(self):
        self.sock.close()
        for conn in self.taken:
            conn.close()
        os.unlink(self.path)


def bus_env(root, silent, which):
    """The bus variables of a row: the silent bus as `which`, the other bus
    absent (a socket path where nothing listens, or no session bus at all)."""
    env = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={root}/no-system-bus"}
    if which == "session":
        env["DBUS_SESSION_BUS_ADDRESS"] = silent.address
    else:
        env["DBUS_SYSTEM_BUS_ADDRESS"] = silent.address
    return env


def fresh_home(root, name):
    home = f"{root}/{name}"
    os.makedirs(f"{home}/run", mode=0o700)
    return home


def harness_row(host, harness, silent, which, desktop, ask, when):
    name = f"harness {which} {'--desktop ' if desktop else ''}{ask} {when}"
    home = fresh_home(host.root, name.replace(" ", "-").replace("--", ""))
    env = host.x.env(home_env(home, "StopHost"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update(bus_env(host.root, silent, which))
    args = ["ip", "netns", "exec", host.ns, harness] + (["--desktop"] if desktop else [])
    err = f"{home}/stderr"
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(err, "w"),
                            text=True)
    lines = Lines(proc.stdout)
    wait_for(f"{name}: the first state", lambda: lines)
    wait_for(f"{name}: its signal handler", lambda: hears_sigterm(proc.pid))
    if when == "later":
        wait_for(f"{name}: ready", lambda: lines.any('"phase":"ready"'), timeout=60)
    else:
        time.sleep(1)
        if which == "session":
            assert not lines.any('"phase":"ready"'), f"{name}: ready before the keyring answered"
    asked = Request()
    if ask == "quit":
        proc.stdin.write('{"quit":true}\n')
        proc.stdin.flush()
    else:
        asked.sigterm(proc)
    how = harness_end(proc, name, lines, err, asked)
    assert store_closed(home), f"{name}: the store was not closed"
    print(f"{name}: {how}")


def program_row(host, program, silent, which, when):
    name = f"program {which} SIGTERM {when}"
    home = fresh_home(host.root, name.replace(" ", "-"))
    env = host.x.env(home_env(home, "StopHost"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update(bus_env(host.root, silent, which))
    err = f"{home}/stderr"
    proc = subprocess.Popen(["ip", "netns", "exec", host.ns, program], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(err, "w"))
    # A SIGTERM before the program's own handler ends it by the default
    # action, which proves nothing here.
    wait_for(f"{name}: its signal handler", lambda: hears_sigterm(proc.pid))
    if when == "later":
        # Up as far as it gets: the window initialised, or shown for 3 s, or
        # 15 s after the start (a toolkit held at its start shows nothing).
        started = time.monotonic()
        shown = None
        reached = "started 15 s ago"
        while time.monotonic() - started < 15:
            if "Wickerfrond window initialized" in log_text(home):
                reached = "initialized"
                break
            if shown is None and "main" in top_windows():
                shown = time.monotonic()
            if shown is not None and time.monotonic() - shown > 3:
                reached = "shown"
                break
            time.sleep(0.2)
    else:
        reached = "starting"
    asked = Request()
    asked.sigterm(proc)
    how = program_end(proc, name, home, err, asked)
    assert store_closed(home), f"{name}: the store was not closed"
    print(f"{name}: {how} (reached: {reached})")


def main(program, harness):
    with DesktopHost("wf-bus-stops-") as host:
        os.environ["DISPLAY"] = host.x.display  # for the window look-ups
        silent = SilentBus(f"{host.root}/silent-bus")
        try:
            for which in ("session", "system"):
                for desktop in (False, True):
                    if which == "system" and not desktop:
                        continue  # without --desktop the harness does not use the system bus
                    for ask in ("quit", "SIGTERM"):
                        for when in ("start", "later"):
                            harness_row(host, harness, silent, which, desktop, ask, when)
            for which in ("system", "session"):
                for when in ("start", "later"):
                    program_row(host, program, silent, which, when)
        finally:
            silent.close()
    print("every stop ended in time")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: bus_stops.py <wickerfrond> <wickerfrond-headless>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
