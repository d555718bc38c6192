#!/usr/bin/python3
"""A plain X client window for the SDK's desktop tests: one colour, a title (UTF-8 allowed),
WM_CLASS and _NET_WM_PID; it logs what reaches it as JSON lines.

usage: x11_client.py DISPLAY TITLE R,G,B WIDTHxHEIGHT+X+Y LOG

Prints {"hwnd": id} once the window is mapped. Reads commands from standard input, one a
line: "unmap", "map", "destroy" (each answered with {"done": command}); ends at end of input.
Logged events: button presses and releases, motion with a button held, key presses (with the
text the key gives), focus in and out, each with window-relative coordinates.
"""
import json
import os
import select
import sys

from Xlib import X, XK, Xatom, display


def main():
    disp, title, colour, geometry, log_path = sys.argv[1:6]
    r, g, b = (int(v) for v in colour.split(","))
    size, _, rest = geometry.partition("+")
    width, height = (int(v) for v in size.split("x"))
    x, y = (int(v) for v in rest.split("+"))
    d = display.Display(disp)
    screen = d.screen()
    pixel = (r << 16) | (g << 8) | b  # TrueColor depth 24
    w = screen.root.create_window(
        x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=pixel, override_redirect=False,
        event_mask=(X.ExposureMask | X.ButtonPressMask | X.ButtonReleaseMask | X.KeyPressMask
                    | X.ButtonMotionMask | X.FocusChangeMask | X.StructureNotifyMask))
    w.set_wm_name(title.encode("utf-8", "replace").decode("latin-1", "replace"))
    w.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8,
                      title.encode("utf-8"))
    w.set_wm_class("quorvixtest", "QuorvixTest")
    w.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
    w.map()
    d.sync()
    log = open(log_path, "a", encoding="utf-8")

    def write(record):
        log.write(json.dumps(record, ensure_ascii=False) + "\n")
        log.flush()

    announced = False
    fd = d.fileno()
    inp = sys.stdin.fileno()
    open_input = True
    while True:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.MapNotify and not announced:
                announced = True
                print(json.dumps({"hwnd": w.id}), flush=True)
            elif e.type in (X.ButtonPress, X.ButtonRelease):
                write({"event": "press" if e.type == X.ButtonPress else "release",
                       "button": e.detail, "x": e.event_x, "y": e.event_y})
            elif e.type == X.MotionNotify:
                write({"event": "motion", "x": e.event_x, "y": e.event_y})
            elif e.type == X.KeyPress:
                index = 1 if e.state & X.ShiftMask else 0
                sym = d.keycode_to_keysym(e.detail, index) or d.keycode_to_keysym(e.detail, 0)
                name = XK.keysym_to_string(sym)
                if sym >= 0x01000000:
                    text = chr(sym - 0x01000000)
                elif 0x20 <= sym <= 0xFF:
                    text = chr(sym)
                else:
                    text = ""
                write({"event": "key", "keysym": sym, "name": name or "", "text": text,
                       "state": e.state})
            elif e.type == X.FocusIn:
                write({"event": "focus_in"})
            elif e.type == X.FocusOut:
                write({"event": "focus_out"})
            elif e.type == X.MappingNotify:
                d.refresh_keyboard_mapping(e)
        fds = [fd] + ([inp] if open_input else [])
        ready, _, _ = select.select(fds, [], [], 1.0)
        if inp in ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            command = line.strip()
            if command == "unmap":
                w.unmap()
            elif command == "map":
                w.map()
            elif command == "destroy":
                w.destroy()
            d.sync()
            print(json.dumps({"done": command}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
