#!/usr/bin/python3
"""One-way input latency between two desktops on two namespaced hosts, each
with its own Xvfb and a `wickerfrond-headless --desktop`, paired and sharing
input (B on A's right). Device motion is fed to A's Xvfb mouse at 125 Hz and
1000 Hz while B is driven; an XInput 2 observer on B stamps what arrives.
Beside it, in the same run, the floor: a minimal forwarder (raw motion and
keys on A, raw TCP, XTest on B) over the same link.

Every sample of a stream moves one pixel right, so the path never comes back
to a place it has been: B's raw motion (unaccelerated, unclamped) added up
to an arrival counts the samples that arrival has delivered, and its last one
is the newest sample it carried. Motion figures per rate, p50 and p99, side
by side:
  newest sample - from the newest sample an arrival on B carried to that
                  arrival: the path itself
  every sample  - from every motion sent on A to the arrival on B that
                  carried it. A's capture submits at most one motion per 8 ms,
                  so a sample may wait up to 8 ms on A before it leaves: that
                  wait is the floor of every sample, shown as the coalescing
                  alone (the capture's rule run on the times the samples were
                  sent)
then key presses beside the forwarder's, the edge crossing (push on A to B's
pointer seen on its left edge by the observer), the CPU of each program
(user + system seconds from /proc/PID/stat) during the 1000 Hz stream and over
the whole run, and the 1000 Hz motion again while a 1 GiB file copied on A goes
to B over the same link (only the samples sent while the transfer still ran).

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
KEY_PRESSES = 100
EDGE_CROSSINGS = 20
TRANSFER_BYTES = 1 << 30
FLOOR_PORT = 39077

# A's capture submits at most one motion per MOTION_INTERVAL and a timer
# submits what is left pending FLUSH_DELAY after it began to wait
# (src/input/capture.hpp): a sample can wait up to 8 ms on A, 10 ms when no
# more motion follows it.
MOTION_INTERVAL_MS = 8.0
FLUSH_DELAY_MS = 10.0

# Targets. The path (newest sample, keys): p50 within 1.5 x the forwarder's,
# p99 within 5 ms. Every sample adds the coalescing's wait, up to 8 ms, to the
# path: its targets are the path's plus 8 ms. The edge crossing: p50 within
# 5 ms. CPU at 1000 Hz: under a quarter of a core per side. During a 1 GiB
# transfer the newest-sample p99 stays within 2 x the quiet run's.
PATH_RATIO = 1.5
PATH_P99_MS = 5.0
EDGE_P50_MS = 5.0
CPU_SHARE = 0.25
TRANSFER_P99_RATIO = 2.0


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
                    self.raw.append((int(parts[1]), int(parts[2])))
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


def latencies(sent, seen, before=None):
    """(newest sample, every sample) latencies in ms, from CLOCK_MONOTONIC ns
    stamps: `sent` the samples' times, `seen` the arrivals on B as (time, dx).
    Each sample moves one pixel, so the dx added up to an arrival is the
    number of samples delivered so far. With `before`, only the arrivals and
    the sends before it count (an every-sample figure may still take its
    arrival from after it)."""
    fresh, sample = [], []
    delivered = 0
    for t, dx in seen:
        delivered += dx
        if dx <= 0 or delivered > len(sent):
            continue  # not the stream's (matched() says how much)
        if before is None or t < before:
            fresh.append((t - sent[delivered - 1]) / 1e6)
        while len(sample) < delivered and (before is None or sent[len(sample)] < before):
            sample.append((t - sent[len(sample)]) / 1e6)
    return fresh, sample


def matched(sent, seen):
    """A line saying whether B's raw motion added up to the samples sent."""
    total = sum(dx for _, dx in seen)
    text = f"B's raw motion adds up to {total} px for {len(sent)} samples of 1 px"
    return text if total == len(sent) else text + ": NOT MATCHED, the figures are off"


