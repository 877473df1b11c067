#!/usr/bin/python3
"""Stops at the edges: asked the moment a process can hear them, asked while
its output is not read, and asked of a start that fails. No bus is at fault
here: there is no session bus, and no system bus.

1. At once: the program on the host's Xvfb and the harness, each started
   RUNS times and sent SIGTERM from the moment its handler is in to a second
   later (spread over the runs), so the stop lands before, during and after
   start-up. Each stop is judged as stop_judge.py says: in order (and saying
   so: exit code 0 never comes without it) or by the bound, decided within
   the bound, and the store closed in order.
2. Output nobody reads: the harness with its standard output full (every
   action answered into a pipe nobody empties), stopped by SIGTERM, ends by
   the bound, decided within the bound as every stop: its writes stay
   blocked, its end waits on none of them.
3. A start that fails: the program without a display, sent SIGTERM again and
   again from the moment its handler is in until it has ended, fails as it
   says and touches no memory it has freed (no sanitizer report).

Usage: stop_edges.py <path of wickerfrond> <path of wickerfrond-headless>
Needs root (it creates and removes its own namespace).
"""

import fcntl
import os
import signal
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_host import DesktopHost, home_env, wait_for  # noqa: E402
from stop_judge import (NOT_IN_ORDER, Lines, Request, harness_end, hears_sigterm, judge, logged_at,  # noqa: E402
                        program_end, store_closed, wait_gone)

RUNS = 10
F_GETPIPE_SZ = 1032


class Runs:
    """Fresh homes below `root` and the environment of a run in one: no
    session bus, no system bus."""

    def __init__(self, host):
        self.host = host
        self.count = 0

    def home(self, name):
        self.count += 1
        home = f"{self.host.root}/{self.count}-{name}"
        os.makedirs(f"{home}/run", mode=0o700)
        return home

    def env(self, home, **extra):
        env = self.host.x.env(home_env(home, "EdgeHost"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={self.host.root}/no-system-bus"
        env.update(extra)
        return env

    def start(self, command, home, **kwargs):
        env = self.env(home, **kwargs.pop("env", {}))
        return subprocess.Popen(["ip", "netns", "exec", self.host.ns, *command], env=env, **kwargs)


def handler_in(proc, name):
    """Waits, as closely as it can, for the moment `proc` hears SIGTERM."""
    wait_for(f"{name}: its signal handler", lambda: hears_sigterm(proc.pid) or proc.poll() is not None,
             timeout=60, step=0.001)
    assert proc.poll() is None, f"{name}: ended before its handler was in (exit code {proc.returncode})"


def at_once(runs, program, harness):
    ends = {}
    for run in range(RUNS):
        delay = run / RUNS
        for what, command in (("program", [program]), ("harness", [harness])):
            name = f"{what} SIGTERM {delay:.1f} s after its handler"
            home = runs.home(what)
            err = f"{home}/stderr"
            if what == "program":
                proc = runs.start(command, home, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
            else:
                proc = runs.start(command, home, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(err, "w"), text=True)
                lines = Lines(proc.stdout)
            handler_in(proc, name)
            time.sleep(delay)
            asked = Request()
            asked.sigterm(proc)
            if what == "program":
                how = program_end(proc, name, home, err, asked)
            else:
                how = harness_end(proc, name, lines, err, asked)
            assert store_closed(home), f"{name}: the store was not closed"
            print(f"{name}: {how}")
            ends.setdefault(what, []).append(how.split(",")[0])  # "ended in order" or "ended by the bound"
    for what, how in ends.items():
        print(f"{what}: " + ", ".join(f"{how.count(h)} {h}" for h in sorted(set(how))))


def unread_output(runs, harness):
    name = "harness with its standard output unread, SIGTERM"
    home = runs.home("unread")
    err = f"{home}/stderr"
    proc = runs.start([harness], home, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(err, "w"))
    handler_in(proc, name)

    def ask():
        try:
            for _ in range(3000):
                proc.stdin.write(b'{"action":{"type":"no such action"}}\n')
            proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=ask, daemon=True).start()
    out = proc.stdout.fileno()
    size = fcntl.fcntl(out, F_GETPIPE_SZ)

    def full():
        waiting = bytearray(4)
        fcntl.ioctl(out, termios.FIONREAD, waiting)
        return int.from_bytes(waiting, sys.byteorder) > size - 4096

    wait_for(f"{name}: its standard output full", full, timeout=60)
    time.sleep(0.5)  # the next line's write waits
    asked = Request()
    asked.sigterm(proc)

    def decided():
        at = logged_at(open(err, encoding="utf-8", errors="replace").read(), NOT_IN_ORDER)
        return None if at is None else at - asked.wall

    code = wait_gone(proc, name, asked, decided)
    # Its last line cannot be written, so it never ends in order: by the
    # bound, decided in time like every other stop.
    assert code == 1, f"{name}: exit code {code}"
    how = judge(name, code, decided(), False, open(err, encoding="utf-8", errors="replace").read(), asked)
    assert store_closed(home), f"{name}: the store was not closed"
    print(f"{name}: {how}")


def failed_start(runs, program):
    for run in range(RUNS):
        name = f"program without a display, SIGTERM while it fails ({run + 1})"
        home = runs.home("no-display")
        err = f"{home}/stderr"
        proc = runs.start([program], home, env={"DISPLAY": ":9999"}, stdout=subprocess.DEVNULL,
                          stderr=open(err, "w"))
        signals = 0
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            if hears_sigterm(proc.pid):
                try:
                    proc.send_signal(signal.SIGTERM)
                    signals += 1
                except ProcessLookupError:
                    pass
            time.sleep(0.001)
        assert proc.poll() is not None, f"{name}: still running after 60 s"
        said = open(err, encoding="utf-8", errors="replace").read()
        assert "Sanitizer" not in said and "runtime error" not in said, f"{name}:\n{said[-4000:]}"
        assert proc.returncode == 1 and said.startswith("Sorn could not start: no graphical display"), \
            (name, proc.returncode, said[-2000:])
        print(f"{name}: exit code 1 after {signals} SIGTERM")


def main(program, harness):
    with DesktopHost("wf-stop-edges-") as host:
        runs = Runs(host)
        at_once(runs, program, harness)
        unread_output(runs, harness)
        failed_start(runs, program)
    print("every stop ended as it should")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: stop_edges.py <wickerfrond> <wickerfrond-headless>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
