#!/usr/bin/python3
"""The crossing effects in the whole program: two `wickerfrond-headless
--desktop` on two namespaced hosts with their own Xvfb and compositor each run
the effects thread on their own display and map nothing while no crossing
plays. Then input is shared (B on A's right) and Xvfb's own mouse on A
(driven by wf-xdevice) is pushed past A's right edge: A maps its departing
overlay, a depth-32 override-redirect window against its right edge, and B
its arriving one against its left edge; pushing back past B's left edge plays
the departing one on B and the arriving one on A. Each overlay is gone again
once its effect ends, and both programs end in their orderly stop. Effects
whose commands come late are dropped by design, and input that comes late ends
a crossing with no return, so on a loaded machine rounds there and back are
tried again (up to eight) until each of the four effects has played.

    crossing_effects.py <wickerfrond-headless> <wf-xdevice>

Needs root. Run it with Debian's /usr/bin/python3, which has python3-xlib.
"""

import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_input import Device  # noqa: E402
from desktop_pair import DesktopPair  # noqa: E402
from two_hosts import wait_until  # noqa: E402

THREAD = "wicker-xing-fx"
WAIT = 60
# Rounds there and back are tried until each effect has played once.
ROUNDS = 8
ROUND_WAIT = 10
WIDTH = 1280
# An effect is drawn within this many pixels of the crossing point (at 96 dpi).
RADIUS = 120

# Mapped override-redirect windows of depth 32 among the root's children.
OVERLAYS = ("from Xlib import display, X\n"
            "d = display.Display()\n"
            "for w in d.screen().root.query_tree().children:\n"
            "    a, g = w.get_attributes(), w.get_geometry()\n"
            "    if a.override_redirect and a.map_state == X.IsViewable and g.depth == 32:\n"
            "        print(g.x, g.y, g.width, g.height)\n")

# Reports every override-redirect window of depth 32 mapped on the root from
# the moment it prints "ready": an effect shows for a few hundred ms only, so
# it is watched through the server's own events rather than by polling.
LISTENER = ("import sys\n"
            "from Xlib import display, X, error\n"
            "d = display.Display()\n"
            "d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)\n"
            "d.sync()\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    e = d.next_event()\n"
            "    if e.type != X.MapNotify or not e.override:\n"
            "        continue\n"
            "    try:\n"
            "        g = e.window.get_geometry()\n"
            "    except error.XError:\n"
            "        continue\n"
            "    if g.depth == 32:\n"
            "        print(g.x, g.y, g.width, g.height, flush=True)\n")