def coalescing_alone(sent):
    """Each sample's wait in A's capture, had it read every sample at the time
    it was sent and had nothing else taken any time: the floor of every
    sample. Mirrors the capture's rule while it captures: a motion goes out
    when MOTION_INTERVAL_MS have passed since the last one went; what stays
    pending goes when a timer armed by its first sample fires."""
    waits, pending = [], []
    last = float("-inf")
    timer = None

    def flush(at):
        nonlocal last, timer
        waits.extend(at - p for p in pending)
        pending.clear()
        last, timer = at, None

    for t in (s / 1e6 for s in sent):
        if timer is not None and timer <= t:
            flush(timer)
        pending.append(t)
        if t - last >= MOTION_INTERVAL_MS:
            flush(t)
        elif timer is None:
            timer = t + FLUSH_DELAY_MS
    if pending:
        flush(timer)
    return waits


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """CPU seconds of some processes and the wall seconds between start and
    stop."""

    def __init__(self, pids):
        self.pids = pids
        self.cpu, self.wall = None, None
        self.start()

    def start(self):
        self._cpu = [cpu_seconds(p) for p in self.pids]
        self._wall = time.monotonic()

    def stop(self):
        self.wall = time.monotonic() - self._wall
        self.cpu = [cpu_seconds(p) - c for p, c in zip(self.pids, self._cpu)]
        return self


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
    """Sends n device motions of 1 px at hz on A; returns (sent, seen on B as
    (time, dx))."""
    time.sleep(0.1)  # what came before has landed
    observer.take()
    sent = [int(t) for t in a.ask(f"stream {hz} {n} 1 0")[1:]]
    time.sleep(0.3)
    raw, _, _ = observer.take()
    return sent, raw


def key_presses(a, observer, n):
    """ms from each device key press on A until B's observer saw a key press."""
    keys = []
    for _ in range(n):
        observer.take()
        t0 = int(a.ask("key 30 1")[1])
        until(lambda: observer.keys)
        _, seen, _ = observer.take()
        keys.append((seen[0] - t0) / 1e6)
        a.ask("key 30 0")
        time.sleep(0.005)
    return keys


def during_transfer(pair, a, observer):
    """The 1000 Hz stream while a 1 GiB file copied on A goes to B: (sent,
    seen, the time the whole file was staged on B or None, the CPU meter of
    both programs over the stream, the transfer's own work included)."""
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
    staged_at = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if (staged_size(pair.b, "big.bin") or 0) >= TRANSFER_BYTES:
                staged_at.append(time.monotonic_ns())
                return
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    cpu = CpuMeter((pair.a.proc.pid, pair.b.proc.pid))
    sent, seen = stream(a, observer, 1000, 3000)
    cpu.stop()
    stop.set()
    watcher.join()
    # The rest of the run (the floor) needs the link quiet again.
    until(lambda: (staged_size(pair.b, "big.bin") or 0) >= TRANSFER_BYTES, 300)
    time.sleep(1)
    return sent, seen, (staged_at[0] if staged_at else None), cpu


def verdict(met):
    return "met" if met else "NOT MET"


def judged(what, value, condition, met):
    """A figure against its target."""
    print(f"  {what:<30} {value:>10}  {condition:<66} {verdict(met)}")


def shown(what, value, reference):
    """A figure beside a reference, with no target of its own."""
    print(f"  {what:<30} {value:>10}  {reference}")


def ms(value):
    return f"{value:.3f} ms"


def side_by_side(rows):
    """rows: (label, newest values or None, every-sample values)."""
    print(f"  {'':<44} {'newest sample':>14} {'every sample':>14}")
    for label, fresh, sample in rows:
        for i, p in enumerate((50, 99)):
            name = label[i] if i < len(label) else ""
            print(f"  {name:<38} p{p:<5} {ms(pct(fresh, p)) if fresh is not None else '':>14} "
                  f"{ms(pct(sample, p)):>14}")


