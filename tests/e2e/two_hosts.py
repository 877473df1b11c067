#!/usr/bin/python3
"""Two headless programs on two hosts (network namespaces joined by a veth
pair): they find each other, pair, connect, reconnect after one restarts,
carry clipboard text, copy a tree of files on one and paste it byte for byte
on the other, paste a large file while it still arrives, cancel transfers
without leaving anything behind, settle a simultaneous connect on one session,
report a taken control port, and pair and reconnect while a third host floods
their control ports.

Usage: two_hosts.py <path of wickerfrond-headless> [flood]
("flood" runs only the last case.)
Needs root (it creates and removes its own namespaces).
"""

import filecmp
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_host import stop  # noqa: E402

HARNESS = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
TAG = f"wf-e2e-{os.getpid()}"
SOURCE_DIR = os.environ.get("WF_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
PORT_TEXT = ("Wickerfrond could not open local port 38421. Exit any other Wickerfrond copy or "
             "application using that port, then reopen it.")
DEFAULT_WAIT = 40.0


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Hosts:
    """Hosts made by scripts/netns-hosts.sh (namespaces on a bridge of their
    own), removed on close: the two programs' and a third for other traffic."""

    def __init__(self, count=3):
        self.script = os.path.join(SOURCE_DIR, "scripts", "netns-hosts.sh")
        sh(self.script, "up", TAG, str(count))
        self.names = [f"{TAG}-h{i}" for i in range(1, count + 1)]
        self.addresses = [f"10.77.0.{i}" for i in range(1, count + 1)]

    def close(self):
        sh(self.script, "down", TAG, check=False)


class Program:
    """One wickerfrond-headless run inside a namespace, read line by line."""

    def __init__(self, ns, home, name, args=(), extra_env=None, harness=None):
        self.ns, self.home, self.name = ns, home, name
        self.lines = queue.Queue()
        self.states = []
        self.replies = []
        self.clipboard = []
        self.virtual_files = []
        self.pasted = []
        self.stopped = False
        env = dict(os.environ)
        env.update(XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_STATE_HOME=f"{home}/state", HOME=home, HOSTNAME=name)
        env.pop("XDG_RUNTIME_DIR", None)
        env.update(extra_env or {})
        os.makedirs(home, exist_ok=True)
        self.log = f"{home}/stderr-{time.monotonic_ns()}.log"
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen(["ip", "netns", "exec", ns, harness or HARNESS, *args], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err, env=env, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _take(self, timeout):
        item = self.lines.get(timeout=timeout)
        if item is None:
            self.stopped = self.stopped or False
            return False
        if "state" in item:
            self.states.append(item["state"])
        elif "reply" in item:
            self.replies.append(item["reply"])
        elif "clipboard" in item:
            self.clipboard.append(item["clipboard"])
        elif "virtual_files" in item:
            self.virtual_files.append(item["virtual_files"])
        elif "pasted" in item or "paste_failed" in item:
            self.pasted.append(item)
        elif item.get("stopped"):
            self.stopped = True
        return True

    def wait(self, what, predicate, timeout=DEFAULT_WAIT):
        deadline = time.monotonic() + timeout
        while not predicate(self):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: timed out waiting for {what}; last state: "
                                     f"{json.dumps(self.state())}; its log ends with:\n{self.log_tail()}"
                                     f"its threads:\n{self.threads()}")
            try:
                if not self._take(left):
                    raise AssertionError(f"{self.name}: ended while waiting for {what}; its log ends with:\n"
                                         + self.log_tail())
            except queue.Empty:
                pass

    def log_tail(self, lines=30):
        try:
            with open(self.log) as f:
                text = f.readlines()
        except OSError:
            return ""
        # A sanitizer report is shown from its first line.
        for i, line in enumerate(text):
            if "ERROR: AddressSanitizer" in line or "runtime error:" in line:
                return "".join(text[i:i + 80])
        return "".join(text[-lines:])

    def threads(self):
        """Where each thread of a program that hangs waits, from /proc."""
        out = []
        try:
            tasks = sorted(os.listdir(f"/proc/{self.proc.pid}/task"), key=int)
        except OSError:
            return ""
        for tid in tasks:
            fields = []
            for name in ("comm", "wchan", "stack"):
                try:
                    with open(f"/proc/{self.proc.pid}/task/{tid}/{name}") as f:
                        fields.append(" | ".join(l.strip() for l in f.read().splitlines()[:8]))
                except OSError:
                    fields.append("?")
            out.append(f"  {tid} {fields[0]} in {fields[1]}: {fields[2]}")
        if shutil.which("gdb"):
            try:
                bt = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt 16"],
                                    capture_output=True, text=True, timeout=60).stdout
                out.append("\n".join(l for l in bt.splitlines() if l.startswith(("Thread", "#"))))
            except subprocess.TimeoutExpired:
                pass
        return "\n".join(out)

    def state(self):
        return self.states[-1] if self.states else {}

    def device(self, device_id):
        for d in self.state().get("devices", []):
            if d["id"] == device_id:
                return d
        return None

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def act(self, action, timeout=DEFAULT_WAIT):
        count = len(self.replies)
        self.send({"action": action})
        self.wait(f"reply to {action}", lambda p: len(p.replies) > count, timeout)
        return self.replies[count]

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.send({"quit": True})
            except BrokenPipeError:
                pass
        self.wait("stopped", lambda p: p.stopped, 20)
        assert self.proc.wait(10) == 0, f"{self.name}: exit code {self.proc.returncode}"

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def own_id(self):
        db = sqlite3.connect(f"{self.home}/data/com.gromwellcap.sorn/sorn.sqlite3")
        try:
            return db.execute("SELECT device_id FROM identity").fetchone()[0]
        finally:
            db.close()

    def stored_address(self, device_id):
        db = sqlite3.connect(f"{self.home}/data/com.gromwellcap.sorn/sorn.sqlite3")
        try:
            row = db.execute("SELECT value FROM settings WHERE key = ?", ("peer_address:" + device_id,)).fetchone()
            return row[0] if row else None
        finally:
            db.close()


