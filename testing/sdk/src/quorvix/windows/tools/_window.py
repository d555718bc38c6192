"""The tool's own window on the X server that DISPLAY names.

The window lives as long as the tool: closing it (the window manager's close, or the window
being destroyed) ends the tool with status 0. A display that cannot be had is a ToolWindowError
whose text is what the user should read.
"""

import importlib.machinery
import importlib.util
import os
import select
import sys

# Where Debian keeps python3-xlib (and six, which it needs). A project environment rarely has
# python-xlib of its own; the system's copy is pure Python and serves any CPython 3.
SYSTEM_PACKAGES = ("/usr/lib/python3/dist-packages",)

WIDTH, HEIGHT = 480, 240


class ToolWindowError(RuntimeError):
    pass


def _load_from(name, folders):
    spec = importlib.machinery.PathFinder.find_spec(name, list(folders))
    if spec is None or spec.loader is None:
        raise ImportError("No module named %r in %s" % (name, ", ".join(folders)))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    # Another interpreter's byte code has no place in the system's folders.
    writes, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    finally:
        sys.dont_write_bytecode = writes
    return module


def _xlib():
    try:
        import Xlib.display  # noqa: F401
        return
    except ImportError as own:
        first = own
    # Only the two packages are taken from the system, nothing else of its site folder.
    try:
        try:
            import six  # noqa: F401
        except ImportError:
            _load_from("six", SYSTEM_PACKAGES)
        _load_from("Xlib", SYSTEM_PACKAGES)
        import Xlib.display  # noqa: F401
    except ImportError as e:
        raise ToolWindowError("缺少 python-xlib（%s；%s）" % (first, e))


def _connect(name):
    if not name:
        raise ToolWindowError("没有可用的图形桌面（未设置 DISPLAY）")
    _xlib()
    from Xlib import display
    try:
        return display.Display(name)
    except Exception as e:  # a bad name, no server, refused authorisation, a bad port
        raise ToolWindowError("无法连接图形桌面 %s（%s）" % (name, e))


def _set_text(d, w, prop, text):
    w.change_property(d.intern_atom(prop), d.intern_atom("UTF8_STRING"), 8, text.encode("utf-8"))


def run(tool, title, project, announce):
    """Shows the window and returns once it is closed. announce(window_id, display) is called
    when the window has been mapped."""
    name = os.environ.get("DISPLAY", "").strip()
    d = _connect(name)
    from Xlib import X, Xatom, error

    try:
        screen = d.screen()
        w = screen.root.create_window(
            0, 0, WIDTH, HEIGHT, 0, screen.root_depth,
            background_pixel=screen.white_pixel,
            event_mask=X.ExposureMask | X.StructureNotifyMask,
        )
        _set_text(d, w, "_NET_WM_NAME", title)
        _set_text(d, w, "WM_NAME", title)
        w.set_wm_class("quorvix-tool-" + tool, "QuorvixTool")
        w.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
        delete = d.intern_atom("WM_DELETE_WINDOW")
        w.set_wm_protocols([delete])
        w.set_wm_normal_hints(flags=16, min_width=240, min_height=120)
        gc = w.create_gc(foreground=screen.black_pixel, background=screen.white_pixel)
        w.map()
        d.sync()
    except (error.XError, error.ConnectionClosedError, OSError) as e:
        raise ToolWindowError("无法在图形桌面 %s 上打开窗口（%s）" % (name, e))
    announce(w.id, name)

    # The server's built-in font has Latin-1 only; the title carries the tool's own name.
    lines = ["Quorvix SDK tool: %s" % tool,
             "project: %s" % project.encode("ascii", "replace").decode(),
             "Close this window to end the tool."]
    try:
        while True:
            while d.pending_events():
                ev = d.next_event()
                if ev.type == X.Expose and ev.count == 0:
                    for i, line in enumerate(lines):
                        w.draw_text(gc, 16, 32 + 22 * i, line)
                    d.flush()
                elif ev.type == X.ClientMessage and ev.window.id == w.id and ev.data[1][0] == delete:
                    w.destroy()
                    d.close()
                    return
                elif ev.type == X.DestroyNotify and ev.window.id == w.id:
                    d.close()
                    return
            d.flush()
            select.select([d], [], [])
    except (error.ConnectionClosedError, OSError) as e:
        raise ToolWindowError("与图形桌面 %s 的连接已断开（%s）" % (name, e))