def report_motion(title, sent, seen, floor, before=None, floor_label="floor: the forwarder, no coalescing"):
    """Newest and every sample beside the forwarder and the coalescing alone,
    each against its target. Returns (newest, every sample)."""
    fresh, sample = latencies(sent, seen, before)
    f_fresh, f_sample = floor
    coalesced = coalescing_alone([s for s in sent if before is None or s < before])
    print(f"{title}: {len(sample)} samples sent on A, {len(fresh)} motions arrived on B")
    print(f"  {matched(sent, seen)}")
    side_by_side([
        (("program",), fresh, sample),
        ((floor_label,), f_fresh, f_sample),
        (("floor of every sample: the coalescing", "alone (8 ms rule on these sends)"), None, coalesced),
    ])
    judge_newest(fresh, f_fresh)
    judge_every(sample, f_sample)
    return fresh, sample


def judge_newest(fresh, f_fresh):
    p50, f50 = pct(fresh, 50), pct(f_fresh, 50)
    ratio = p50 / f50 if f50 else float("nan")
    judged("newest sample p50", ms(p50), f"= {ratio:.2f} x the forwarder's {ms(f50)}, target <= {PATH_RATIO:.2f} x",
           ratio <= PATH_RATIO)
    p99 = pct(fresh, 99)
    judged("newest sample p99", ms(p99), f"target <= {PATH_P99_MS:.2f} ms", p99 <= PATH_P99_MS)


