#!/usr/bin/python3
"""Discovery between hosts in network namespaces: broadcast, mDNS, network
change wake-ups and interoperation with an independent mDNS implementation.
Needs root; makes and removes its own namespaces."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

SOURCE = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("WF_BINARY_DIR", os.path.join(SOURCE, "build"))
HOSTS = os.path.join(SOURCE, "scripts", "netns-hosts.sh")
NODE = os.path.join(BINARY, "tests", "discovery_node")
PEER = os.path.join(SOURCE, "tests", "discovery", "zeroconf_peer.py")
ID = {d: "gc_" + d * 64 for d in "abc"}


class Process:
    """A process on a namespaced host whose output lines can be awaited."""

    def __init__(self, name, host, args):
        self.proc = subprocess.Popen([HOSTS, "exec", name, str(host)] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.errors = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        self.err_lines = queue.Queue()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True).start()

    @staticmethod
    def _pump(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))

    def wait_for(self, predicate, timeout=15.0, stream="out"):
        q = self.lines if stream == "out" else self.err_lines
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = q.get(timeout=left)
            except queue.Empty:
                return None
            (self.seen if stream == "out" else self.errors).append(line)
            if predicate(line):
                return line

    def drain(self, seconds, stream="out"):
        """Every line that arrives within `seconds` (used only to show that
        something does not happen)."""
        got = []
        self.wait_for(lambda l: got.append(l) and False, timeout=seconds, stream=stream)
        return got

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass


class NamespaceTest(unittest.TestCase):
    counter = 0

    def setUp(self):
        NamespaceTest.counter += 1
        self.name = "wfd%d-%d" % (os.getpid() % 100000, NamespaceTest.counter)
        self.processes = []
        subprocess.run([HOSTS, "up", self.name, "2"], check=True)
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        for p in self.processes:
            p.stop()
        subprocess.run([HOSTS, "down", self.name], check=False)

    def start(self, host, args):
        p = Process(self.name, host, args)
        self.processes.append(p)
        return p

    def node(self, host, digit, *flags):
        return self.start(host, [NODE, "--id", digit, "--name", "Host %d" % host] + list(flags))

    def ip(self, host, *args):
        subprocess.run([HOSTS, "exec", self.name, str(host), "ip"] + list(args), check=True)

    def expect_found(self, node, digit, address):
        line = node.wait_for(lambda l: l.startswith("FOUND %s %s:38421 " % (ID[digit], address)))
        self.assertIsNotNone(line, "no FOUND for %s; saw %r" % (digit, node.seen))

    def test_two_hosts_find_each_other_by_broadcast(self):
        one = self.node(1, "a", "--no-mdns")
        two = self.node(2, "b", "--no-mdns")
        self.expect_found(one, "b", "10.77.0.2")
        self.expect_found(two, "a", "10.77.0.1")

    def test_two_hosts_find_each_other_by_mdns(self):
        one = self.node(1, "a", "--no-udp")
        two = self.node(2, "b", "--no-udp")
        self.expect_found(one, "b", "10.77.0.2")
        self.expect_found(two, "a", "10.77.0.1")

    def test_address_change_wakes_discovery_and_lifetime_refresh_does_not(self):
        one = self.node(1, "a")
        self.assertIsNotNone(one.wait_for(lambda l: "Starting nearby discovery interface_count=1" in l,
                                          stream="err"))
        # A lease renewal: same address, new lifetimes.
        self.ip(1, "addr", "change", "10.77.0.1/24", "dev", "eth0", "valid_lft", "300", "preferred_lft", "300")
        self.assertNotIn("NETWORK_CHANGED", one.drain(1.5))
        self.ip(1, "addr", "add", "10.77.0.51/24", "dev", "eth0")
        self.assertIsNotNone(one.wait_for(lambda l: l == "NETWORK_CHANGED"), one.seen)
        self.assertIsNotNone(one.wait_for(lambda l: "Starting nearby discovery interface_count=2" in l,
                                          stream="err"))

    def test_independent_browser_sees_our_service(self):
        self.node(1, "a", "--no-udp")
        browser = self.start(2, [PEER, "browse", "10.77.0.2"])
        line = browser.wait_for(lambda l: l.startswith("SERVICE gc-" + "a" * 32 + "._gc-sorn._tcp.local."))
        self.assertIsNotNone(line, browser.seen)
        _, _, port, addresses, txt = line.split(" ", 4)
        self.assertEqual(port, "38421")
        self.assertEqual(addresses, "10.77.0.1")
        entries = txt.split("|")
        self.assertEqual([e.split("=", 1)[0] for e in entries],
                         ["device_id", "device_name", "platform", "app_version", "protocol_version"])
        self.assertEqual(entries, ["device_id=" + ID["a"], "device_name=Host 1", "platform=linux",
                                   "app_version=0.3.2", "protocol_version=2"])

    def test_our_browser_resolves_an_independent_service(self):
        publisher = self.start(2, [PEER, "publish", "10.77.0.2", ID["c"], "Python"])
        self.assertIsNotNone(publisher.wait_for(lambda l: l == "PUBLISHED"), publisher.seen)
        one = self.node(1, "a", "--no-udp")
        line = one.wait_for(lambda l: l.startswith("FOUND " + ID["c"]))
        self.assertEqual(line, "FOUND %s 10.77.0.2:38421 Python" % ID["c"], one.seen)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("netns tests need root", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
