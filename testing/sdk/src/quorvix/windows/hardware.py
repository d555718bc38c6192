"""Mouse and keyboard input in screen coordinates."""

from quorvix.windows._desktop import backend, whole


class Mouse:
    @staticmethod
    def move(x, y):
        backend().move(whole(x), whole(y))

    @staticmethod
    def click(x, y, clicks=1, button="left", duration=0.0):
        """Clicks clicks times at (x, y); each press is held for duration seconds."""
        backend().click(whole(x), whole(y), clicks, button, duration)

    @staticmethod
    def drag(x, y, from_x=None, from_y=None, move_duration=0.3):
        """Drags with the primary button held from (from_x, from_y) to (x, y)."""
        if from_x is None or from_y is None:
            raise ValueError("drag needs its starting point")
        backend().drag(whole(from_x), whole(from_y), whole(x), whole(y), move_duration)

    @staticmethod
    def scroll(lines, direction="v"):
        """Scrolls lines wheel steps (positive: up or left), vertically ("v") or horizontally."""
        backend().scroll(int(lines), direction)


class Keyboard:
    @staticmethod
    def input(text):
        backend().type_text(str(text))

    @staticmethod
    def key(key):
        backend().key(key)

    @staticmethod
    def key_hot(*keys):
        if not keys:
            raise ValueError("key_hot needs at least one key")
        backend().hotkey(list(keys))