def judge_every(sample, f_sample):
    """Every sample adds the coalescing's wait (up to 8 ms) to the path: its
    targets are the path's plus 8 ms."""
    for p, path_target, path_text in (
            (50, PATH_RATIO * pct(f_sample, 50), f"{PATH_RATIO:.1f} x forwarder {pct(f_sample, 50):.3f} ms"),
            (99, PATH_P99_MS, f"{PATH_P99_MS:.0f} ms")):
        value = pct(sample, p)
        target = MOTION_INTERVAL_MS + path_target
        judged(f"every sample p{p}", ms(value),
               f"target <= coalescing {MOTION_INTERVAL_MS:.0f} ms + {path_text} = {ms(target)}", value <= target)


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
            pids = (pair.a.proc.pid, pair.b.proc.pid)
            whole = CpuMeter(pids)

            # The edge crossing, there and back again.
            edges = []
            for _ in range(EDGE_CROSSINGS):
                edges.append(cross_to_b(a, b, observer))
                a.ask("motion -2000 0")  # B's pointer past its left edge: back to A
                until(lambda: int(a.ask("pointer")[1]) < 1279 or not a.ask("motion -5 0"))
            results["edge"] = edges

            cross_to_b(a, b, observer)
            for hz, n in RATES:
                cpu = CpuMeter(pids)
                results[f"motion {hz} Hz"] = stream(a, observer, hz, n)
                results[f"cpu {hz} Hz"] = cpu.stop()
            results["keys"] = key_presses(a, observer, KEY_PRESSES)
            results["transfer"] = during_transfer(pair, a, observer)
            results["whole"] = whole.stop()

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
                    cpu = CpuMeter((capture.proc.pid, inject.proc.pid))
                    results[f"floor {hz} Hz"] = stream(a, observer, hz, n)
                    results[f"floor cpu {hz} Hz"] = cpu.stop()
                results["floor keys"] = key_presses(a, observer, KEY_PRESSES)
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
    print("  newest sample: from the newest motion an arrival on B carried to that arrival (the path)")
    print("  every sample: from each motion sent on A to the arrival on B that carried it")
    print(f"  A's capture sends at most one motion per {MOTION_INTERVAL_MS:.0f} ms, so a sample may wait up to"
          f" {MOTION_INTERVAL_MS:.0f} ms on A: that wait is the floor of every sample")
    floors = {}
    for hz, _ in RATES:
        floors[hz] = latencies(*results[f"floor {hz} Hz"])
        print(f"  the forwarder at {hz} Hz: {matched(*results[f'floor {hz} Hz'])}")
        results[f"latency {hz} Hz"] = report_motion(f"motion at {hz} Hz", *results[f"motion {hz} Hz"], floors[hz])

    keys, f_keys = results["keys"], results["floor keys"]
    print(f"key presses: {len(keys)}")
    print(f"  {'':<38} {'p50':>10} {'p99':>10}")
    for name, values in (("program", keys), ("floor: the forwarder", f_keys)):
        print(f"  {name:<38} {ms(pct(values, 50)):>10} {ms(pct(values, 99)):>10}")
    p50, f50 = pct(keys, 50), pct(f_keys, 50)
    ratio = p50 / f50 if f50 else float("nan")
    judged("key p50", ms(p50), f"= {ratio:.2f} x the forwarder's {ms(f50)}, target <= {PATH_RATIO:.2f} x",
           ratio <= PATH_RATIO)
    judged("key p99", ms(pct(keys, 99)), f"target <= {PATH_P99_MS:.2f} ms", pct(keys, 99) <= PATH_P99_MS)

    edges = results["edge"]
    print(f"edge crossing, from the push on A to B's pointer on B's left edge: {len(edges)} crossings")
    judged("edge crossing p50", ms(pct(edges, 50)), f"target <= {EDGE_P50_MS:.2f} ms", pct(edges, 50) <= EDGE_P50_MS)
    shown("edge crossing p99", ms(pct(edges, 99)), f"no target of its own (of {len(edges)}, the slowest)")

    print("CPU, user + system seconds of each program (/proc/PID/stat)")
    for hz, _ in RATES:
        cpu, f_cpu = results[f"cpu {hz} Hz"], results[f"floor cpu {hz} Hz"]
        for i, side in enumerate(("A (capture)", "B (replay)")):
            share = cpu.cpu[i] / cpu.wall
            f_share = f_cpu.cpu[i] / f_cpu.wall
            text = (f"{cpu.cpu[i]:.2f} s in {cpu.wall:.2f} s; forwarder's {f_share * 100:.1f}%")
            if hz == 1000:
                judged(f"{hz} Hz stream, {side}", f"{share * 100:.1f}%",
                       f"{text}; target < {CPU_SHARE * 100:.0f}% of a core", share < CPU_SHARE)
            else:
                shown(f"{hz} Hz stream, {side}", f"{share * 100:.1f}%", text)
    whole = results["whole"]
    for i, side in enumerate("AB"):
        shown(f"the whole run, {side}", f"{whole.cpu[i]:.2f} s",
              f"in {whole.wall:.1f} s ({whole.cpu[i] / whole.wall * 100:.1f}% of a core): crossings, streams, keys"
              " and the transfer")

    sent, seen, staged_at, cpu = results["transfer"]
    quiet_fresh, _ = results["latency 1000 Hz"]
    title = "motion at 1000 Hz during a 1 GiB transfer A -> B"
    if staged_at is None:
        title += " (still running when the stream ended)"
    else:
        title += f" (staged on B {(staged_at - sent[0]) / 1e9:.2f} s into the stream; the samples sent before)"
    fresh, _ = report_motion(title, sent, seen, floors[1000], staged_at,
                             "floor: the forwarder, quiet link")
    q99, p99 = pct(quiet_fresh, 99), pct(fresh, 99)
    ratio = p99 / q99 if q99 else float("nan")
    judged("newest sample p99 / quiet run", f"{ratio:.2f} x",
           f"{ms(p99)} against {ms(q99)} without the transfer, target <= {TRANSFER_P99_RATIO:.1f} x",
           ratio <= TRANSFER_P99_RATIO)
    for i, side in enumerate(("A (sends)", "B (receives)")):
        shown(f"CPU meanwhile, {side}", f"{cpu.cpu[i] / cpu.wall * 100:.1f}%",
              f"{cpu.cpu[i]:.2f} s in {cpu.wall:.2f} s, the transfer's work included; quiet 1000 Hz stream"
              f" {results['cpu 1000 Hz'].cpu[i] / results['cpu 1000 Hz'].wall * 100:.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
