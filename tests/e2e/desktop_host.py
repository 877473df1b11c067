"""One desktop on a host of its own, for the tests and benchmarks that run the
whole program with its window: a network namespace (two_hosts.Hosts) with an
Xvfb inside it (desktop_pair.Xvfb) and a temporary folder, taken down again
at the end; and what they read and do there:

    with DesktopHost("wf-shell-e2e-") as host:
        host.ns, host.x, host.root          # the namespace, its Xvfb, the folder
        env = host.x.env(home_env(f"{host.root}/home", "ShellHost"))

    wait_for("the main window", lambda: top_windows().get("main"))
    viewable(wid)                           # mapped and visible on $DISPLAY
    stop(proc)                              # SIGTERM, then SIGKILL after 30 s
    return said_how_it_ended("the inner side", result.returncode)

Only the standard library is imported here, so the parts of a test that run
inside `dbus-run-session` can use it too.
"""

import shutil
import signal
import subprocess
import sys
import tempfile
import time


def wait_for(what, check, timeout=60.0, step=0.1):
    """The first true value of `check()`, asked every `step` seconds; fails
    the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def said_how_it_ended(name, returncode):
    """`returncode`, after saying on standard error when it is that of a
    process ended by a signal, naming the signal: a negative code, or 128 and
    the signal's number as a shell or `dbus-run-session` passes it on."""
    number = -returncode if returncode < 0 else returncode - 128 if 128 < returncode < 128 + signal.NSIG else 0
    if number:
        try:
            what = signal.Signals(number).name
        except ValueError:
            what = f"signal {number}"
        print(f"{name} ended by {what} (exit code {returncode})", file=sys.stderr, flush=True)
    return returncode


def home_env(home, host_name):
    """The variables that give a program `home` with its data, config, state
    and runtime folders below it, on a host named `host_name`."""
    return {"HOME": home, "XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
            "XDG_STATE_HOME": f"{home}/state", "XDG_RUNTIME_DIR": f"{home}/run", "HOSTNAME": host_name}


def top_windows():
    """The program's top-level windows on $DISPLAY by role: {role: id}."""
    out = subprocess.run(["xdotool", "search", "--name", "^Wickerfrond$"], capture_output=True, text=True).stdout
    found = {}
    for wid in out.split():
        role = subprocess.run(["xprop", "-id", wid, "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
        if '"' in role:
            found[role.split('"')[1]] = wid
    return found


def viewable(wid):
    return "IsViewable" in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout


def reap(proc, timeout=30):
    """Waits up to `timeout` seconds for `proc` to end, then kills it."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stop(proc, timeout=30):
    """Asks `proc` to stop with SIGTERM unless it has ended, then reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    reap(proc, timeout)


class DesktopHost:
    """`count` namespaced hosts, an Xvfb inside the first and a temporary
    folder named after `prefix`; close() (or leaving a `with`) removes all."""

    def __init__(self, prefix, count=1):
        from desktop_pair import Xvfb
        from two_hosts import Hosts
        self.hosts = Hosts(count)
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.ns = self.hosts.names[0]
        self.x = None
        try:
            self.x = Xvfb(self.ns)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.x:
            self.x.close()
        self.hosts.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
