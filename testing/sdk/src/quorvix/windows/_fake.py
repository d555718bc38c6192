"""A desktop that exists only as a JSON file, for tests: windows with handles, titles,
processes, classes, rectangles, colours, UI trees and text; every input is appended to a
journal (JSON lines) instead of reaching anything.

The file is read at every call, so a test may change it between calls. Activation is
journalled too and the journal's last "activate" decides the active window.
"""

import json
import os
import threading
import time

from quorvix.windows._desktop import key_name

JOURNAL_VARIABLE = "QUORVIX_FAKE_JOURNAL"


class FakeDesktop:
    has_text = True

    def __init__(self, path):
        self.path = path
        self.journal = os.environ.get(JOURNAL_VARIABLE, "").strip() or path + ".journal"
        self._lock = threading.Lock()

    # ---------------------------------------------------------------- the description
    def _read(self):
        with open(self.path, encoding="utf-8") as f:
            d = json.load(f)
        if not isinstance(d, dict):
            raise ValueError("fake desktop: %s does not hold an object" % self.path)
        return d

    def _all(self):
        """Every window, top-level and child, by handle: (record, parent handle)."""
        out = {}

        def walk(records, parent):
            for w in records or []:
                out[int(w["hwnd"])] = (w, parent)
                walk(w.get("children"), int(w["hwnd"]))
        walk(self._read().get("windows"), 0)
        return out

    def _get(self, hwnd):
        return self._all().get(int(hwnd), (None, 0))[0]

    def _log(self, op, **fields):
        entry = {"op": op, "time": time.time()}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self._lock:
            fd = os.open(self.journal, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                os.write(fd, line.encode("utf-8"))
            finally:
                os.close(fd)

    def _journal(self):
        try:
            with open(self.journal, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except (OSError, ValueError):
            return []

    # ---------------------------------------------------------------- windows
    def windows(self):
        return [int(w["hwnd"]) for w in self._read().get("windows") or []]

    def exists(self, hwnd):
        return self._get(hwnd) is not None

    def visible(self, hwnd):
        w = self._get(hwnd)
        return bool(w is not None and w.get("visible", True))

    def _field(self, hwnd, key, default=""):
        w = self._get(hwnd)
        return default if w is None else w.get(key, default)

    def title(self, hwnd):
        return str(self._field(hwnd, "title"))

    def class_name(self, hwnd):
        return str(self._field(hwnd, "class_name"))

    def app_name(self, hwnd):
        return str(self._field(hwnd, "app_name", "") or self.class_name(hwnd))

    def process_name(self, hwnd):
        return str(self._field(hwnd, "process_name"))

    def pid(self, hwnd):
        return int(self._field(hwnd, "pid", 0) or 0)

    def client_rect(self, hwnd):
        w = self._get(hwnd)
        if w is None:
            return None
        r = w.get("client") or w.get("rect") or [0, 0, 0, 0]
        return tuple(int(v) for v in r)

    def window_rect(self, hwnd):
        w = self._get(hwnd)
        if w is None:
            return None
        r = w.get("rect") or w.get("client") or [0, 0, 0, 0]
        return tuple(int(v) for v in r)

    def children(self, hwnd):
        w = self._get(hwnd)
        return [] if w is None else [int(c["hwnd"]) for c in w.get("children") or []]

    def active(self):
        for entry in reversed(self._journal()):
            if entry.get("op") == "activate" and entry.get("ok"):
                h = int(entry.get("hwnd", 0))
                return h if self.exists(h) else 0
        h = int(self._read().get("active") or 0)
        return h if self.exists(h) else 0

    def activate(self, hwnd):
        w = self._get(hwnd)
        ok = bool(w is not None and w.get("visible", True) and w.get("activatable", True))
        self._log("activate", hwnd=int(hwnd), ok=ok)
        return ok

    # ---------------------------------------------------------------- images
    def _client_image(self, w):
        from PIL import Image, ImageDraw
        l, t, r, b = (int(v) for v in (w.get("client") or w.get("rect")))
        if w.get("image"):
            image = Image.open(w["image"]).convert("RGB")
            if image.size != (r - l, b - t):
                image = image.resize((r - l, b - t))
        else:
            image = Image.new("RGB", (r - l, b - t), tuple(w.get("color") or (255, 255, 255)))
        draw = ImageDraw.Draw(image)
        for box in w.get("boxes") or []:
            bl, bt, br, bb = (int(v) for v in box["rect"])
            draw.rectangle((bl, bt, br - 1, bb - 1), fill=tuple(box["color"]))
        return image

    def _text(self, w, dx, dy):
        """The window's text items moved by (dx, dy): (text, [l, t, r, b], confidence)."""
        out = []
        for item in w.get("ocr") or []:
            l, t, r, b = (int(v) for v in item["rect"])
            out.append((str(item["text"]), [l + dx, t + dy, r + dx, b + dy],
                        float(item.get("confidence", 0.99))))
        return out

    def _codes(self, w, dx, dy):
        """The window's machine-readable codes moved by (dx, dy): (type, data, [l, t, r, b])."""
        out = []
        for item in w.get("codes") or []:
            l, t, r, b = (int(v) for v in item["rect"])
            out.append((str(item.get("type", "QRCODE")), str(item["data"]), [l + dx, t + dy, r + dx, b + dy]))
        return out

    def capture_window(self, hwnd):
        w = self._get(hwnd)
        if w is None or not w.get("visible", True) or w.get("capture") is False:
            return None
        image = self._client_image(w)
        image.info["quorvix_text"] = self._text(w, 0, 0)
        image.info["quorvix_codes"] = self._codes(w, 0, 0)
        return image

    def screen_size(self):
        s = self._read().get("screen") or {}
        return (int(s.get("width", 1920)), int(s.get("height", 1080)))

    def capture_screen(self, bbox=None):
        from PIL import Image
        d = self._read()
        s = d.get("screen") or {}
        if s.get("capture") is False:
            return None
        origin = [int(v) for v in s.get("origin", [0, 0])]
        width, height = self.screen_size()
        screen = Image.new("RGB", (width, height), tuple(s.get("color") or (0, 0, 0)))
        text, codes = [], []  # in screen coordinates
        # The first window listed is the topmost, so paint from the last.
        for w in reversed(d.get("windows") or []):
            if not w.get("visible", True):
                continue
            l, t = (int(v) for v in (w.get("client") or w.get("rect"))[:2])
            screen.paste(self._client_image(w), (l - origin[0], t - origin[1]))
            text.extend(self._text(w, l, t))
            codes.extend(self._codes(w, l, t))
        left, top = origin
        if bbox is not None:
            l, t, r, b = bbox
            screen = screen.crop((l - left, t - top, r - left, b - top))
            left, top = l, t
        screen.info["quorvix_text"] = [
            (txt, [bl - left, bt - top, br - left, bb - top], c) for txt, (bl, bt, br, bb), c in text]
        screen.info["quorvix_codes"] = [
            (kind, data, [bl - left, bt - top, br - left, bb - top]) for kind, data, (bl, bt, br, bb) in codes]
        return screen

    def code_items(self, image):
        return list(getattr(image, "info", {}).get("quorvix_codes") or [])

    def ocr_items(self, image):
        return list(getattr(image, "info", {}).get("quorvix_text") or [])

    def ui_tree(self, hwnd):
        w = self._get(hwnd)
        return None if w is None else w.get("ui")

    # ---------------------------------------------------------------- input
    def _at(self, x, y):
        """The top-level window under a screen point, 0 for none."""
        for w in self._read().get("windows") or []:
            if not w.get("visible", True):
                continue
            l, t, r, b = (int(v) for v in (w.get("client") or w.get("rect")))
            if l <= x < r and t <= y < b:
                return int(w["hwnd"])
        return 0

    def move(self, x, y):
        self._log("move", x=int(x), y=int(y))

    def click(self, x, y, clicks=1, button="left", duration=0.0, hwnd=None, client=None):
        self._log("click", x=int(x), y=int(y), clicks=int(clicks), button=str(button),
                  duration=float(duration), hwnd=hwnd, client=list(client) if client else None,
                  target=self._at(int(x), int(y)))

    def drag(self, x1, y1, x2, y2, duration=0.3, hwnd=None, client=None):
        self._log("drag", x1=int(x1), y1=int(y1), x2=int(x2), y2=int(y2), duration=float(duration),
                  hwnd=hwnd, client=list(client) if client else None)

    def scroll(self, lines, direction="v", hwnd=None):
        self._log("scroll", lines=int(lines), direction=str(direction), hwnd=hwnd)

    def type_text(self, text, hwnd=None):
        self._log("type", text=str(text), hwnd=hwnd, focus=self.active())

    def key(self, key, hwnd=None):
        self._log("key", key=key_name(key), hwnd=hwnd, focus=self.active())

    def hotkey(self, keys, hwnd=None):
        self._log("hotkey", keys=[key_name(k) for k in keys], hwnd=hwnd, focus=self.active())

    def note_worker(self, argv):
        self._log("uia_worker", command=list(argv))

    def element_click(self, hwnd, element, simulate, x, y):
        self._log("element_click", hwnd=int(hwnd), path=element.get("path"),
                  name=element.get("name"), simulate=bool(simulate), x=int(x), y=int(y))
