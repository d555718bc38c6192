"""The SDK's desktop over an X server: python-xlib for windows, focus, geometry and XTest
input, Pillow for images. Window handles are X window ids."""

import threading
import time

from quorvix.windows._desktop import DesktopUnavailable, key_name, pillow


class X11Desktop:
    def __init__(self, name):
        try:
            from Xlib import X, XK, Xatom, display, error
            from Xlib.ext import xtest
        except ImportError as e:
            raise DesktopUnavailable("python-xlib is not installed: %s" % e)
        self._X, self._XK, self._Xatom, self._error, self._xtest = X, XK, Xatom, error, xtest
        self.name = name
        try:
            self._d = display.Display(name)
        except Exception as e:  # DisplayError, DisplayNameError, socket errors
            raise DesktopUnavailable("cannot open display %s: %s" % (name, e))
        self._root = self._d.screen().root
        self._lock = threading.RLock()
        self._spare = {}  # keysym -> keycode we mapped it to

    # ---------------------------------------------------------------- helpers
    def _atom(self, name):
        return self._d.intern_atom(name)

    def _win(self, hwnd):
        return self._d.create_resource_object("window", int(hwnd))

    def _prop(self, w, name, kind=None):
        try:
            p = w.get_full_property(self._atom(name), kind or self._X.AnyPropertyType)
        except self._error.XError:
            return None
        return None if p is None else p.value

    def _viewable(self, w):
        try:
            return w.get_attributes().map_state == self._X.IsViewable
        except self._error.XError:
            return False

    # ---------------------------------------------------------------- windows
    def windows(self):
        with self._lock:
            listed = self._prop(self._root, "_NET_CLIENT_LIST")
            if listed is not None and len(listed):
                return [int(h) for h in listed]
            try:
                return [c.id for c in self._root.query_tree().children]
            except self._error.XError:
                return []

    def exists(self, hwnd):
        with self._lock:
            try:
                self._win(hwnd).get_geometry()
                return True
            except self._error.XError:
                return False

    def visible(self, hwnd):
        with self._lock:
            return self._viewable(self._win(hwnd))

    def title(self, hwnd):
        with self._lock:
            w = self._win(hwnd)
            v = self._prop(w, "_NET_WM_NAME", self._atom("UTF8_STRING"))
            if v:
                return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
            v = self._prop(w, "WM_NAME")
            if v:
                return v.decode("latin-1") if isinstance(v, bytes) else str(v)
            return ""

    def _wm_class(self, hwnd):
        v = self._prop(self._win(hwnd), "WM_CLASS", self._Xatom.STRING)
        if not v:
            return "", ""
        parts = (v.decode("latin-1") if isinstance(v, bytes) else str(v)).split("\0")
        return (parts[0] if parts else ""), (parts[1] if len(parts) > 1 else "")

    def class_name(self, hwnd):
        with self._lock:
            return self._wm_class(hwnd)[1]

    def app_name(self, hwnd):
        return self.class_name(hwnd)

    def pid(self, hwnd):
        with self._lock:
            v = self._prop(self._win(hwnd), "_NET_WM_PID", self._Xatom.CARDINAL)
            return int(v[0]) if v is not None and len(v) else 0

    def process_name(self, hwnd):
        pid = self.pid(hwnd)
        if pid <= 0:
            return ""
        try:
            with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def client_rect(self, hwnd):
        with self._lock:
            w = self._win(hwnd)
            try:
                g = w.get_geometry()
                pos = self._root.translate_coords(w, 0, 0)
            except self._error.XError:
                return None
            return (pos.x, pos.y, pos.x + g.width, pos.y + g.height)

    def window_rect(self, hwnd):
        client = self.client_rect(hwnd)
        if client is None:
            return None
        with self._lock:
            ext = self._prop(self._win(hwnd), "_NET_FRAME_EXTENTS", self._Xatom.CARDINAL)
        if ext is not None and len(ext) == 4:
            left, right, top, bottom = (int(e) for e in ext)
            return (client[0] - left, client[1] - top, client[2] + right, client[3] + bottom)
        return client

    def children(self, hwnd):
        with self._lock:
            try:
                return [c.id for c in self._win(hwnd).query_tree().children]
            except self._error.XError:
                return []

    def _top_level(self, w):
        """The child of the root that holds w (focus often sits on an inner window)."""
        try:
            while True:
                tree = w.query_tree()
                if tree.parent is None or tree.parent.id == self._root.id or tree.parent.id == 0:
                    return w.id
                w = tree.parent
        except self._error.XError:
            return 0

    def active(self):
        with self._lock:
            v = self._prop(self._root, "_NET_ACTIVE_WINDOW", self._Xatom.WINDOW)
            if v is not None and len(v) and int(v[0]):
                return int(v[0])
            focus = self._d.get_input_focus().focus
            if isinstance(focus, int) or focus is None:
                return 0
            return self._top_level(focus)

    def activate(self, hwnd):
        X = self._X
        with self._lock:
            w = self._win(hwnd)
            if not self._viewable(w):
                return False
            try:
                w.configure(stack_mode=X.Above)
                w.set_input_focus(X.RevertToParent, X.CurrentTime)
                self._d.sync()
            except self._error.XError:
                return False
        return self.active() == int(hwnd)

    # ---------------------------------------------------------------- images
    def capture_window(self, hwnd):
        """The window's pixels as an RGB image; None once it is gone or unmapped."""
        (Image,) = pillow("Image")
        X = self._X
        with self._lock:
            w = self._win(hwnd)
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    return None
                g = w.get_geometry()
                reply = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
            except self._error.XError:
                return None
            info = self._d.display.info
        width, height, data = g.width, g.height, reply.data
        if isinstance(data, str):
            data = data.encode("latin-1")
        bpp = next((f.bits_per_pixel for f in info.pixmap_formats if f.depth == reply.depth), 32)
        stride = len(data) // height if height else 0
        msb = info.image_byte_order == X.MSBFirst
        if bpp == 32:
            raw = "XRGB" if msb else "BGRX"
        elif bpp == 24:
            raw = "RGB" if msb else "BGR"
        elif bpp == 16:
            raw = "BGR;16"
        else:
            return None
        return Image.frombytes("RGB", (width, height), bytes(data), "raw", raw, stride)

    def capture_screen(self, bbox=None):
        (ImageGrab,) = pillow("ImageGrab")
        try:
            # Naming the display keeps Pillow on its X grab (it would otherwise try
            # gnome-screenshot where that program exists).
            image = ImageGrab.grab(bbox=bbox, xdisplay=self.name)
        except OSError:
            return None
        return image.convert("RGB") if image.mode != "RGB" else image

    def screen_size(self):
        s = self._d.screen()
        return (s.width_in_pixels, s.height_in_pixels)

    # ---------------------------------------------------------------- input (XTest)
    def _fake(self, kind, detail=0, x=None, y=None):
        if x is None:
            self._xtest.fake_input(self._d, kind, detail)
        else:
            self._xtest.fake_input(self._d, kind, detail, x=int(x), y=int(y))

    def _button(self, button):
        return {"left": 1, "middle": 2, "right": 3}.get(str(button).lower(), 1)

    def move(self, x, y):
        with self._lock:
            self._fake(self._X.MotionNotify, x=x, y=y)
            self._d.sync()

    def click(self, x, y, clicks=1, button="left", duration=0.0, **where):
        X, b = self._X, self._button(button)
        with self._lock:
            self._fake(X.MotionNotify, x=x, y=y)
            for i in range(max(1, int(clicks))):
                self._fake(X.ButtonPress, b)
                self._d.sync()
                if duration:
                    time.sleep(float(duration))
                self._fake(X.ButtonRelease, b)
                self._d.sync()

    def drag(self, x1, y1, x2, y2, duration=0.3, **where):
        X = self._X
        steps = max(2, min(60, int(float(duration) * 60)))
        with self._lock:
            self._fake(X.MotionNotify, x=x1, y=y1)
            self._fake(X.ButtonPress, 1)
            self._d.sync()
            for i in range(1, steps + 1):
                self._fake(X.MotionNotify, x=x1 + (x2 - x1) * i / steps, y=y1 + (y2 - y1) * i / steps)
                self._d.sync()
                time.sleep(float(duration) / steps)
            self._fake(X.ButtonRelease, 1)
            self._d.sync()

    def scroll(self, lines, direction="v", **where):
        horizontal = str(direction).lower().startswith("h")
        if horizontal:
            button = 7 if lines > 0 else 6
        else:
            button = 4 if lines > 0 else 5
        with self._lock:
            for _ in range(abs(int(lines))):
                self._fake(self._X.ButtonPress, button)
                self._fake(self._X.ButtonRelease, button)
            self._d.sync()

    def _keycode(self, keysym):
        """(keycode, needs shift) for a keysym, mapping a spare keycode when none has it."""
        if keysym in self._spare:
            return self._spare[keysym], False
        code = self._d.keysym_to_keycode(keysym)
        if code:
            if self._d.keycode_to_keysym(code, 0) == keysym:
                return code, False
            if self._d.keycode_to_keysym(code, 1) == keysym:
                return code, True
        info = self._d.display.info
        first, last = info.min_keycode, info.max_keycode
        mapping = self._d.get_keyboard_mapping(first, last - first + 1)
        used = set(self._spare.values())
        for i, syms in enumerate(mapping):
            kc = first + i
            if kc not in used and not any(syms):
                self._d.change_keyboard_mapping(kc, [(keysym,) * len(syms)])
                self._d.sync()
                self._spare[keysym] = kc
                return kc, False
        raise RuntimeError("no free keycode for keysym 0x%x" % keysym)

    def _keysym(self, name):
        if len(name) == 1:
            if name == "\n":
                return self._XK.string_to_keysym("Return")
            if name == "\t":
                return self._XK.string_to_keysym("Tab")
            o = ord(name)
            return o if (0x20 <= o <= 0x7E or 0xA0 <= o <= 0xFF) else 0x01000000 | o
        sym = self._XK.string_to_keysym(name)
        if not sym:
            raise ValueError("unknown key name: %s" % name)
        return sym

    def _press(self, keysyms):
        X = self._X
        codes = []
        shift = self._d.keysym_to_keycode(self._XK.string_to_keysym("Shift_L"))
        for sym in keysyms:
            code, needs_shift = self._keycode(sym)
            if needs_shift:
                codes.append(shift)
            codes.append(code)
        for code in codes:
            self._fake(X.KeyPress, code)
        for code in reversed(codes):
            self._fake(X.KeyRelease, code)
        self._d.sync()

    def type_text(self, text, **where):
        with self._lock:
            for ch in text:
                self._press([self._keysym(ch)])

    def key(self, key, **where):
        with self._lock:
            self._press([self._keysym(key_name(key))])

    def hotkey(self, keys, **where):
        with self._lock:
            self._press([self._keysym(key_name(k)) for k in keys])

    # ---------------------------------------------------------------- what X has not
    def ui_tree(self, hwnd):
        return None

    def ocr_items(self, image):
        return None

    def code_items(self, image):
        return None

    def element_click(self, hwnd, element, simulate, x, y):
        raise RuntimeError("UI automation is not available on X11")
