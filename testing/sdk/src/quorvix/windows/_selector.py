"""Selectors: UI-automation queries built step by step on a window."""

from quorvix.windows import _uia
from quorvix.windows._desktop import backend


class Element:
    """One element a selector found."""

    def __init__(self, window, info):
        self.window = window
        self.info = info

    def to_dict(self):
        return dict(self.info)

    def click(self, simulate=False):
        """Clicks the element's centre; simulate asks the element itself (no pointer move)."""
        x, y = self.info["center"]
        backend().element_click(self.window.hwnd, self.info, bool(simulate), x, y)


class Selector:
    def __init__(self, window, depth=20):
        self.window = window
        self.depth = int(depth)
        self._steps = []
        self._current_method = "find"
        self._current_filters = {}

    def _flush_to_step(self):
        """Ends the step being built; the next filters start a new "find" step."""
        if self._current_filters or self._current_method != "find":
            self._steps.append({"method": self._current_method,
                                "filters": dict(self._current_filters), "param": None})
        self._current_method = "find"
        self._current_filters = {}
        return self

    def _move(self, method):
        self._flush_to_step()
        self._current_method = method
        return self

    def child(self):
        return self._move("child")

    def parent(self):
        return self._move("parent")

    def brother(self):
        return self._move("brother")

    def find_all(self):
        self._flush_to_step()
        tree = backend().ui_tree(self.window.hwnd)
        if tree is None:
            raise RuntimeError("window %d exposes no UI-automation tree" % self.window.hwnd)
        nodes = _uia.query(tree, self.window.hwnd, self._steps, self.depth)
        return [Element(self.window, _uia.record(n, self.window.hwnd)) for n in nodes]


def _filter_method(key):
    def set_filter(self, value):
        self._current_filters[key] = value
        return self
    set_filter.__name__ = key
    return set_filter


for _key in _uia.FILTER_KEYS:
    setattr(Selector, _key, _filter_method(_key))
