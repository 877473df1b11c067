#!/usr/bin/python3
"""Keyboard and mouse across two desktops: two `wickerfrond-headless --desktop`
on two namespaced hosts with their own Xvfb, paired and connected, sharing
input toward each other (B on A's right). Xvfb's own devices stand for
hardware (driven by wf-xdevice). Pushing past A's right edge puts B's pointer
on its left edge; A's motion and keys then drive B while A's pointer stays
put; pushing back past B's left edge returns control; Ctrl+Alt+Shift+Esc on A
ends control with no key left held on B.

Held keys: B types a key held on A at A's repeat rate (set below B's own),
not at B's; a frozen A (SIGSTOP) while it holds a key types nothing
more on B; B killed with SIGKILL while it holds Shift and a key for A lets
go of both on its display, and nothing repeats there; B's keyboard settings
are the same before, after control and after the kill.

Usage: desktop_input.py <wickerfrond-headless> <wf-xdevice>
Needs root (it creates and removes its own namespaces).
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_pair import DesktopPair  # noqa: E402

WAIT = 20.0
WIDTH = 1280
# evdev codes
KEY_A, KEY_B, KEY_ESC, KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT = 30, 48, 1, 29, 56, 42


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

    def keys(self, key=None):
        """Presses that reached the focused window: of `key` alone when given."""
        return int(self.ask("keys" if key is None else f"keys {key}").split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def until(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def harness_pid(program):
    """The harness's own pid (`ip netns exec` may run it as its child)."""
    pid = program.proc.pid
    with open(f"/proc/{pid}/comm") as f:
        if f.read().strip() != "ip":
            return pid
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def keyboard_settings(pair, index):
    out = pair.x(index, "xset", "q").stdout
    return out[out.index("Keyboard Control"):out.index("Pointer Control")]


class Driving:
    """A driving B across A's right edge. A busy machine may read one of A's
    samples past its age limit, and A then ends the crossing, as it should:
    what follows goes to A's own desktop. A step that this cut short says
    nothing of either program; `step` makes the crossing again and the step
    with it."""

    def __init__(self, a, b):
        self.a, self.b = a, b

    def cross(self):
        self.a.ask("motion 2000 0")  # to A's right edge and past it
        until("B's pointer on its left edge", lambda: self.b.pointer()[0] == 0)

    def free(self):
        until("A's pointer free", lambda: (self.a.ask("motion -30 0"), self.a.pointer()[0] < WIDTH - 1)[1])

    def still(self):
        """Whether A's motion still moves B's pointer."""
        b_at = self.b.pointer()
        self.a.ask("motion 4 1")
        try:
            until("A's motion moving B's pointer", lambda: self.b.pointer() != b_at, 3)
            return True
        except AssertionError:
            return False

    def drive(self):
        """Makes sure A drives B: crosses (again) unless it already does.
        Input counts as B's once A's grab holds, a moment after the
        crossing."""
        for _ in range(3):
            if self.a.pointer()[0] < WIDTH - 1:
                time.sleep(0.3)
                self.a.ask("motion -100 0")
                self.cross()
                assert self.a.pointer()[0] == WIDTH - 1, "A's pointer stays at the edge it crossed"
            if self.still():
                return
            self.free()
        raise AssertionError("A could not drive B")

    def step(self, what, body, undo=lambda: None):
        """Runs `body` (which raises AssertionError when what it waits for
        does not come) while A drives B; `undo` lets go of what `body` held
        on A before it is made again."""
        for _ in range(3):
            self.drive()
            try:
                return body()
            except AssertionError:
                undo()
                if self.still():
                    raise
                print(f"{what}: the crossing ended on the way; made again")
        raise AssertionError(f"{what}: every crossing ended on the way")


