#!/usr/bin/python3
"""Answers the uninstaller's question dialog and reads its outcome dialog, as
a user would, through the accessibility bus of the display in DISPLAY (the
session bus in DBUS_SESSION_BUS_ADDRESS leads to it).

Usage: uninstall_dialogs.py <answer button> <check box> <close button> <screenshot.png>

Waits for the question with the check box <check box> checked, presses
<answer button>, waits for the outcome dialog, saves a picture of the screen
to <screenshot.png>, prints the outcome dialog's texts as a JSON list and
closes it with <close button>. Exits 1 when a dialog does not come.
"""
import json
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
from PIL import Image  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib import display as xdisplay  # noqa: E402

TIMEOUT = 60
# A call waits up to 30 s for the dialog's answer, in place of the library's
# 0.8 s: on a busy machine a dialog can answer later than that, and a call
# past the limit fails though the press still happens.
Atspi.set_timeout(30000, 30000)


def descendants(accessible):
    yield accessible
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            yield from descendants(child)


def wait_for(matches, what):
    """The first accessible of any application on the display that matches."""
    until = time.monotonic() + TIMEOUT
    while time.monotonic() < until:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            for accessible in descendants(app):
                try:
                    if matches(accessible):
                        return accessible
                except gi.repository.GLib.Error:
                    pass
        time.sleep(0.2)
    print(f"uninstall_dialogs.py: no {what} within {TIMEOUT} s", file=sys.stderr)
    sys.exit(1)


def named(role, name):
    return lambda a: a.get_role() == role and a.get_name() == name


def window_of(accessible):
    while accessible.get_role() not in (Atspi.Role.ALERT, Atspi.Role.DIALOG, Atspi.Role.FRAME):
        parent = accessible.get_parent()
        if parent is None or parent.get_role() == Atspi.Role.APPLICATION:
            break
        accessible = parent
    return accessible


def press(button):
    Atspi.Action.do_action(button, 0)


def screenshot(path):
    screen = xdisplay.Display(os.environ["DISPLAY"]).screen()
    geometry = screen.root.get_geometry()
    image = screen.root.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    Image.frombytes("RGB", (geometry.width, geometry.height), image.data, "raw", "BGRX").save(path)


def main(answer, check_box, close, picture):
    Atspi.init()
    box = wait_for(named(Atspi.Role.CHECK_BOX, check_box), f"check box {check_box!r}")
    if not box.get_state_set().contains(Atspi.StateType.CHECKED):
        print(f"uninstall_dialogs.py: {check_box!r} is not checked", file=sys.stderr)
        return 1
    question = window_of(box)
    press(next(a for a in descendants(question) if named(Atspi.Role.PUSH_BUTTON, answer)(a)))

    closing = wait_for(named(Atspi.Role.PUSH_BUTTON, close), f"outcome dialog with a {close!r} button")
    outcome = window_of(closing)
    texts = [a.get_name() for a in descendants(outcome) if a.get_role() == Atspi.Role.LABEL and a.get_name()]
    time.sleep(0.5)  # drawn
    screenshot(picture)
    print(json.dumps(texts, ensure_ascii=False))
    press(closing)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