def make_tree(root):
    """A small tree: text, a binary file of several pieces, an empty file and
    an empty folder."""
    os.makedirs(f"{root}/sub/empty-folder")
    with open(f"{root}/a.txt", "w") as f:
        f.write("alpha\n")
    with open(f"{root}/sub/b.bin", "wb") as f:
        f.write(os.urandom(300_000))
    open(f"{root}/sub/empty.txt", "w").close()


def same_tree(left, right):
    """True when both trees hold the same names and the same bytes."""
    cmp = filecmp.dircmp(left, right)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(left, d), os.path.join(right, d)) for d in cmp.common_dirs)


def shape_link(ns, rate):
    """Limits what host `ns` sends on its link to `rate` (a tc rate such as
    "200mbit"), so a large transfer lasts a known while on any machine. False
    when the kernel has no token-bucket filter."""
    return sh("ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", rate,
              "burst", "64kb", "latency", "100ms", check=False).returncode == 0


def unshape_link(ns):
    sh("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", "eth0", "root", check=False)


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return None


def paste_cache(program):
    return f"{program.home}/data/com.gromwellcap.sorn/paste-cache"


def staging_folders(program):
    """The staging folders in the program's paste cache."""
    try:
        names = os.listdir(paste_cache(program))
    except OSError:
        return []
    return [n for n in names if n.endswith((".partial", ".ready"))]


def staged_size(program, relative_path):
    """Size of `relative_path` in the program's staging folder, or None."""
    sizes = [file_size(os.path.join(paste_cache(program), folder, relative_path))
             for folder in staging_folders(program)]
    sizes = [size for size in sizes if size is not None]
    return max(sizes) if sizes else None


def file_channel_sockets(ns):
    """TCP sockets on host `ns` that still serve or carry a file channel:
    listening, connected or waiting for its own close, other than the control
    port's."""
    out = sh("ip", "netns", "exec", ns, "ss", "-Htan")
    busy = {"LISTEN", "ESTAB", "SYN-RECV", "CLOSE-WAIT"}
    return [line for line in out.stdout.splitlines()
            if line.split() and line.split()[0] in busy and ":38421 " not in line + " "]