def held_keys(pair, a, b, driving):
    """Repeats come from A's keyboard and stop when A does; B's settings stay."""
    b_settings = keyboard_settings(pair, 1)
    assert "auto repeat:  on" in b_settings and "repeat rate:  25" in b_settings, b_settings
    # A repeats sooner than B would but at under half B's rate. A repeat
    # timer's wake that comes late is not made up, so a busy machine makes A's
    # server repeat less often than its rate, never more: B typing past A's
    # rate is B repeating on its own.
    pair.x(0, "xset", "r", "rate", "200", "10")

    def holding(repeats):
        """Holds A's key until `repeats` of its presses have reached B; B's
        count of that key before the press, and when it was made."""

        def body():
            start = b.keys(KEY_A)
            a.ask(f"key {KEY_A} 1")
            pressed_at = time.monotonic()
            until("A's repeats reaching B", lambda: b.keys(KEY_A) >= start + repeats, 5)
            return start, pressed_at

        return driving.step(f"{repeats} presses of a held key", body, lambda: a.ask(f"key {KEY_A} 0"))

    def held_two_seconds():
        start, t0 = holding(1)
        time.sleep(max(0.0, t0 + 2.0 - time.monotonic()))
        a.ask(f"key {KEY_A} 0")
        held = time.monotonic() - t0
        # B sees each repeat as a release and a press, so nothing held on B
        # may be the moment between the two. A tap of another key follows
        # every repeat A sent and its release, on one ordered path: once it
        # has reached B, so has each of them.
        marker = b.keys(KEY_B)
        a.ask(f"key {KEY_B} 1")
        a.ask(f"key {KEY_B} 0")
        until("a key tapped after the release reaching B", lambda: b.keys(KEY_B) > marker, 5)
        typed = b.keys(KEY_A) - start
        assert driving.still(), f"the crossing went on for the whole hold ({typed} typed)"
        return start, held, typed

    start, held, typed = driving.step("a key held 2 s", held_two_seconds)
    at_a_rate = 1 + (held - 0.2) * 10
    at_b_rate = 1 + (held - 0.66) * 25
    print(f"held {held:.2f} s: B typed {typed} (A's rate gives {at_a_rate:.0f}, B's own {at_b_rate:.0f})")
    assert typed >= at_a_rate / 2, "A's repeats reach B"
    assert typed <= at_a_rate + 3, "B types at A's rate, not its own"
    time.sleep(0.5)
    assert b.keys(KEY_A) - start == typed, "nothing more after the key went up"
    until("nothing held on B", lambda: b.pressed() == 0, 5)

    # A freezes while it holds a key: what it sent arrives, nothing more.
    start, _ = holding(5)
    a_pid = harness_pid(pair.a)
    os.kill(a_pid, signal.SIGSTOP)
    try:
        time.sleep(0.5)  # what was on its way
        frozen_at = b.keys(KEY_A)
        time.sleep(2.0)
        after = b.keys(KEY_A)
        print(f"A frozen: {frozen_at - start} typed before, {after - frozen_at} in the 2 s after")
        assert after == frozen_at, "a frozen peer's held key does not repeat on B"
        assert b.pressed() >= 1, "the key stays held until control ends"
    finally:
        a.ask(f"key {KEY_A} 0")
        os.kill(a_pid, signal.SIGCONT)
    until("A's key released on B once A runs again", lambda: b.pressed() == 0)
    driving.free()
    assert keyboard_settings(pair, 1) == b_settings, "control leaves B's settings as they were"

    # B is killed while it holds Shift and a repeating key for A: both are
    # let go on B's display, and nothing repeats there.
    def shift_and_key():
        start = b.keys(KEY_A)
        a.ask(f"key {KEY_LEFTSHIFT} 1")
        a.ask(f"key {KEY_A} 1")
        until("A's repeats reaching B", lambda: b.keys(KEY_A) >= start + 3, 5)
        until("Shift and the key held on B", lambda: b.pressed() >= 2, 5)

    driving.step("Shift and a held key", shift_and_key,
                 lambda: (a.ask(f"key {KEY_A} 0"), a.ask(f"key {KEY_LEFTSHIFT} 0")))
    killed = time.monotonic()
    os.kill(harness_pid(pair.b), signal.SIGKILL)
    pair.b.proc.wait(10)
    a.ask(f"key {KEY_A} 0")
    a.ask(f"key {KEY_LEFTSHIFT} 0")
    until("what the killed B held let go on its display", lambda: b.pressed() == 0, 10)
    print(f"B killed: what it held let go {time.monotonic() - killed:.2f} s after the kill")
    killed_at = b.keys(KEY_A)
    time.sleep(1.0)
    after = b.keys(KEY_A)
    assert after == killed_at, f"nothing the killed B held repeats: {after - killed_at} more in 1 s"
    assert keyboard_settings(pair, 1) == b_settings, "a kill leaves B's settings as they were"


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
            driving = Driving(a, b)

            def moved():
                a_at, b_at = a.pointer(), b.pointer()
                a.ask("motion 40 15")
                until("B's pointer following", lambda: b.pointer() != b_at, 5)
                assert a.pointer() == a_at, "A's pointer stays put while B is driven"

            driving.step("A's motion on B", moved)

            def typed():
                start = b.keys()
                a.ask(f"key {KEY_A} 1")
                a.ask(f"key {KEY_A} 0")
                until("A's key reaching B's window", lambda: b.keys() >= start + 1, 5)

            driving.step("A's key on B", typed)

            a.ask("motion -400 0")  # past B's left edge: control comes back
            driving.free()
            assert b.pressed() == 0

            modifiers = (KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT)

            def held_modifiers():
                for key in modifiers:
                    a.ask(f"key {key} 1")
                until("the modifiers held on B", lambda: b.pressed() >= 3, 5)

            def let_go():
                for key in modifiers:
                    a.ask(f"key {key} 0")

            driving.step("modifiers held on B", held_modifiers, let_go)
            a.ask(f"key {KEY_ESC} 1")
            until("nothing held on B after the release keys", lambda: b.pressed() == 0)
            a.ask(f"key {KEY_ESC} 0")
            let_go()
            driving.free()
            b_at = b.pointer()
            a.ask("motion -30 0")
            time.sleep(0.3)
            assert b.pointer() == b_at, "B is no longer driven"
            assert b.pressed() == 0

            held_keys(pair, a, b, driving)
        finally:
            a.close()
            b.close()
    print("input crossed both ways; nothing held after either ending; held keys repeat at the controlling "
          "PC's rate and stop with it; the keyboard's settings unchanged, after a kill too")
    return 0


if __name__ == "__main__":
    sys.exit(main())
