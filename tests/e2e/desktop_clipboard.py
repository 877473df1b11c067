#!/usr/bin/python3
"""The clipboard between two desktops: text copied with xclip on one display
pastes with `xclip -o` on the other, both ways; a folder copied on A appears
on B as a uri-list into B's mount of pasted files, and `cp -r` from there
starts while the transfer still runs and ends byte for byte; restarted
without a place to mount, B gets the next folder only once complete, as
paths into its staging folder.

Usage: desktop_clipboard.py <wickerfrond-headless>. Needs root and FUSE (the
file case is skipped without /dev/fuse).
"""

import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_pair import DesktopPair  # noqa: E402
from two_hosts import (file_size, paste_cache, same_tree, shape_link, staged_size, state_of,  # noqa: E402
                       unshape_link, wait_until)


def runtime_dir(home):
    """Each harness gets a runtime folder of its own, where it mounts pasted files."""
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    return {"XDG_RUNTIME_DIR": f"{home}/run"}


def copy(pair, index, data, target="UTF8_STRING"):
    """Copies `data` on a display as an application would (xclip stays the
    owner in the background)."""
    pair.x(index, "sh", "-c", f"printf %s \"$0\" | xclip -selection clipboard -t '{target}' -i >/dev/null 2>&1",
           data)


def paste(pair, index, target="UTF8_STRING"):
    r = pair.x(index, "xclip", "-selection", "clipboard", "-t", target, "-o", check=False)
    return r.stdout if r.returncode == 0 else None


def offered_on_b(pair, place, what, timeout):
    """B's clipboard as a uri-list once it names something under `place`."""
    listed = []

    def offered():
        listed[:] = [paste(pair, 1, "text/uri-list")]
        return bool(listed[0]) and place in listed[0]

    wait_until(what, offered, timeout, programs=(pair.a, pair.b))
    return listed[0]


def text_both_ways(pair):
    programs = (pair.a, pair.b)
    copy(pair, 0, "copied on A \u00e9\u20ac")
    wait_until("A's text on B", lambda: paste(pair, 1) == "copied on A \u00e9\u20ac", programs=programs)
    copy(pair, 1, "and back from B")
    wait_until("B's text on A", lambda: paste(pair, 0) == "and back from B", programs=programs)
    # No echo: A's clipboard keeps B's text and B's keeps its own.
    time.sleep(1)
    assert paste(pair, 1) == "and back from B"
    assert paste(pair, 0) == "and back from B"


def folder_pastes_before_it_arrives(pair, root):
    programs = (pair.a, pair.b)
    src = f"{root}/src/folder"
    os.makedirs(f"{src}/sub/empty-folder")
    with open(f"{src}/a.txt", "w") as f:
        f.write("alpha\n")
    big_size = 48 << 20
    with open(f"{src}/sub/big.bin", "wb") as f:
        for _ in range(big_size >> 20):
            f.write(os.urandom(1 << 20))
    open(f"{src}/sub/empty.txt", "w").close()
    # A slow link keeps the transfer running until cp has begun, however late
    # a busy machine starts it; it is let go once cp has written part of the
    # big file before that file has all arrived.
    shape_link(pair.hosts.names[0], "8mbit")

    copy(pair, 0, "file://" + urllib.parse.quote(src) + "\r\n", "text/uri-list")
    mount = f"{pair.b.home}/run/wickerfrond/paste/"
    listed = offered_on_b(pair, mount, "the folder offered on B", 60)
    lines = [l for l in listed.splitlines() if l and not l.startswith("#")]
    assert len(lines) == 1, listed
    pasted = urllib.parse.unquote(lines[0][len("file://"):])
    assert pasted.startswith(mount) and pasted.endswith("/folder"), pasted
    assert "x-special/gnome-copied-files" in paste(pair, 1, "TARGETS")

    # The mount is in B's own mount namespace: paste from inside it.
    dest = f"{root}/dest"
    os.makedirs(dest)
    cp = subprocess.Popen(["nsenter", "-t", str(pair.b.proc.pid), "-m", "cp", "-r", pasted, dest],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    overlap = []

    def copied():
        written = file_size(f"{dest}/folder/sub/big.bin")
        staged = staged_size(pair.b, "folder/sub/big.bin")
        if written and staged is not None and staged < big_size:
            if not overlap:
                shape_link(pair.hosts.names[0], "60mbit")
            overlap.append((written, staged))
        return cp.poll() is not None

    wait_until("cp -r from the mount", copied, 300, programs=programs)
    out = cp.stdout.read()
    assert cp.returncode == 0, out
    assert overlap, "cp wrote nothing before the transfer ended"
    assert same_tree(src, f"{dest}/folder")


def folder_pastes_once_complete_without_fuse(pair, root):
    """B restarted without a runtime folder has no mount: the folder goes on
    its clipboard only once complete, as paths into its staging folder."""
    pair.b.quit()
    pair.program_env = None
    pair.b = pair.start(1)
    pair.b.wait("ready", lambda p: p.state().get("phase") == "ready")
    pair.b.wait("A back", lambda p: state_of(p, pair.a_id) == "connected", 60)
    pair.a.wait("B back", lambda p: state_of(p, pair.b_id) == "connected", 60)
    pair.b.wait("sync on", lambda p: p.state().get("enabled"))
    src = f"{root}/src2/tree"
    os.makedirs(f"{src}/inner")
    with open(f"{src}/inner/data.bin", "wb") as f:
        f.write(os.urandom(3 << 20))
    copy(pair, 0, "file://" + urllib.parse.quote(src) + "\r\n", "text/uri-list")
    cache = paste_cache(pair.b)
    listed = offered_on_b(pair, cache, "the tree offered on B from its staging folder", 120)
    path = urllib.parse.unquote(listed.splitlines()[0][len("file://"):])
    assert path.startswith(cache) and path.endswith("/tree"), path
    # Complete when offered: every byte is already there.
    assert same_tree(src, path)


def main():
    if len(sys.argv) < 2:
        print("usage: desktop_clipboard.py <wickerfrond-headless>", file=sys.stderr)
        return 2
    with DesktopPair(sys.argv[1], program_env=runtime_dir) as pair:
        for p in (pair.a, pair.b):
            assert p.act({"type": "sync", "enabled": True}) is None
            p.wait("sync on", lambda p: p.state().get("enabled"))
        text_both_ways(pair)
        print("text: both ways")
        if os.path.exists("/dev/fuse"):
            folder_pastes_before_it_arrives(pair, pair.root)
            print("folder: pasted from the mount while it arrived")
        else:
            print("folder: skipped (no /dev/fuse)")
        unshape_link(pair.hosts.names[0])
        folder_pastes_once_complete_without_fuse(pair, pair.root)
        print("folder without FUSE: pasted once complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
