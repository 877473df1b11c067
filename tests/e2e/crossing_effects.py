#!/usr/bin/python3
"""The crossing effects in the whole program: two `wickerfrond-headless
--desktop` on two namespaced hosts with their own Xvfb and compositor each run
the effects thread on their own display, map nothing while no crossing plays,
and end it in their orderly stop.

    crossing_effects.py <wickerfrond-headless>

Needs root. Run it with Debian's /usr/bin/python3, which has python3-xlib.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_pair import DesktopPair  # noqa: E402

THREAD = "wicker-xing-fx"

# Mapped override-redirect windows of depth 32 among the root's children.
OVERLAYS = ("from Xlib import display, X\n"
            "d = display.Display()\n"
            "for w in d.screen().root.query_tree().children:\n"
            "    a, g = w.get_attributes(), w.get_geometry()\n"
            "    if a.override_redirect and a.map_state == X.IsViewable and g.depth == 32:\n"
            "        print(g.x, g.y, g.width, g.height)\n")


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return names


def wait_for(what, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with DesktopPair(sys.argv[1], compositor=True) as pair:
        for index, program in enumerate((pair.a, pair.b)):
            wait_for(f"{program.name}'s effects thread", lambda: THREAD in thread_names(program.proc.pid))
            overlays = pair.x(index, "/usr/bin/python3", "-c", OVERLAYS).stdout.strip()
            assert overlays == "", f"{program.name}: an overlay is mapped with no crossing: {overlays}"
        for program in (pair.a, pair.b):
            program.quit()  # asserts exit code 0: the effects thread was joined
    print("effects threads up on both displays, nothing mapped, orderly stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
