#!/usr/bin/python3
"""One-way input latency between two desktops on two namespaced hosts, each
with its own Xvfb and a `wickerfrond-headless --desktop`, paired and sharing
input (B on A's right). Device motion is fed to A's Xvfb mouse at 125 Hz and
1000 Hz while B is driven; an XInput 2 observer on B stamps what arrives.
Beside it, in the same run, the floor: a minimal forwarder (raw motion on A,
raw TCP, XTest on B) over the same link.

Figures per rate: p50 and p99 of
  fresh   - from the newest motion sent on A to its arrival on B (the path)
  sample  - from every motion sent on A to the first arrival after it
            (with the program's 8 ms coalescing of motion)
then key presses, the edge crossing (push on A to B's pointer seen on its
left edge by the observer), the CPU of
each program at 1000 Hz, and the 1000 Hz motion again while a 1 GiB file
copied on A goes to B over the same link.

Usage: input_latency.py <wickerfrond-headless> <wf-xdevice> <input_forwarder>
Needs root.
"""

import os
import subprocess
import urllib.parse
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("WF_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from desktop_pair import DesktopPair  # noqa: E402
from two_hosts import staged_size  # noqa: E402

RATES = ((125, 500), (1000, 3000))
TRANSFER_BYTES = 1 << 30
FLOOR_PORT = 39077


class Tool:
    def __init__(self, xvfb, *args):
        self.proc = subprocess.Popen(xvfb.command(*args), env=xvfb.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Observer(Tool):
    def __init__(self, xvfb, tool):
        super().__init__(xvfb, tool, "observe")
        assert self.proc.stdout.readline().strip() == "ready"
        self.lock = threading.Lock()
        self.raw, self.keys, self.at = [], [], []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            with self.lock:
                if parts[0] == "raw":
                    self.raw.append(int(parts[1]))
                elif parts[0] == "key":
                    self.keys.append(int(parts[1]))
                elif parts[0] == "at":
                    self.at.append((int(parts[1]), int(parts[2]), int(parts[3])))

    def take(self):
        with self.lock:
            out = (self.raw, self.keys, self.at)
            self.raw, self.keys, self.at = [], [], []
        return out


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def latencies(sent, seen):
    """(fresh, sample) latencies in ms."""
    fresh, sample = [], []
    j = 0
    for t in seen:
        while j + 1 < len(sent) and sent[j + 1] <= t:
            j += 1
        if sent and sent[j] <= t:
            fresh.append((t - sent[j]) / 1e6)
    k = 0
    for s in sent:
        while k < len(seen) and seen[k] < s:
            k += 1
        if k < len(seen):
            sample.append((seen[k] - s) / 1e6)
    return fresh, sample


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def until(predicate, timeout=20.0, pause=0.01):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(pause)


def cross_to_b(a, b, observer):
    """Pushes A's pointer past its right edge from well inside its screen and
    returns the ms until B's observer saw B's pointer placed on B's left edge
    (until the pointer was polled there, should the observer miss it)."""
    # B's pointer stays on its left edge after a return: move it off, or
    # its placement would not show.
    b.ask("motion 200 0")
    until(lambda: int(b.ask("pointer")[1]) > 0)
    # Two samples far from A's edge re-arm the crossing, even when the
    # first is coalesced into the push or dropped as the return ends.
    for dx in (-300, -1):
        a.ask(f"motion {dx} 0")
        time.sleep(0.05)
    observer.take()
    t0 = int(a.ask("motion 2000 0")[1])
    until(lambda: int(b.ask("pointer")[1]) == 0, pause=0)
    polled = (time.monotonic_ns() - t0) / 1e6
    time.sleep(0.02)
    _, _, at = observer.take()
    placed = [t for t, x, _ in at if x == 0 and t >= t0]
    return (placed[0] - t0) / 1e6 if placed else polled


def stream(a, observer, hz, n):
    observer.take()
    sent = [int(t) for t in a.ask(f"stream {hz} {n} 1 0")[1:]]
    time.sleep(0.3)
    raw, _, _ = observer.take()
    return latencies(sent, raw)


def during_transfer(pair, a, observer):
    """The 1000 Hz stream while a 1 GiB file copied on A goes to B: the
    latencies, each program's CPU (the transfer's own work included) and the
    share of the stream during which the transfer still ran."""
    for p in (pair.a, pair.b):
        assert p.act({"type": "sync", "enabled": True}) is None
        p.wait("sync on", lambda p: p.state().get("enabled"))
    src = f"{pair.root}/transfer/big.bin"
    os.makedirs(os.path.dirname(src))
    with open(src, "wb") as f:
        f.truncate(TRANSFER_BYTES)  # sparse: reading it costs no disk time
    pair.x(0, "sh", "-c", "printf %s \"$0\" | xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1",
           "file://" + urllib.parse.quote(src) + "\r\n")
    until(lambda: (staged_size(pair.b, "big.bin") or 0) > 0, 60)
    pids = (pair.a.proc.pid, pair.b.proc.pid)
    before = [cpu_seconds(p) for p in pids]
    start = time.monotonic()
    latencies_ = stream(a, observer, 1000, 3000)
    elapsed = time.monotonic() - start
    cpu = [(cpu_seconds(p) - c) / elapsed for p, c in zip(pids, before)]
    staged = staged_size(pair.b, "big.bin") or 0
    # The rest of the run (the floor) needs the link quiet again.
    until(lambda: (staged_size(pair.b, "big.bin") or 0) >= TRANSFER_BYTES, 300)
    time.sleep(1)
    return latencies_, cpu, staged


def line(name, values):
    return f"  {name:<28} p50 {pct(values, 50):7.3f} ms   p99 {pct(values, 99):7.3f} ms   n={len(values)}"


def verdict(met):
    return "met" if met else "NOT MET"


# The figure as a ratio to a reference measured in the same run, with its
# target, in the layout of the other benchmarks (bench/report.hpp).
def ratio_line(what, value, reference, reference_name, target):
    ratio = value / reference if reference else float("nan")
    print("%-34s %12s  = %6.2f x %s (%s)  target <= %.2f  %s"
          % (what, f"{value:.3f} ms", ratio, reference_name, f"{reference:.3f} ms", target, verdict(ratio <= target)))


# A figure whose target is absolute.
def absolute_line(what, value, unit, target, strict=False):
    met = value < target if strict else value <= target
    print("%-34s %12s  target %s %.2f %s  %s"
          % (what, f"{value:.3f} {unit}" if unit == "ms" else f"{value:.1f}{unit}", "<" if strict else "<=",
             target, unit, verdict(met)))


def main():
    harness, xdevice, forwarder = (os.path.abspath(p) for p in sys.argv[1:4])
    results = {}
    with DesktopPair(harness) as pair:
        a = Tool(pair.xs[0], xdevice)
        b = Tool(pair.xs[1], xdevice)
        observer = Observer(pair.xs[1], xdevice)
        try:
            assert pair.a.act({"type": "input", "enabled": True, "id": pair.b_id, "side": "right",
                               "feel": "instant"}) is None
            assert pair.b.act({"type": "input", "enabled": True, "id": pair.a_id, "side": "left",
                               "feel": "instant"}) is None

            # The edge crossing, there and back again.
            edges = []
            for _ in range(20):
                edges.append(cross_to_b(a, b, observer))
                a.ask("motion -2000 0")  # B's pointer past its left edge: back to A
                until(lambda: int(a.ask("pointer")[1]) < 1279 or not a.ask("motion -5 0"))
            results["edge"] = edges

            cross_to_b(a, b, observer)
            pids = (pair.a.proc.pid, pair.b.proc.pid)
            for hz, n in RATES:
                before = [cpu_seconds(p) for p in pids]
                start = time.monotonic()
                results[f"motion {hz} Hz"] = stream(a, observer, hz, n)
                elapsed = time.monotonic() - start
                if hz == 1000:
                    results["cpu"] = [(cpu_seconds(p) - c) / elapsed for p, c in zip(pids, before)]
            keys = []
            for _ in range(100):
                observer.take()
                t0 = int(a.ask("key 30 1")[1])
                until(lambda: observer.keys)
                _, seen, _ = observer.take()
                keys.append((seen[0] - t0) / 1e6)
                a.ask("key 30 0")
                time.sleep(0.005)
            results["keys"] = keys
            results["transfer"] = during_transfer(pair, a, observer)

            # The floor: sharing off, the forwarder in its place.
            for key in (29, 56, 42):
                a.ask(f"key {key} 1")
            a.ask("key 1 1")
            a.ask("key 1 0")
            for key in (29, 56, 42):
                a.ask(f"key {key} 0")
            assert pair.a.act({"type": "input", "enabled": False, "id": pair.b_id, "side": "right",
                               "feel": "instant"}) is None
            inject = Tool(pair.xs[1], forwarder, "inject", str(FLOOR_PORT))
            assert inject.proc.stdout.readline().strip() == "listening"
            capture = Tool(pair.xs[0], forwarder, "capture", pair.hosts.addresses[1], str(FLOOR_PORT))
            assert capture.proc.stdout.readline().strip() == "capturing"
            try:
                for hz, n in RATES:
                    results[f"floor {hz} Hz"] = stream(a, observer, hz, n)
            finally:
                capture.proc.kill()
                inject.proc.kill()
                capture.close()
                inject.close()
        finally:
            observer.close()
            a.close()
            b.close()

    print("one-way input latency, A (capture) -> B (replay), two namespaced hosts over veth; load %s"
          % " ".join(f"{v:.2f}" for v in os.getloadavg()))
    for hz, _ in RATES:
        fresh, sample = results[f"motion {hz} Hz"]
        floor_fresh, _ = results[f"floor {hz} Hz"]
        print(f"motion at {hz} Hz")
        print(line("program, fresh", fresh))
        print(line("program, every sample", sample))
        print(line("floor (forwarder)", floor_fresh))
        ratio_line(f"motion {hz} Hz p50", pct(fresh, 50), pct(floor_fresh, 50), "the forwarder", 1.5)
        absolute_line(f"motion {hz} Hz p99", pct(fresh, 99), "ms", 5.0)
    print(line("keys", results["keys"]))
    print(line("edge crossing", results["edge"]))
    absolute_line("edge crossing p50", pct(results["edge"], 50), "ms", 5.0)
    for side, cpu in zip("AB", results["cpu"]):
        absolute_line(f"CPU at 1000 Hz, {side}", cpu * 100, "% of a core", 25.0, strict=True)
    (fresh, _), cpu, staged = results["transfer"]
    quiet, _ = results["motion 1000 Hz"]
    print(f"motion at 1000 Hz during a 1 GiB transfer A -> B ({staged / TRANSFER_BYTES * 100:.0f}% staged on B"
          " when the stream ended)")
    print(line("program, fresh", fresh))
    ratio_line("1000 Hz p50, transfer running", pct(fresh, 50), pct(quiet, 50), "without", 1.5)
    absolute_line("1000 Hz p99, transfer running", pct(fresh, 99), "ms", 5.0)
    print(f"  CPU meanwhile (the transfer's work included): A {cpu[0] * 100:.1f}% of a core, "
          f"B {cpu[1] * 100:.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
