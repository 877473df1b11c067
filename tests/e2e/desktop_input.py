#!/usr/bin/python3
"""Keyboard and mouse across two desktops: two `wickerfrond-headless --desktop`
on two namespaced hosts with their own Xvfb, paired and connected, sharing
input toward each other (B on A's right). Xvfb's own devices stand for
hardware (driven by wf-xdevice). Pushing past A's right edge puts B's pointer
on its left edge; A's motion and keys then drive B while A's pointer stays
put; pushing back past B's left edge returns control; Ctrl+Alt+Shift+Esc on A
ends control with no key left held on B.

Usage: desktop_input.py <wickerfrond-headless> <wf-xdevice>
Needs root (it creates and removes its own namespaces).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_pair import DesktopPair  # noqa: E402

WAIT = 20.0
WIDTH = 1280
# evdev codes
KEY_A, KEY_ESC, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT = 30, 1, 29, 56, 42


class Device:
    """wf-xdevice on one host's display: its hardware and its view."""

    def __init__(self, xvfb, tool):
        self.proc = subprocess.Popen(xvfb.command(tool), env=xvfb.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        assert reply and not reply.startswith("error"), (line, reply)
        return reply

    def pointer(self):
        _, x, y = self.ask("pointer").split()
        return int(x), int(y)

    def pressed(self):
        return int(self.ask("pressed").split()[1])

    def keys(self):
        return int(self.ask("keys").split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def until(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def main():
    harness, tool = sys.argv[1], os.path.abspath(sys.argv[2])
    with DesktopPair(harness) as pair:
        a, b = Device(pair.xs[0], tool), Device(pair.xs[1], tool)
        try:
            assert pair.a.act({"type": "input", "enabled": True, "id": pair.b_id, "side": "right",
                               "feel": "instant"}) is None
            assert pair.b.act({"type": "input", "enabled": True, "id": pair.a_id, "side": "left",
                               "feel": "instant"}) is None
            b.ask("window")  # B's focused window counts the keys that reach it

            def cross():
                a.ask("motion 2000 0")  # to A's right edge and past it
                until("B's pointer on its left edge", lambda: b.pointer()[0] == 0)

            cross()
            assert a.pointer()[0] == WIDTH - 1
            # Input counts as B's once A's grab holds (a moment after the
            # crossing): the mouse keeps moving until B's pointer follows.
            until("A's motion moving B's pointer", lambda: (a.ask("motion 4 1"), b.pointer()[0] > 0)[1])
            a_at, b_at = a.pointer(), b.pointer()
            a.ask("motion 40 15")
            until("B's pointer following", lambda: b.pointer() != b_at)
            assert a.pointer() == a_at, "A's pointer stays put while B is driven"
            a.ask(f"key {KEY_A} 1")
            a.ask(f"key {KEY_A} 0")
            until("A's key reaching B's window", lambda: b.keys() >= 1)

            a.ask("motion -400 0")  # past B's left edge: control comes back
            until("A's pointer free again", lambda: (a.ask("motion -30 0"), a.pointer()[0] < WIDTH - 1)[1])
            assert b.pressed() == 0

            cross()
            until("A's motion moving B's pointer again", lambda: (a.ask("motion 4 0"), b.pointer()[0] > 0)[1])
            for key in (KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT):
                a.ask(f"key {key} 1")
            until("the modifiers held on B", lambda: b.pressed() >= 3)
            a.ask(f"key {KEY_ESC} 1")
            until("nothing held on B after the release keys", lambda: b.pressed() == 0)
            a.ask(f"key {KEY_ESC} 0")
            for key in (KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT):
                a.ask(f"key {key} 0")
            until("A's pointer free after the release keys",
                  lambda: (a.ask("motion -30 0"), a.pointer()[0] < WIDTH - 1)[1])
            b_at = b.pointer()
            a.ask("motion -30 0")
            time.sleep(0.3)
            assert b.pointer() == b_at, "B is no longer driven"
            assert b.pressed() == 0
        finally:
            a.close()
            b.close()
    print("input crossed both ways; nothing held after either ending")
    return 0


if __name__ == "__main__":
    sys.exit(main())
