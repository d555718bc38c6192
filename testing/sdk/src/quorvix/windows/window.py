"""Windows of the desktop, by handle."""

import re

from quorvix.windows._desktop import backend, whole


class Window:
    """A top-level or child window, named by its handle (the X window id under X11)."""

    def __init__(self, hwnd):
        self.hwnd = int(hwnd)

    def __repr__(self):
        return "Window(%d)" % self.hwnd

    def __eq__(self, other):
        return isinstance(other, Window) and other.hwnd == self.hwnd

    def __hash__(self):
        return hash(self.hwnd)

    # ---------------------------------------------------------------- lookup
    @classmethod
    def active(cls):
        """The window that has the keyboard focus, or None."""
        h = backend().active()
        return cls(h) if h else None

    @classmethod
    def find_all(cls, process_name=None, title_re=None, class_name=None, visible_only=True):
        """Top-level windows matching every given condition: process name and class name
        exactly, title by regular-expression search."""
        b = backend()
        pattern = re.compile(title_re) if title_re else None
        found = []
        for h in b.windows():
            if not b.exists(h):
                continue
            if visible_only and not b.visible(h):
                continue
            if process_name and b.process_name(h) != process_name:
                continue
            if class_name and b.class_name(h) != class_name:
                continue
            if pattern is not None and not pattern.search(b.title(h)):
                continue
            found.append(cls(h))
        return found

    def find_children(self, class_name=None):
        b = backend()
        return [Window(h) for h in b.children(self.hwnd)
                if class_name is None or b.class_name(h) == class_name]

    # ---------------------------------------------------------------- state
    @property
    def is_valid(self):
        return backend().exists(self.hwnd)

    @property
    def is_visible(self):
        return backend().visible(self.hwnd)

    @property
    def title(self):
        return backend().title(self.hwnd)

    @property
    def process_name(self):
        return backend().process_name(self.hwnd)

    @property
    def class_name(self):
        return backend().class_name(self.hwnd)

    @property
    def app_name(self):
        return backend().app_name(self.hwnd)

    @property
    def pid(self):
        return backend().pid(self.hwnd)

    @property
    def rect(self):
        """(left, top, right, bottom) of the whole window on the screen."""
        return backend().window_rect(self.hwnd)

    @property
    def client_rect(self):
        """(left, top, right, bottom) of the client area on the screen."""
        return backend().client_rect(self.hwnd)

    def activate(self):
        return backend().activate(self.hwnd)

    def is_active(self):
        return backend().active() == self.hwnd

    # ---------------------------------------------------------------- images
    def capture(self, force_activate=False):
        """The client area as a Pillow image, or None when the window is gone or hidden."""
        b = backend()
        if force_activate:
            b.activate(self.hwnd)
        return b.capture_window(self.hwnd)

    # ---------------------------------------------------------------- input
    def _screen_point(self, x, y):
        client = backend().client_rect(self.hwnd)
        if client is None:
            raise RuntimeError("window %d no longer exists" % self.hwnd)
        return client[0] + whole(x), client[1] + whole(y)

    def click(self, x, y, clicks=1, button="left", duration=0.0):
        """Clicks at a point of the client area."""
        sx, sy = self._screen_point(x, y)
        backend().click(sx, sy, clicks, button, duration, hwnd=self.hwnd, client=(whole(x), whole(y)))

    def drag(self, x1, y1, x2, y2, duration=0.3):
        a = self._screen_point(x1, y1)
        z = self._screen_point(x2, y2)
        backend().drag(a[0], a[1], z[0], z[1], duration, hwnd=self.hwnd,
                       client=(whole(x1), whole(y1), whole(x2), whole(y2)))

    def type_text(self, text):
        """Types text into the window, focusing it first."""
        b = backend()
        b.activate(self.hwnd)
        b.type_text(str(text), hwnd=self.hwnd)


from quorvix.windows._selector import Selector  # noqa: E402  (uses Window)

__all__ = ["Window", "Selector"]
