#!/usr/bin/python3
"""What the window costs: the program (its window, tray and controller, on a
namespaced host of its own with its own Xvfb and session bus) and a bare GTK
window with one WebKitGTK view, each left idle for a minute, one after the
other on the same display. For each: the total RSS and PSS over all its
processes (the program and every process below it: WebKit's web and network
processes), read from /proc/<pid>/smaps_rollup, and the ratio of the two.
Target: the program within 1.25 times the bare window.

Usage: window_memory.py <wickerfrond> <bare_webkit_window> [idle seconds]
Needs root (it creates and removes its own namespace).
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("WF_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from desktop_host import DesktopHost, home_env, reap  # noqa: E402

TARGET = 1.25


def children_of():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(root):
    kids = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup(pid):
    """(rss kB, pss kB) of one process."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def measured(session):
    """The program started by `dbus-run-session` and everything below it (the
    session's bus and what the bus starts are not counted)."""
    kids = children_of()
    pids = []
    for child in kids.get(session, []):
        if comm(child) != "dbus-daemon":
            pids.extend(tree(child))
    return pids


def measure(label, session):
    """Totals over the program's processes."""
    total_rss = total_pss = 0
    parts = []
    for pid in measured(session):
        name = comm(pid)
        rss, pss = rollup(pid)
        total_rss += rss
        total_pss += pss
        parts.append(f"{name}({pid}) {rss / 1024:.0f}/{pss / 1024:.0f}")
    print(f"{label}: RSS {total_rss / 1024:.1f} MB, PSS {total_pss / 1024:.1f} MB over {len(parts)} processes "
          f"[{'; '.join(parts)}] (RSS/PSS MB)", flush=True)
    return total_rss, total_pss


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, bare = (os.path.abspath(p) for p in sys.argv[1:3])
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    results = {}
    with DesktopHost("wf-window-bench-") as host:
        root = host.root
        home = f"{root}/home"
        os.makedirs(f"{home}/run", mode=0o700)
        env = host.x.env({**home_env(home, "BenchHost"), "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"})
        for label, command in (("program", [program]), ("bare", [bare])):
            log = open(f"{root}/{label}.log", "w")
            proc = subprocess.Popen(["ip", "netns", "exec", host.ns, "dbus-run-session", "--", *command], env=env,
                                    stdout=log, stderr=subprocess.STDOUT)
            try:
                time.sleep(idle)
                assert proc.poll() is None, f"{label} ended early; its output:\n" + open(f"{root}/{label}.log").read()
                results[label] = measure(f"{label} after {idle:.0f} s idle", proc.pid)
            finally:
                for pid in reversed(measured(proc.pid)):
                    try:
                        os.kill(pid, 15)
                    except OSError:
                        pass
                reap(proc)
        (p_rss, p_pss), (b_rss, b_pss) = results["program"], results["bare"]
        rss_ratio, pss_ratio = p_rss / b_rss, p_pss / b_pss
        print(f"ratio program / bare window: RSS {rss_ratio:.2f}x, PSS {pss_ratio:.2f}x (target <= {TARGET}x): "
              f"{'met' if max(rss_ratio, pss_ratio) <= TARGET else 'NOT met'}", flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