def wait_until(what, predicate, timeout=DEFAULT_WAIT, programs=()):
    """Waits for a condition outside the programs' reports, reading their
    reports meanwhile so none of them blocks on a full pipe. `what` may be a
    function, asked on a timeout, to say what the predicate last saw."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            logs = "".join(f"\n{p.name}'s log ends with:\n{p.log_tail()}" for p in programs)
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}{logs}")
        for p in programs:
            try:
                while p._take(0):
                    pass
            except queue.Empty:
                pass
        time.sleep(0.01)


def started_pair(hosts, programs, a_home_name, b_home_name):
    """Programs A and B on the first two hosts, each given as (home, name),
    added to `programs`; returns (a, b, a_id, b_id) once both are ready and A
    has discovered B."""
    a = Program(hosts.names[0], *a_home_name)
    b = Program(hosts.names[1], *b_home_name)
    programs += [a, b]
    for p in (a, b):
        p.wait("ready", lambda p: p.state().get("phase") == "ready")
    a_id, b_id = a.own_id(), b.own_id()
    a.wait("B discovered", lambda p: state_of(p, b_id) == "discovered", 60)
    return a, b, a_id, b_id


def pair(a, b, a_id, b_id):
    """A connects to B (which it has discovered); both show the same code,
    both approve, and both end connected."""
    assert a.act({"type": "connect", "id": b_id}) is None
    a.wait("pairing", lambda p: state_of(p, b_id) == "pairing")
    b.wait("pairing", lambda p: state_of(p, a_id) == "pairing")
    code_a = a.device(b_id)["pairing_code"]
    code_b = b.device(a_id)["pairing_code"]
    assert code_a and code_a == code_b, (code_a, code_b)
    assert a.act({"type": "approve", "id": b_id, "generation": a.device(b_id)["generation"],
                  "code": code_a}) is None
    assert b.act({"type": "approve", "id": a_id, "generation": b.device(a_id)["generation"],
                  "code": code_b}) is None
    a.wait("connected", lambda p: state_of(p, b_id) == "connected")
    b.wait("connected", lambda p: state_of(p, a_id) == "connected")


def established_sessions(ns):
    out = sh("ip", "netns", "exec", ns, "ss", "-Htn", "state", "established", "( sport = :38421 or dport = :38421 )")
    return len([l for l in out.stdout.splitlines() if l.strip()])


def state_of(program, device_id):
    d = program.device(device_id)
    return d["state"] if d else None


# Runs on the third host: keeps `per_kind` silent and `per_kind` slow
# connections open to the control port of every target until its standard
# input ends (`seconds` at most), opening a new one as soon as one is closed. A silent one sends nothing; a
# slow one sends the start of a request one byte a second. Prints how many
# connections it opened.
FLOODER = r"""
import asyncio, sys, threading, time

targets, per_kind, seconds = sys.argv[1].split(","), int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + seconds
opened = 0

def end_with_input():
    global end
    sys.stdin.read()
    end = time.monotonic()

threading.Thread(target=end_with_input, daemon=True).start()

async def keep_one(host, slow):
    global opened
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, 38421), 2)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.05)
            continue
        opened += 1
        request = b"GET /control HTTP/1.1\r\n"
        try:
            while time.monotonic() < end:
                if slow and request:
                    writer.write(request[:1])
                    request = request[1:]
                try:
                    if not await asyncio.wait_for(reader.read(1), 1.0):
                        break  # closed by the program
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        writer.close()

async def main():
    await asyncio.gather(*(keep_one(host, slow) for host in targets for slow in (False, True)
                           for _ in range(per_kind)))
    print(opened, flush=True)

