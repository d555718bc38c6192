"""The screen as a whole, and text recognition on images."""

import re

from quorvix.windows._desktop import backend


class Screen:
    @staticmethod
    def capture(rect=None):
        """The screen, or the region (left, top, right, bottom) of it, as a Pillow image;
        None when it cannot be taken."""
        bbox = None if rect is None else tuple(int(v) for v in rect)
        return backend().capture_screen(bbox)

    @staticmethod
    def size():
        """(width, height) of the primary screen."""
        return tuple(backend().screen_size())


class OcrItem:
    def __init__(self, text, rect, confidence):
        self.text = text
        self.rect = [int(v) for v in rect]
        self.confidence = float(confidence)

    def to_dict(self):
        l, t, r, b = self.rect
        return {
            "text": self.text,
            "confidence": self.confidence,
            "box": [[l, t], [r, t], [r, b], [l, b]],
            "rect": [l, t, r, b],
            "center": [(l + r) // 2, (t + b) // 2],
        }


class Ocr:
    """Text recognition. The stand-in has no recognition engine: it reads back the text that
    the fake desktop placed in the images it produced; other images hold no text for it."""

    @staticmethod
    def backend_info():
        b = backend()
        if getattr(b, "has_text", False):
            return {"name": "fake-desktop", "available": True}
        return {"name": "none", "available": False,
                "reason": "no text recognition engine on this desktop"}

    @staticmethod
    def recognize(image, rect=None, pattern=None, confidence=0.1):
        """Items of text in image (image pixels), within rect when given, whose text matches
        pattern (regular-expression search) and whose confidence reaches confidence."""
        items = backend().ocr_items(image) or []
        regex = re.compile(pattern) if pattern else None
        out = []
        for text, box, conf in items:
            if conf < confidence:
                continue
            if rect is not None:
                l, t, r, b = rect
                if box[0] < l or box[1] < t or box[2] > r or box[3] > b:
                    continue
            if regex is not None and not regex.search(text):
                continue
            out.append(OcrItem(text, box, conf))
        return out
