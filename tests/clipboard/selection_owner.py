#!/usr/bin/python3
"""A CLIPBOARD owner for the clipboard's X11 tests.

    selection_owner.py --target NAME=FILE [--target ...] [--incr BYTES]
                       [--delay MS] [--refuse] [--manager]

Takes CLIPBOARD (and, with --manager, CLIPBOARD_MANAGER too) on $DISPLAY and
serves TARGETS plus each NAME with the bytes of FILE. Values longer than
--incr bytes go in INCR pieces of that size. --delay waits before every
answer; --refuse answers every conversion but TARGETS with no property.
Prints "ready" once it owns the selection, and "served NAME BYTES" after each
whole value; exits when it loses the selection or on SIGTERM.
"""
import argparse
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", action="append", default=[])
    p.add_argument("--incr", type=int, default=0)
    p.add_argument("--delay", type=int, default=0)
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--manager", action="store_true")
    a = p.parse_args()

    d = display.Display()
    w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    atom = lambda name: d.intern_atom(name)
    values = {}
    for spec in a.target:
        name, path = spec.split("=", 1)
        with open(path, "rb") as f:
            values[atom(name)] = (name, f.read())
    CLIPBOARD, TARGETS, INCR = atom("CLIPBOARD"), atom("TARGETS"), atom("INCR")
    w.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"test owner")
    d.sync()
    if a.manager:  # a clipboard manager owns its own selection before it takes content over
        w.set_selection_owner(atom("CLIPBOARD_MANAGER"), X.CurrentTime)
        d.sync()
    w.set_selection_owner(CLIPBOARD, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(CLIPBOARD) != w:
        sys.exit("could not own CLIPBOARD")
    print("ready", flush=True)

    pending = {}  # (requestor id, property) -> [requestor, type, data, offset, name]
    while True:
        e = d.next_event()
        if e.type == X.SelectionClear and e.atom == CLIPBOARD:
            return
        if e.type == X.SelectionRequest:
            if a.delay:
                time.sleep(a.delay / 1000)
            prop = e.property or e.target
            ok = True
            if e.target == TARGETS:
                e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(values))
            elif e.target in values and not a.refuse:
                name, data = values[e.target]
                if a.incr and len(data) > a.incr:
                    e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                    e.requestor.change_property(prop, INCR, 32, [len(data)])
                    pending[(e.requestor.id, prop)] = [e.requestor, e.target, data, 0, name]
                else:
                    e.requestor.change_property(prop, e.target, 8, data)
                    print("served", name, len(data), flush=True)
            else:
                ok = False
            notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                           target=e.target, property=prop if ok else X.NONE)
            e.requestor.send_event(notify)
            d.flush()
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            key = (e.window.id, e.atom)
            if key in pending:
                requestor, target, data, offset, name = pending[key]
                piece = data[offset:offset + a.incr]
                requestor.change_property(e.atom, target, 8, piece)
                pending[key][3] = offset + len(piece)
                if not piece:
                    del pending[key]
                    print("served", name, len(data), flush=True)
                d.flush()


if __name__ == "__main__":
    main()
