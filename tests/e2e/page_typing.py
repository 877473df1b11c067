#!/usr/bin/python3
"""Typing into the page is drawn, under each input method GTK may choose.

The program runs on a host of its own (a network namespace with its own Xvfb
and session bus), once per input method: the X input method (what GTK picks
for Japanese, Korean, Chinese and Thai, or for GTK_IM_MODULE=xim; on a
display without an input method server Xlib's own local method answers) and
GTK's simple one. Each time the address field is opened through the
accessibility bus, clicked and typed into with XTest keys; the page must hold
the typed text (read over the accessibility bus) and the screen must show it:
dark text pixels appear in the field's rectangle of the root window. A window
that stops drawing keeps the field as it was before the keys, with the page
behind it already holding the text.

Usage: page_typing.py <path of wickerfrond>
Needs root (it creates and removes its own namespace). The checks run inside
`dbus-run-session` (this script re-runs itself there with --inner); each
input method's screenshots (the field before and after the keys, and the
whole screen) are kept as PNG files after a failure, in a folder the output
names.
"""

import faulthandler
import functools
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop_host  # noqa: E402
from desktop_host import DesktopHost, home_env, said_how_it_ended, stop  # noqa: E402

WAIT = 90.0
TYPED = "172.16.100.200"
# Typed text is dark grey on a white field; the example text (#a9a9a9), the
# border and the focus ring are all lighter than this in some channel.
DARK = 140
# Fourteen characters of 13 px text leave well over twice this many dark
# pixels; the field without typed text leaves none but the caret's (18).
TEXT_PIXELS = 60

# (label, variables for the program): each input method GTK may choose here.
INPUT_METHODS = [
    ("xim", {"GTK_IM_MODULE": "xim"}),
    ("simple", {"GTK_IM_MODULE": "gtk-im-context-simple"}),
]

wait_for = functools.partial(desktop_host.wait_for, timeout=WAIT, step=0.25)


# ---------------------------------------------------------------- inner side

def grab(rect):
    """The root window's pixels in `rect` (x, y, width, height) as rows of
    (r, g, b) bytes."""
    from Xlib import X, display
    d = display.Display()
    try:
        x, y, w, h = rect
        raw = d.screen().root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF).data
    finally:
        d.close()
    rows = []
    for row in range(h):
        line = raw[row * w * 4:(row + 1) * w * 4]
        rows.append(bytes(b for i in range(0, len(line), 4) for b in (line[i + 2], line[i + 1], line[i])))
    return rows


def dark_pixels(rows):
    return sum(1 for line in rows for i in range(0, len(line), 3) if max(line[i:i + 3]) < DARK)


