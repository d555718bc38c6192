#!/usr/bin/python3
"""Looks at an X server the way a user would: which top-level windows carry a title, where
they are, their size hints and icon, the colour of pixels; can save a screenshot, close a window
through its window manager protocol and click at a point (XTEST).

usage: x11_inspect.py DISPLAY find TITLE
       x11_inspect.py DISPLAY pixels WINDOW X,Y [X,Y ...]
       x11_inspect.py DISPLAY screenshot WINDOW PNG [X,Y ...]
       x11_inspect.py DISPLAY close WINDOW
       x11_inspect.py DISPLAY click WINDOW X Y

Every command prints one JSON value. WINDOW is the id "find" reported. "screenshot" saves the
window's contents as PNG and prints its size and the colours at the points, read from that
same capture.
"""
import json
import sys

from Xlib import X, Xatom, display
from Xlib.ext import xtest
from Xlib.protocol import event


def title_of(d, w):
    prop = w.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
    if prop is not None and prop.value:
        return prop.value.decode("utf-8", "replace")
    name = w.get_wm_name()
    if isinstance(name, bytes):
        name = name.decode("latin-1")
    return name or ""


def find(d, title):
    root = d.screen().root
    found = []
    for w in root.query_tree().children:
        try:
            if title_of(d, w) != title:
                continue
            attrs = w.get_attributes()
            geom = w.get_geometry()
            pos = w.translate_coords(root, 0, 0)
            hints = w.get_wm_normal_hints()
            icon = w.get_full_property(d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
            found.append({
                "id": w.id,
                "mapped": attrs.map_state == X.IsViewable,
                "x": -pos.x, "y": -pos.y,
                "width": geom.width, "height": geom.height,
                "minWidth": hints.min_width if hints and hints.flags & 16 else None,
                "minHeight": hints.min_height if hints and hints.flags & 16 else None,
                "icon": icon is not None and len(icon.value) > 2,
            })
        except Exception:  # a window that went away while we looked
            continue
    return found


def window(d, wid):
    return d.create_resource_object("window", int(wid))


def pixels(d, wid, points):
    w = window(d, wid)
    out = []
    for p in points:
        x, y = (int(v) for v in p.split(","))
        img = w.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
        b, g, r = img.data[0], img.data[1], img.data[2]
        out.append([r, g, b])
    return out


def screenshot(d, wid, path, points):
    from PIL import Image

    w = window(d, wid)
    geom = w.get_geometry()
    img = w.get_image(0, 0, geom.width, geom.height, X.ZPixmap, 0xFFFFFFFF)
    if img.depth != 24 or len(img.data) != geom.width * geom.height * 4:
        raise SystemExit("unexpected image layout: depth %d, %d bytes" % (img.depth, len(img.data)))
    shot = Image.frombytes("RGB", (geom.width, geom.height), bytes(img.data), "raw", "BGRX")
    shot.save(path, "PNG")
    out = []
    for p in points:
        x, y = (int(v) for v in p.split(","))
        out.append(list(shot.getpixel((x, y))))
    return {"width": geom.width, "height": geom.height, "pixels": out}


def close(d, wid):
    w = window(d, wid)
    proto = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.sync()
    return True


def click(d, wid, x, y):
    w = window(d, wid)
    root = d.screen().root
    pos = w.translate_coords(root, 0, 0)
    xtest.fake_input(d, X.MotionNotify, x=-pos.x + int(x), y=-pos.y + int(y))
    d.sync()
    xtest.fake_input(d, X.ButtonPress, 1)
    d.sync()
    xtest.fake_input(d, X.ButtonRelease, 1)
    d.sync()
    return True


def main():
    d = display.Display(sys.argv[1])
    cmd, args = sys.argv[2], sys.argv[3:]
    if cmd == "find":
        result = find(d, args[0])
    elif cmd == "pixels":
        result = pixels(d, args[0], args[1:])
    elif cmd == "screenshot":
        result = screenshot(d, args[0], args[1], args[2:])
    elif cmd == "close":
        result = close(d, args[0])
    elif cmd == "click":
        result = click(d, args[0], args[1], args[2])
    else:
        raise SystemExit("unknown command " + cmd)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