class Overlays:
    """The overlays mapped on one display, in order, as (x, y, width, height)."""

    def __init__(self, xvfb):
        self.mapped = []
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(xvfb.command("/usr/bin/python3", "-c", LISTENER), env=xvfb.env(),
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        assert self.lines.get(timeout=WAIT) == "ready", f"the map listener on {xvfb.display} did not start"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def count(self):
        while True:
            try:
                self.mapped.append(tuple(int(v) for v in self.lines.get_nowait().split()))
            except queue.Empty:
                return len(self.mapped)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return names


def against(edge, rect, what, widest):
    """An effect's overlay lies against the screen edge it was crossed at: its
    centre on the edge gives a width of RADIUS + 1; `widest` allows for a
    pointer that moved on before the effect took its position."""
    x, y, width, height = rect
    assert 0 < width <= widest and 0 < height <= 2 * RADIUS + 1, f"{what}: overlay {rect}"
    assert (x == 0 if edge == "left" else x + width == WIDTH), f"{what}: overlay {rect} not against the {edge} edge"


def within(timeout, predicate):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[2])
    with DesktopPair(sys.argv[1], compositor=True) as pair:
        programs = (pair.a, pair.b)

        def none_mapped(index):
            return pair.x(index, "/usr/bin/python3", "-c", OVERLAYS).stdout.strip() == ""

        for index, program in enumerate(programs):
            wait_until(f"{program.name}'s effects thread", lambda: THREAD in thread_names(program.proc.pid), 30)
            assert none_mapped(index), f"{program.name}: an overlay is mapped with no crossing"

        a, b = Device(pair.xs[0], tool), Device(pair.xs[1], tool)
        on_a, on_b = Overlays(pair.xs[0]), Overlays(pair.xs[1])

        def effects(half, expected):
            """Waits for the effects of one crossing, (overlays, count before,
            edge, what, widest overlay) each, and gives the names of those
            that played. An effect whose command comes late is dropped by
            design (input older than 100 ms ends a crossing without one, a play
            command older than 180 ms is not drawn), so on a loaded machine one
            may be missing; one that plays must lie against its edge, once."""
            seen = set()
            for overlays, before, edge, what, widest in expected:
                if not within(ROUND_WAIT, lambda: overlays.count() > before):
                    print(f"{half}: no {what} effect", file=sys.stderr)
                    continue
                seen.add(what)
                assert overlays.count() == before + 1, (what, overlays.mapped)
                against(edge, overlays.mapped[before], what, widest)
            for index, program in enumerate(programs):
                wait_until(f"{program.name}'s overlay gone after its effect", lambda: none_mapped(index), WAIT,
                           programs)
            return seen

        def round_trip(number):
            # A holds its own pointer; B's waits at its right edge, away from
            # the edge it is entered at, so its jump there shows control passed.
            b.ask("motion 2000 0")
            assert b.pointer()[0] == WIDTH - 1, b.pointer()
            before = on_a.count(), on_b.count()
            # The edge crosses again only once the pointer has left it: a
            # user's mouse reports many positions on the way, and a single
            # sample can go with a crossing that is just ending.
            for _ in range(3):
                a.ask("motion -100 0")
                time.sleep(0.02)  # each its own sample, not merged into the push
            a.ask("motion 2000 0")  # to A's right edge and past it
            # Input counts as B's once A's grab holds: the mouse keeps moving
            # until B's pointer follows from its left edge.
            wait_until("A's motion moving B's pointer from its left edge",
                       lambda: (a.ask("motion 4 1"), 0 < b.pointer()[0] < WIDTH // 2)[1], WAIT, programs)
            there = effects(f"round {number}, A to B", ((on_a, before[0], "right", "A departing", RADIUS + 1),
                                                         (on_b, before[1], "left", "B arriving", RADIUS + 1)))
            before = on_a.count(), on_b.count()
            a.ask("motion -400 0")  # past B's left edge: control comes back
            wait_until("A's pointer free again", lambda: (a.ask("motion -30 0"), a.pointer()[0] < WIDTH - 1)[1],
                       WAIT, programs)
            # A's arriving effect is drawn where A's pointer is once the return
            # is taken, and the loop above moves it 30 px a step as soon as the
            # grab lets go: on a loaded machine a step or more comes first. It
            # must still touch the edge, its centre within RADIUS of it, and
            # not where the motion B took would have put it.
            back = effects(f"round {number}, B to A", ((on_b, before[1], "left", "B departing", RADIUS + 1),
                                                        (on_a, before[0], "right", "A arriving", 2 * RADIUS + 1)))
            return there | back

        try:
            assert pair.a.act({"type": "input", "enabled": True, "id": pair.b_id, "side": "right",
                               "feel": "instant"}) is None
            assert pair.b.act({"type": "input", "enabled": True, "id": pair.a_id, "side": "left",
                               "feel": "instant"}) is None
            played = set()
            for number in range(1, ROUNDS + 1):
                played |= round_trip(number)
                if len(played) == 4:
                    break
            assert len(played) == 4, \
                f"in {ROUNDS} crossings there and back, {played} played only: A {on_a.mapped}, B {on_b.mapped}"
        finally:
            for closing in (on_a, on_b, a, b):
                closing.close()
        for program in programs:
            program.quit()  # asserts exit code 0: the effects thread was joined
    print("effects threads up; a crossing there and back played departing and arriving overlays against "
          "the crossed edges on both displays; orderly stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