def save_png(rows, path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    width, height = len(rows[0]) // 3, len(rows)
    body = zlib.compress(b"".join(b"\0" + line for line in rows))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", body) + chunk(b"IEND", b""))


def screen_size():
    from Xlib import display
    d = display.Display()
    try:
        s = d.screen()
        return s.width_in_pixels, s.height_in_pixels
    finally:
        d.close()


def type_into_field(program, home, label, extra):
    """Runs the program with `extra` in its environment, types into the
    address field and returns (dark pixels before, after, page text)."""
    from page_program import accessibility, sharing_page, text_of
    Atspi = accessibility()

    env = dict(os.environ)
    env.update(home_env(home, "TypingHost"), LANG="C.UTF-8", GTK_A11Y="atspi")
    for name in ("LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "NO_AT_BRIDGE", "GTK_IM_MODULE", "XMODIFIERS"):
        env.pop(name, None)
    env.update(extra)
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    log_path = f"{home}/program.log"
    with open(log_path, "w") as log:
        proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)

    def find(role, name):
        found = [node for r, n, node in sharing_page() or [] if r == role and n == name]
        return found[0] if found else None

    def address_field():
        return find("entry", "Other PC\u2019s IP address")

    def enabled(node):
        return node is not None and node.get_state_set().contains(Atspi.StateType.ENABLED)

    try:
        wait_for("the program's state on the page",
                 lambda: "Looking for nearby PCs" in " ".join(text_of(n) for _, _, n in sharing_page() or []))
        disclosure = wait_for("the connect-by-address button", lambda: find("push button", "Connect by IP address"))
        field = address_field()
        if field is None or not field.get_state_set().contains(Atspi.StateType.SHOWING):
            Atspi.Action.do_action(disclosure, 0)
        field = wait_for("the address field, usable",
                         lambda: (lambda f: f if enabled(f) else None)(address_field()))

        # The field's rectangle on the screen, kept inside the screen.
        def rect():
            box = Atspi.Component.get_extents(field, Atspi.CoordType.SCREEN)
            width, height = screen_size()
            x, y = max(box.x, 0), max(box.y, 0)
            w, h = min(box.width, width - x), min(box.height, height - y)
            return (x, y, w, h) if w > 8 and h > 8 else None
        area = wait_for("the address field on the screen", rect)
        cx, cy = area[0] + area[2] // 2, area[1] + area[3] // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(cx), str(cy), "click", "1"], check=True, timeout=30)
        wait_for("the address field focused", lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED))
        before = grab(area)
        save_png(before, f"{home}/{label}-before.png")
        subprocess.run(["xdotool", "type", "--delay", "40", TYPED], check=True, timeout=60)
        try:
            wait_for("the typed text in the page", lambda: text_of(field) == TYPED)
        except AssertionError:
            # What the field holds, read through the object the keys were
            # typed into and through the page as it is now, and the screen.
            again = address_field()
            print(f"{label}: the field holds {text_of(field)!r}; found again, {text_of(again) if again else None!r}",
                  file=sys.stderr)
            save_png(grab((0, 0) + screen_size()), f"{home}/{label}-screen.png")
            raise
        # The page holds the text; the screen must come to show it.
        shown = [before]

        def drawn():
            shown[0] = grab(area)
            return dark_pixels(shown[0]) >= TEXT_PIXELS
        try:
            wait_for("the typed text drawn on the screen", drawn, timeout=30.0)
        finally:
            save_png(shown[0], f"{home}/{label}-after.png")
            save_png(grab((0, 0) + screen_size()), f"{home}/{label}-screen.png")
        return dark_pixels(before), dark_pixels(shown[0]), text_of(field)
    except BaseException:
        print(f"---- {label}: program output", file=sys.stderr)
        with open(log_path, errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        raise
    finally:
        stop(proc)


def inner(program, root):
    failures = []
    for label, extra in INPUT_METHODS:
        try:
            before, after, text = type_into_field(program, f"{root}/{label}", label, extra)
            print(f"{label}: the page holds {text!r}; dark pixels in the field {before} -> {after}", flush=True)
        except AssertionError as e:
            failures.append(f"{label}: {e}")
            print(f"{label}: FAILED: {e}", flush=True)
    assert not failures, "; ".join(failures)


# ---------------------------------------------------------------- outer side

def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        faulthandler.enable()  # a crash shows every thread's stack
        inner(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    with DesktopHost("wf-typing-e2e-") as host:
        os.makedirs(f"{host.root}/run", mode=0o700)
        result = subprocess.run(
            ["ip", "netns", "exec", host.ns, "dbus-run-session", "--", "/usr/bin/python3",
             os.path.abspath(__file__), "--inner", program, host.root],
            env=host.x.env({"HOME": host.root, "XDG_RUNTIME_DIR": f"{host.root}/run"}), timeout=WAIT * 6)
        # The screenshots outlive the host's folder after a failure, or when
        # WF_KEEP_SCREENSHOTS names a folder for them.
        keep = os.environ.get("WF_KEEP_SCREENSHOTS") or (
            tempfile.mkdtemp(prefix="wf-typing-shots-") if result.returncode else None)
        if keep:
            os.makedirs(keep, exist_ok=True)
            for label, _ in INPUT_METHODS:
                for name in glob.glob(f"{host.root}/{label}/*.png"):
                    shutil.copy(name, keep)
            print(f"screenshots: {keep}", flush=True)
        return said_how_it_ended("the inner side", result.returncode)


if __name__ == "__main__":
    sys.exit(main())