asyncio.run(main())
"""


def flooded(root, hosts):
    """A third host floods both programs' control ports with silent and slow
    connections. Meanwhile two new programs still pair and connect within
    seconds, and reconnect by themselves after one restarts; the flood is
    seen still holding connections once they have, and then it ends."""
    programs = []
    flood = None
    try:
        a, b, a_id, b_id = started_pair(hosts, programs, (f"{root}/flood-a", "FloodA"), (f"{root}/flood-b", "FloodB"))

        flood = subprocess.Popen(["ip", "netns", "exec", hosts.names[2], "/usr/bin/python3", "-c", FLOODER,
                                  ",".join(hosts.addresses[:2]), "24", "600"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        started = time.monotonic()

        def flood_connections(target):
            out = sh("ip", "netns", "exec", hosts.names[2], "ss", "-Htn", "state", "established",
                     f"( dst = {target} and dport = :38421 )")
            return len([line for line in out.stdout.splitlines() if line.strip()])

        def flood_holds():
            return all(flood_connections(t) >= 4 for t in hosts.addresses[:2])

        wait_until("the flood holding connections", flood_holds, 20, programs=(a, b))
        time.sleep(2)

        t0 = time.monotonic()
        reply = a.act({"type": "connect", "id": b_id})
        assert reply is None, reply
        a.wait("pairing under the flood", lambda p: state_of(p, b_id) == "pairing", 15)
        b.wait("pairing under the flood", lambda p: state_of(p, a_id) == "pairing", 15)
        code = a.device(b_id)["pairing_code"]
        assert code and code == b.device(a_id)["pairing_code"]
        assert a.act({"type": "approve", "id": b_id, "generation": a.device(b_id)["generation"],
                      "code": code}) is None
        assert b.act({"type": "approve", "id": a_id, "generation": b.device(a_id)["generation"],
                      "code": code}) is None
        a.wait("connected under the flood", lambda p: state_of(p, b_id) == "connected", 15)
        b.wait("connected under the flood", lambda p: state_of(p, a_id) == "connected", 15)
        paired = time.monotonic() - t0

        b.kill()
        a.wait("B offline", lambda p: state_of(p, b_id) == "offline")
        b = Program(hosts.names[1], f"{root}/flood-b", "FloodB")
        programs.append(b)
        b.wait("ready again", lambda p: p.state().get("phase") == "ready")
        t0 = time.monotonic()
        a.wait("reconnected under the flood", lambda p: state_of(p, b_id) == "connected", 20)
        b.wait("reconnected under the flood", lambda p: state_of(p, a_id) == "connected", 20)
        reconnected = time.monotonic() - t0
        # The steps ran under the flood: it still holds connections now.
        assert flood.poll() is None and flood_holds(), "the flood ended before the steps did"
        flooded_for = time.monotonic() - started

        # The flood ends; the sessions outlive it.
        opened = int(flood.communicate(input="", timeout=60)[0].strip())
        assert state_of(a, b_id) == "connected" and state_of(b, a_id) == "connected"
        for p in (a, b):
            p.quit()
        logs = "".join(open(p.log).read() for p in programs)
        assert "Incoming connection refused" in logs and "Silent connection closed" in logs, logs[-2000:]
        print(f"two hosts under a flood of {opened} connections in {flooded_for:.1f} s: paired and connected in "
              f"{paired:.1f} s, reconnected {reconnected:.1f} s after the restart")
    finally:
        if flood and flood.poll() is None:
            flood.kill()
            flood.wait(10)
        for p in programs:
            stop(p.proc, 10)


def main():
    if HARNESS is None or not os.access(HARNESS, os.X_OK):
        print("usage: two_hosts.py <wickerfrond-headless> [flood]", file=sys.stderr)
        return 2
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("two_hosts.py needs root and iproute2", file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="wf-e2e-")
    hosts = Hosts()
    programs = []
    try:
        if sys.argv[2:] == ["flood"]:
            flooded(root, hosts)
            return 0
        # Both find each other.
        a, b, a_id, b_id = started_pair(hosts, programs, (f"{root}/a", "HostA"), (f"{root}/b", "HostB"))
        b.wait("A discovered", lambda p: state_of(p, a_id) == "discovered", 60)
        assert a.device(b_id)["name"] == "HostB"

        # A connects to B; both show the same code; both approve.
        pair(a, b, a_id, b_id)
        assert a.device(b_id)["trusted"] and b.device(a_id)["trusted"]
        assert a.stored_address(b_id) == hosts.addresses[1] + ":38421", a.stored_address(b_id)
        assert b.stored_address(a_id) == hosts.addresses[0] + ":38421", b.stored_address(a_id)

        # A refused action answers with its text.
        assert a.act({"type": "connect", "id": "gc_nobody"}) == "This device cannot connect in its current state."
        bad = a.act({"type": "nonsense"})
        assert bad.startswith("invalid args `action` for command `sorn_action`: "), bad

        # B is killed and restarted; A reconnects by itself.
        b.kill()
        a.wait("B offline", lambda p: state_of(p, b_id) == "offline")
        b = Program(hosts.names[1], f"{root}/b", "HostB")
        programs.append(b)
        b.wait("ready again", lambda p: p.state().get("phase") == "ready")
        a.wait("reconnected", lambda p: state_of(p, b_id) == "connected", 60)
        b.wait("reconnected", lambda p: state_of(p, a_id) == "connected", 60)

        # Clipboard text with sharing on on both sides.
        assert a.act({"type": "sync", "enabled": True}) is None
        assert b.act({"type": "sync", "enabled": True}) is None
        a.send({"copy": "hello from A"})
        b.wait("text written", lambda p: "hello from A" in p.clipboard)
        b.wait("received counted", lambda p: p.state().get("received") == 1)
        a.wait("sent counted", lambda p: p.state().get("sent") == 1)

        # A tree of files copied on A is pasted on B byte for byte.
        tree = f"{root}/copied/tree"
        make_tree(tree)
        a.send({"copy_files": [tree]})
        b.wait("files offered to the clipboard", lambda p: p.virtual_files)
        assert b.virtual_files[-1]["entries"] == 6, b.virtual_files
        b.send({"paste": f"{root}/pasted"})
        b.wait("pasted", lambda p: p.pasted)
        pasted = b.pasted[-1]
        assert "pasted" in pasted, pasted
        assert pasted["pasted"]["files"] == 3 and pasted["pasted"]["bytes"] == 300_006, pasted
        assert same_tree(tree, f"{root}/pasted/tree")
        a.wait("files counted as sent", lambda p: p.state().get("sent") == 2)
        b.wait("files counted as received", lambda p: p.state().get("received") == 2)

        # Large files travel over a link shaped to a known rate, so each
        # transfer is under way for a while whatever the machine's speed. The
        # first goes slower still until the paste has begun, however late a
        # busy machine starts it, and is then let go.
        big_size = 32 * 1024 * 1024
        if not shape_link(hosts.names[0], "8mbit"):
            big_size = 256 * 1024 * 1024
            print("two hosts: no token-bucket filter; large transfers use a larger file", file=sys.stderr)
        big = f"{root}/copied/big.bin"
        with open(big, "wb") as f:
            for _ in range(big_size // (1 << 20)):
                f.write(os.urandom(1 << 20))

        def offer_big_and_paste(dest):
            """Copies the large file on A and pastes it on B once offered;
            gives the index B's paste report will have."""
            offered = len(b.virtual_files)
            a.send({"copy_files": [big]})
            b.wait("large file offered", lambda p: len(p.virtual_files) > offered)
            assert b.virtual_files[-1]["entries"] == 1, b.virtual_files[-1]
            report = len(b.pasted)
            b.send({"paste": dest})
            return report

        # The paste starts before the transfer ends: the pasted file already
        # holds bytes while the staged file is still short of its size (read
        # in that order, so the transfer was under way when the paste wrote).
        dest = f"{root}/early"
        report = offer_big_and_paste(dest)
        overlap = []

        def pasted_early():
            written = file_size(f"{dest}/big.bin")
            staged = staged_size(b, "big.bin")
            if written and staged is not None and staged < big_size:
                if not overlap:
                    shape_link(hosts.names[0], "200mbit")
                overlap.append((written, staged))
            return len(b.pasted) > report

        wait_until("large file pasted", pasted_early, 120, programs=(a, b))
        pasted = b.pasted[report]
        assert "pasted" in pasted, pasted
        assert pasted["pasted"]["files"] == 1 and pasted["pasted"]["bytes"] == big_size, pasted
        assert overlap, "the paste wrote nothing before the transfer ended"
        assert pasted["pasted"]["first_byte_ms"] < pasted["pasted"]["ms"], pasted
        assert filecmp.cmp(big, f"{dest}/big.bin", shallow=False)

        # A cancelled transfer ends on both sides and leaves nothing behind:
        # B's paste fails, A stops serving, no pasted or staged file has the
        # full size, and B keeps no staging folder once it lets go of the
        # offered files (a received text or sync turned off makes it; a text
        # copied on B itself does not, as with the desktop clipboard). A text
        # copied on either side also reaches the other.
        # A slower link keeps each transfer far from its end when cancelled.
        shape_link(hosts.names[0], "50mbit")

        ended = {}

        def sharing_off_on_b():
            # With keyboard and mouse sharing off this also ends B's sessions;
            # the peers may reconnect at once (sessions do not wait for sync).
            ended["generation"] = a.device(b_id)["generation"]
            assert b.act({"type": "sync", "enabled": False}) is None

        def sharing_back_on_b():
            assert b.act({"type": "sync", "enabled": True}) is None
            a.wait("B back in a new session", lambda p: state_of(p, b_id) == "connected"
                   and p.device(b_id)["generation"] != ended["generation"], 60)
            b.wait("A back", lambda p: state_of(p, a_id) == "connected", 60)

        def copy_text(program, text):
            return lambda: program.send({"copy": text})

        def text_reached(program, text):
            return lambda: program.wait("text written during the transfer", lambda p: text in p.clipboard)

        cases = (("sharing turned off on B", sharing_off_on_b, sharing_back_on_b, True),
                 ("text copied on A", copy_text(a, "copied on A"), text_reached(b, "copied on A"), True),
                 ("text copied on B", copy_text(b, "copied on B"), text_reached(a, "copied on B"), False))
        for name, cancel, then, lets_go in cases:
            dest = f"{root}/cancelled/{name.replace(' ', '-')}"
            report = offer_big_and_paste(dest)
            wait_until(f"{name}: the paste under way",
                       lambda: 0 < (file_size(f"{dest}/big.bin") or 0) < big_size, programs=(a, b))
            cancel()
            b.wait(f"{name}: the paste ended", lambda p: len(p.pasted) > report)
            assert "paste_failed" in b.pasted[report], (name, b.pasted[report])
            if lets_go:
                wait_until(f"{name}: no staging folder on B", lambda: not staging_folders(b), programs=(a, b))
            wait_until(f"{name}: A's serve ended", lambda: not file_channel_sockets(hosts.names[0]), programs=(a, b))
            assert file_size(f"{dest}/big.bin") < big_size, (name, file_size(f"{dest}/big.bin"))
            assert (staged_size(b, "big.bin") or 0) < big_size, (name, staged_size(b, "big.bin"))
            then()

        # Files copied after the cancellations are pasted whole, and the
        # staging folder of the last cancelled transfer goes with the offer
        # they replace. B lets go of the replaced offer after it has taken
        # the new one, apart from what it reports, so on a busy machine the
        # folder may still be there when the paste has ended.
        cancelled = set(staging_folders(b))
        offered = len(b.virtual_files)
        a.send({"copy_files": [tree]})
        b.wait("files offered again", lambda p: len(p.virtual_files) > offered)
        report = len(b.pasted)
        b.send({"paste": f"{root}/pasted-again"})
        b.wait("pasted again", lambda p: len(p.pasted) > report)
        assert "pasted" in b.pasted[report], b.pasted[report]
        assert same_tree(tree, f"{root}/pasted-again/tree")
        left = []

        def only_the_new_folder():
            left[:] = staging_folders(b)
            return len(left) == 1 and not cancelled & set(left)

        wait_until(lambda: f"the cancelled transfer's staging folder {cancelled} gone, "
                           f"the new one kept (left: {left})",
                   only_the_new_folder, programs=(a, b))
        unshape_link(hosts.names[0])

        # Both disconnect, then dial each other at once: one session stays.
        assert a.act({"type": "disconnect", "id": b_id}) is None
        assert b.act({"type": "disconnect", "id": a_id}) is None
        a.send({"action": {"type": "connect", "id": b_id}})
        b.send({"action": {"type": "connect", "id": a_id}})
        a.wait("connected after simultaneous dial", lambda p: state_of(p, b_id) == "connected", 60)
        b.wait("connected after simultaneous dial", lambda p: state_of(p, a_id) == "connected", 60)
        deadline = time.monotonic() + 15
        while established_sessions(hosts.names[0]) != 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert established_sessions(hosts.names[0]) == 1, established_sessions(hosts.names[0])
        assert state_of(a, b_id) == "connected" and state_of(b, a_id) == "connected"

        for p in (a, b):
            p.quit()

        # The control port taken by another program.
        blocker = subprocess.Popen(["ip", "netns", "exec", hosts.names[0], "/usr/bin/python3", "-c",
                                    "import socket,sys,time\n"
                                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    "s.bind(('0.0.0.0',38421)); s.listen()\n"
                                    "print('up', flush=True); sys.stdin.read()"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert blocker.stdout.readline().strip() == "up"
        c = Program(hosts.names[0], f"{root}/a", "HostA")
        programs.append(c)
        c.wait("error phase", lambda p: p.state().get("phase") == "error")
        assert c.state()["notice"] == PORT_TEXT, c.state()
        c.quit()
        blocker.stdin.close()
        blocker.wait(10)

        flooded(root, hosts)
        print("two hosts: all steps passed")
        return 0
    finally:
        for p in programs:
            stop(p.proc, 10)
        hosts.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
