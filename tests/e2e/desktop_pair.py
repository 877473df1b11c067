#!/usr/bin/python3
"""Two desktops on two hosts, for whole-program tests of the X11 services.

Each host is a network namespace (scripts/netns-hosts.sh) with an Xvfb of its
own started inside it, so its X clients reach it over the namespace's own
abstract socket; a `wickerfrond-headless --desktop` runs on each display.
`DesktopPair` starts both, lets them find each other, pairs and connects
them, and takes everything down again:

    with DesktopPair(harness, compositor=False) as pair:
        pair.a, pair.b            # two_hosts.Program objects (HostA, HostB)
        pair.a_id, pair.b_id      # their device ids
        pair.x(0, "xdotool", "getmouselocation")   # a command on A's display
        pair.display(1)           # ":N", B's display

Run directly (`desktop_pair.py <wickerfrond-headless> [compositor]`) it only
checks that the pair comes up and goes down. Needs root. Run it with Debian's
/usr/bin/python3, which has python3-xlib.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import two_hosts  # noqa: E402
from two_hosts import Hosts, Program, pair, state_of  # noqa: E402,F401

SCREEN = "1280x800x24"


class Xvfb:
    """An Xvfb inside namespace `ns` on a free display number."""

    def __init__(self, ns, screen=SCREEN, compositor=False):
        self.ns = ns
        # Xvfb's own -displayfd does not see servers in other namespaces, and
        # namespaced servers would share a number and clobber each other's
        # socket file: take a number under a lock of our own instead.
        self.compositor = None
        self.lock, number = self._reserve_display()
        self.display = f":{number}"
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "Xvfb", self.display, "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self.run("xdpyinfo", check=False).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError(f"Xvfb {self.display} in {ns} did not start")
            time.sleep(0.1)
        self.compositor = None
        try:
            if compositor:
                self._start_compositor()
        except BaseException:
            self.close()
            raise

    def _start_compositor(self):
        self.compositor = subprocess.Popen(self.command("xcompmgr"), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=self.env())
        # The compositor owns _NET_WM_CM_S0 once it runs.
        deadline = time.monotonic() + 20
        while not self._has_compositor():
            if time.monotonic() > deadline:
                raise AssertionError(f"xcompmgr did not start on {self.display}")
            time.sleep(0.1)

    @staticmethod
    def _reserve_display():
        for number in range(200, 600):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            lock = open(f"/tmp/.wf-display-{number}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            return lock, number
        raise AssertionError("no free X display number")

    def _has_compositor(self):
        probe = ("from Xlib import display\n"
                 "d = display.Display()\n"
                 "print(d.get_selection_owner(d.intern_atom('_NET_WM_CM_S0')))\n")
        out = self.run("/usr/bin/python3", "-c", probe, check=False).stdout.strip()
        return out.startswith("<Window") and out != "<Window 0x00000000>"

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.update(extra or {})
        return env

    def command(self, *args):
        return ["ip", "netns", "exec", self.ns, *args]

    def run(self, *args, check=True, timeout=30, **kwargs):
        """Runs a command on this display, inside the namespace."""
        return subprocess.run(self.command(*args), check=check, capture_output=True, text=True,
                              env=self.env(), timeout=timeout, **kwargs)

    def close(self):
        for proc in (self.compositor, self.proc):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self.lock.close()


class DesktopPair:
    """Two namespaced hosts, each with its own Xvfb (and xcompmgr when asked)
    and a `wickerfrond-headless --desktop` on it, paired and connected."""

    def __init__(self, harness, compositor=False, screen=SCREEN, connect=True, root=None, program_env=None):
        # program_env(home) -> more environment for the harness whose home
        # folder is `home` (called before it starts).
        self.program_env = program_env
        self.harness = os.path.abspath(harness)
        self.compositor = compositor
        self.screen = screen
        self.connect = connect
        self.root = root or tempfile.mkdtemp(prefix="wf-desktop-")
        self.own_root = root is None
        self.hosts = None
        self.xs = []
        self.programs = []

    def __enter__(self):
        try:
            self.hosts = Hosts(2)
            for ns in self.hosts.names:
                self.xs.append(Xvfb(ns, self.screen, self.compositor))
            self.a = self.start(0)
            self.b = self.start(1)
            for p in (self.a, self.b):
                p.wait("ready", lambda p: p.state().get("phase") == "ready")
            self.a_id, self.b_id = self.a.own_id(), self.b.own_id()
            if self.connect:
                self.a.wait("B discovered", lambda p: state_of(p, self.b_id) == "discovered", 60)
                self.b.wait("A discovered", lambda p: state_of(p, self.a_id) == "discovered", 60)
                pair(self.a, self.b, self.a_id, self.b_id)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self, index, name=None):
        """Starts (or restarts) the harness of host `index` on its display."""
        name = name or ("HostA", "HostB")[index]
        home = f"{self.root}/{name.lower()}"
        env = {"DISPLAY": self.xs[index].display}
        env.update(self.program_env(home) if self.program_env else {})
        program = Program(self.hosts.names[index], home, name, args=["--desktop"], extra_env=env,
                          harness=self.harness)
        self.programs.append(program)
        return program

    def display(self, index):
        return self.xs[index].display

    def x(self, index, *args, check=True, timeout=30, **kwargs):
        """Runs a command on host `index`'s display, inside its namespace."""
        return self.xs[index].run(*args, check=check, timeout=timeout, **kwargs)

    def close(self):
        for p in self.programs:
            if p.proc.poll() is None:
                try:
                    p.quit()
                except (AssertionError, OSError, ValueError):
                    p.kill()
        for x in self.xs:
            x.close()
        if self.hosts:
            self.hosts.close()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print("usage: desktop_pair.py <wickerfrond-headless> [compositor]", file=sys.stderr)
        return 2
    with DesktopPair(sys.argv[1], compositor=sys.argv[2:] == ["compositor"]) as desk:
        assert desk.display(0) != desk.display(1)
        out = desk.x(0, "xdpyinfo").stdout
        assert "XInputExtension" in out, out[:400]
        print(f"pair up: A on {desk.display(0)}, B on {desk.display(1)}; connected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
