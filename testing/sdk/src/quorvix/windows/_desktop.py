"""Which desktop the SDK works on.

A fake desktop (a JSON file named by QUORVIX_FAKE_DESKTOP) wins when it is set, so tests can
describe windows, UI trees and text without a display; otherwise the X server DISPLAY names.
The backend is made once per process, on first use.
"""

import importlib
import os
import re
import sys
import threading

FAKE_DESKTOP_VARIABLE = "QUORVIX_FAKE_DESKTOP"

_lock = threading.Lock()
_backend = None


class DesktopUnavailable(RuntimeError):
    """No desktop session to work on."""


def backend():
    global _backend
    with _lock:
        if _backend is None:
            fake = os.environ.get(FAKE_DESKTOP_VARIABLE, "").strip()
            if fake:
                from quorvix.windows import _fake
                _backend = _fake.FakeDesktop(fake)
            else:
                name = os.environ.get("DISPLAY", "").strip()
                if not name:
                    raise DesktopUnavailable("no desktop session: DISPLAY is not set")
                from quorvix.windows import _x11
                _backend = _x11.X11Desktop(name)
        return _backend


def _pillow_pythons():
    """The Python versions for which the SDK's own requirements ask for Pillow, when they
    name any (an index that has Pillow for some versions only builds the SDK that way)."""
    try:
        from importlib import metadata
        requires = metadata.requires("quorvix") or []
    except Exception:  # not installed as a distribution (a source tree on the path)
        return []
    found = set()
    for line in requires:
        if re.match(r"(?i)pillow\b", line.strip()):
            found.update(re.findall(r'python_version\s*==\s*["\']([0-9.]+)["\']', line))
    return sorted(found, key=lambda v: tuple(int(p) for p in v.split(".")))


def pillow_missing(error):
    """Why images cannot be had, and, where another Python version can have Pillow, which."""
    here = "%d.%d" % sys.version_info[:2]
    text = "Pillow is not installed for Python %s: %s" % (here, error)
    able = _pillow_pythons()
    if able and here not in able:
        text += ("; the SDK's package index has Pillow for Python %s only: use an environment"
                 " of that version for screenshots" % " and ".join(able))
    return text


def pillow(*names):
    """Pillow's modules of those names (PIL.<name>), or DesktopUnavailable saying why not."""
    try:
        return [importlib.import_module("PIL." + n) for n in names]
    except ImportError as e:
        raise DesktopUnavailable(pillow_missing(e)) from None


def whole(value):
    """A coordinate as a whole number of pixels."""
    return int(value)


# Key names the SDK accepts, mapped to X keysym names; single characters stand for themselves.
KEY_NAMES = {
    "ctrl": "Control_L", "control": "Control_L", "lctrl": "Control_L", "rctrl": "Control_R",
    "alt": "Alt_L", "lalt": "Alt_L", "ralt": "Alt_R", "menu": "Alt_L",
    "shift": "Shift_L", "lshift": "Shift_L", "rshift": "Shift_R",
    "win": "Super_L", "lwin": "Super_L", "rwin": "Super_R", "cmd": "Super_L", "super": "Super_L",
    "enter": "Return", "return": "Return", "tab": "Tab", "esc": "Escape", "escape": "Escape",
    "space": "space", "backspace": "BackSpace", "back": "BackSpace", "delete": "Delete",
    "del": "Delete", "insert": "Insert", "ins": "Insert", "home": "Home", "end": "End",
    "pageup": "Prior", "pgup": "Prior", "pagedown": "Next", "pgdn": "Next",
    "up": "Up", "down": "Down", "left": "Left", "right": "Right",
    "capslock": "Caps_Lock", "numlock": "Num_Lock", "scrolllock": "Scroll_Lock",
    "printscreen": "Print", "print": "Print", "pause": "Pause", "apps": "Menu",
}
for _n in range(1, 25):
    KEY_NAMES["f%d" % _n] = "F%d" % _n


def key_name(key):
    """The X keysym name of an SDK key name; ValueError for an unknown one."""
    if not isinstance(key, str) or not key:
        raise ValueError("key name must be a non-empty text")
    if len(key) == 1:
        return key
    name = KEY_NAMES.get(key.strip().lower())
    if name is None:
        raise ValueError("unknown key name: %s" % key)
    return name
