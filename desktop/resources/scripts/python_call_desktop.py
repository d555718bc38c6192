# The desktop operations of the call script (python_call.py) and the image rules and records
# they share with its snippets, compiled into its namespace when first asked for.
import json
import math
import os
import re
import time

LIST_LIMIT = 200
COORD = 100000
UIA_QUERY_SECONDS = 15
UIA_INSPECT_SECONDS = 25

GONE = "Target window no longer exists; observe the current windows again"
RECT_FORM = "rect requires [left, top, right, bottom] physical pixel coordinates"
LOCATOR_KEYS = ("process_name", "title_re", "class_name", "child_class_name")
FILTER_KEYS = frozenset((
    "name", "type", "class_name", "res_id", "value", "description", "handle", "enabled",
    "visible", "clickable", "password", "child_count", "depth", "checkable", "checked",
    "editable", "focusable", "focused", "selected", "node_depth"))
STEP_METHODS = ("find", "child", "parent", "brother")
PLAIN_SELECTOR = (("text", "name"), ("name", "name"), ("id", "res_id"), ("res_id", "res_id"),
                  ("type", "type"), ("desc", "description"), ("class_name", "class_name"),
                  ("value", "value"))
PLAIN_FLAGS = ("clickable", "enabled", "visible")
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".webp")


# ---------------------------------------------------------------- argument rules
def number(args, name, low=-COORD, high=COORD, default=None, required=False):
    value = args.get(name)
    if value is None:
        if default is not None:
            return default
        if required:
            raise ValueError("%s must be a number in [%s, %s]" % (name, low, high))
        return None
    if (isinstance(value, bool) or not isinstance(value, (int, float))
            or not math.isfinite(value) or value < low or value > high):
        raise ValueError("%s must be a number in [%s, %s]" % (name, low, high))
    return value


def whole(args, name, low=-COORD, high=COORD, default=None, required=False):
    value = number(args, name, low, high, default, required)
    return None if value is None else int(value)


def text(args, name, limit=4096, default=""):
    value = args.get(name)
    if value is None:
        return default
    if not isinstance(value, str) or len(value) > limit:
        raise ValueError("%s must be text up to %d characters" % (name, limit))
    return value


def flag(args, name, default=False):
    value = args.get(name, default)
    if not isinstance(value, bool):
        raise ValueError("%s must be true or false" % name)
    return value


def rect(args, image_size=None):
    """(left, top, right, bottom) or None; inside the image when one is given."""
    value = args.get("rect")
    if value is None:
        return None
    if (not isinstance(value, list) or len(value) != 4
            or any(isinstance(v, bool) or not isinstance(v, int) for v in value)
            or value[2] <= value[0] or value[3] <= value[1]):
        raise ValueError(RECT_FORM)
    if image_size is not None:
        width, height = image_size
        if value[0] < 0 or value[1] < 0 or value[2] > width or value[3] > height:
            raise ValueError("rect extends outside the window client image")
    return tuple(value)


def check_rect_form(args):
    rect(args)


def window(args, required):
    """The Window the arguments name; the active one when required and absent."""
    from quorvix.windows.window import Window
    value = args.get("window")
    if value is None:
        if not required:
            return None
        found = Window.active()
        if found is None or not found.is_valid:
            raise LookupError(GONE)
        return found
    if isinstance(value, int) and not isinstance(value, bool):
        if value <= 0:
            raise ValueError("window must be a positive HWND or a stable window locator")
        found = Window(value)
        if not found.is_valid:
            raise LookupError(GONE)
        return found
    if not isinstance(value, dict):
        raise ValueError("window must be a positive HWND or a stable window locator")
    if not value or any(k not in LOCATOR_KEYS for k in value) or any(
            not isinstance(v, str) or not v or len(v) > 512 for v in value.values()):
        raise ValueError("Invalid Windows window locator")
    if not any(k in value for k in LOCATOR_KEYS[:3]):
        raise ValueError("window requires process_name, title_re or class_name")
    if "title_re" in value:
        try:
            re.compile(value["title_re"])
        except re.error:
            raise ValueError("Invalid Windows window locator")
    matches = Window.find_all(value.get("process_name"), value.get("title_re"),
                              value.get("class_name"), True)
    if not matches:
        raise LookupError(GONE)
    if len(matches) > 1:
        raise LookupError("Window locator matched multiple windows; refine process/title/class")
    found = matches[0]
    if "child_class_name" in value:
        children = found.find_children(value["child_class_name"])
        if not children:
            raise LookupError(GONE)
        if len(children) > 1:
            raise LookupError("Content window locator matched multiple windows; use a confirmed HWND")
        found = children[0]
    if not found.is_valid:
        raise LookupError(GONE)
    return found


def selector(args):
    """(steps, depth) of the selector arguments."""
    if any(k in args for k in ("xpath", "label", "mode")):
        raise ValueError("Windows selectors use name/res_id/type/description or structured "
                         "steps, without phone mode/xpath/label")
    spec = args.get("selector")
    if spec is not None:
        if not isinstance(spec, dict) or any(k not in ("steps", "depth") for k in spec):
            raise ValueError("selector accepts only steps and depth; window is selected separately")
        raw = spec.get("steps")
        if not isinstance(raw, list) or not 1 <= len(raw) <= 30:
            raise ValueError("selector requires 1 to 30 query steps")
        steps = []
        for step in raw:
            if not isinstance(step, dict) or any(k not in ("method", "filters", "param") for k in step):
                raise ValueError("Invalid selector query step")
            if step.get("method") not in STEP_METHODS:
                raise ValueError("Selector verification cannot contain click or input actions")
            filters = step.get("filters")
            if filters is None:
                filters = {}
            if not isinstance(filters, dict) or any(k not in FILTER_KEYS for k in filters):
                raise ValueError("Invalid selector filters")
            steps.append({"method": step["method"], "filters": filters, "param": step.get("param")})
        depth = spec.get("depth")
        if depth is None:
            depth = args.get("depth")
    else:
        filters = {}
        for key, target in PLAIN_SELECTOR:
            value = text(args, key)
            if value:
                filters[target] = value
        for key in PLAIN_FLAGS:
            if args.get(key) is not None:
                filters[key] = flag(args, key)
        if not filters:
            raise ValueError("Provide at least one selector condition")
        steps = [{"method": "find", "filters": filters, "param": None}]
        depth = args.get("depth")
    if depth is None:
        depth = 20
    if isinstance(depth, bool) or not isinstance(depth, int) or not 1 <= depth <= 30:
        raise ValueError("depth must be an integer from 1 to 30")
    return steps, depth


# ---------------------------------------------------------------- records
def window_record(w):
    client = w.client_rect or (0, 0, 0, 0)
    return {"hwnd": w.hwnd, "title": w.title, "process_name": w.process_name,
            "class_name": w.class_name, "origin": {"x": client[0], "y": client[1]},
            "coordinateSpace": "window-client", "pixelUnit": "physical"}


def query(w, steps, depth):
    from quorvix.windows.tools.tool_api import ToolApi
    spec = {"window": w.hwnd, "steps": steps, "depth": depth, "mode": "all"}
    answer = ToolApi._run_uia_worker(["test-spec"], UIA_QUERY_SECONDS, json.dumps(spec))
    if not isinstance(answer, dict) or answer.get("status") != "success":
        raise RuntimeError((answer or {}).get("message") or "UIA query failed")
    data = answer.get("data") or {}
    matches = list(data.get("matches") or [])
    count = data.get("count", len(matches))
    return {"matches": matches[:LIST_LIMIT], "count": count, "truncated": count > LIST_LIMIT,
            "window": window_record(w)}


def png(image):
    # Imported here and below: most calls encode no image, and every import at the top
    # delays every call.
    import io
    buf = io.BytesIO()
    image.save(buf, "PNG")
    return buf.getvalue()


def image_record(image, x, y, space, hwnd, body_key="bodyBase64"):
    import base64
    data = png(image)
    return {body_key: base64.b64encode(data).decode("ascii"), "contentType": "image/png",
            "sizeBytes": len(data), "width": image.width, "height": image.height,
            "origin": {"x": x, "y": y}, "coordinateSpace": space, "pixelUnit": "physical",
            "hwnd": hwnd}


def eval_image(path):
    """The real path of the image a snippet names, inside the project."""
    refused = "image_path must be a project-relative image path"
    if not isinstance(path, str) or not path or len(path) > 1024 or "\0" in path or os.path.isabs(path):
        raise ValueError(refused)
    root = os.path.realpath(PROJECT)
    full = os.path.realpath(os.path.join(root, path))
    if os.path.commonpath([root, full]) != root or full == root:
        raise ValueError(refused)
    if os.path.splitext(full)[1].lower() not in IMAGE_SUFFIXES:
        raise ValueError("Unsupported eval image format")
    if not os.path.isfile(full):
        raise FileNotFoundError("image_path names no file: %s" % path)
    return full


# ---------------------------------------------------------------- operations
def get_device_status(args):
    import platform
    from quorvix.windows.screen import Screen
    from quorvix.windows.window import Window
    active = Window.active()
    return {"platform": "windows",
            "activeWindow": window_record(active) if active is not None else None,
            "python": {"version": platform.python_version(), "sdkVersion": sdk_version()},
            "isAdmin": is_admin(), "screen": {"primarySize": list(Screen.size())},
            "evalScope": "project-subprocess"}


def sdk_version():
    from importlib import metadata
    try:
        return metadata.version("quorvix")
    except metadata.PackageNotFoundError:
        return "unknown"


def is_admin():
    if hasattr(os, "geteuid"):
        return os.geteuid() == 0
    import ctypes
    try:
        return bool(ctypes.windll.shell32.IsUserAnAdmin())
    except Exception:
        return False


def list_python_packages(args):
    from importlib import metadata
    names = set()
    for dist in metadata.distributions():
        name = dist.metadata["Name"]
        if name:
            names.add("%s==%s" % (name, dist.version))
    packages = sorted(names)
    return {"packages": packages, "count": len(packages),
            "source": "windows-project-importlib-metadata"}


def screen_capture(args):
    from quorvix.windows.screen import Screen
    check_rect_form(args)
    w = window(args, False)
    if w is not None:
        image = w.capture(force_activate=False)
        if image is None:
            raise RuntimeError("Window screenshot failed")
        cut = rect(args, image.size)
        ox, oy = (cut[0], cut[1]) if cut else (0, 0)
        if cut:
            image = image.crop(cut)
        client = w.client_rect or (0, 0, 0, 0)
        out = image_record(image, client[0] + ox, client[1] + oy, "window-client", w.hwnd)
        out["clientOffset"] = {"x": ox, "y": oy}
        return out
    cut = rect(args)
    image = Screen.capture(cut)
    if image is None:
        raise RuntimeError("Windows screenshot failed")
    x, y = (cut[0], cut[1]) if cut else (0, 0)
    return image_record(image, x, y, "screen", None)


def list_windows(args):
    from quorvix.windows.window import Window
    records = []
    for w in Window.find_all(visible_only=True):
        if len(records) >= LIST_LIMIT:
            break
        if w.title:
            records.append(window_record(w))
    return {"windows": records}


def activate_window(args):
    w = window(args, True)
    w.activate()
    return {"activated": bool(w.is_active()), "window": window_record(w)}


def dump_ui_tree(args):
    from quorvix.windows.tools.tool_api import ToolApi
    depth = whole(args, "depth", 1, 30, default=12)
    w = window(args, True)
    answer = ToolApi._run_uia_worker(["inspect", "--hwnd", str(w.hwnd), "--depth", str(depth)],
                                     UIA_INSPECT_SECONDS, None)
    if not isinstance(answer, dict) or answer.get("status") != "success":
        raise RuntimeError((answer or {}).get("message")
                           or "Target does not expose a usable UIA tree; use screenshot/OCR")
    out = dict(answer)
    out["window"] = window_record(w)
    return out


def test_selector(args):
    steps, depth = selector(args)
    return query(window(args, True), steps, depth)


def wait_selector(args):
    steps, depth = selector(args)
    limit = number(args, "timeout_ms", 0, 25000, default=10000) / 1000.0
    w = window(args, True)  # resolved once: later tries query the handle observed first
    deadline = time.monotonic() + limit
    while True:
        result = query(w, steps, depth)
        if result["count"] > 0:
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(0.3, left))
    result["timedOut"] = result["count"] == 0
    return result


def tap_selector(args):
    from quorvix.windows.window import Selector
    steps, depth = selector(args)
    simulate = flag(args, "simulate")
    result = query(window(args, True), steps, depth)
    if result["count"] != 1:
        raise LookupError("Expected one target, found %s; refine the selector" % result["count"])
    # The element is found again here, on a freshly resolved window, and clicked at once.
    sel = Selector(window(args, True), depth)
    for step in steps:
        if step["method"] != "find":
            getattr(sel, step["method"])()
        for key, value in step["filters"].items():
            getattr(sel, key)(value)
        sel._flush_to_step()
        if step.get("param") is not None and sel._steps:
            sel._steps[-1]["param"] = step["param"]
    elements = sel.find_all()
    if len(elements) != 1:
        raise LookupError("Target changed; observe and refine the selector")
    elements[0].click(simulate)
    result["clicked"] = True
    return result


def ocr(args):
    from quorvix.windows.screen import Ocr, Screen
    check_rect_form(args)
    pattern = text(args, "pattern", 512)
    confidence = number(args, "confidence", 0, 1, default=0.1)
    mode = args.get("mode")
    if mode is not None and mode != "rapidocr":
        raise ValueError("Windows OCR mode is rapidocr; Android/iOS OCR mode names do not apply")
    w = window(args, False)
    if w is not None:
        image = w.capture(force_activate=False)
        if image is None:
            raise RuntimeError("Window screenshot failed")
        items = Ocr.recognize(image, rect(args, image.size), pattern or None, confidence)
        dx = dy = 0
        space = "window-client"
    else:
        cut = rect(args)
        image = Screen.capture(cut)
        if image is None:
            raise RuntimeError("Screen screenshot failed")
        items = Ocr.recognize(image, None, pattern or None, confidence)
        dx, dy = (cut[0], cut[1]) if cut else (0, 0)
        space = "screen"
    out = []
    for item in items:
        d = item.to_dict() if hasattr(item, "to_dict") else dict(item)
        d["box"] = [[p[0] + dx, p[1] + dy] for p in d["box"]]
        r = d["rect"]
        d["rect"] = [r[0] + dx, r[1] + dy, r[2] + dx, r[3] + dy]
        d["center"] = [d["center"][0] + dx, d["center"][1] + dy]
        d["center_x"], d["center_y"] = d["center"]
        out.append(d)
    return {"items": out, "backend": Ocr.backend_info(),
            "window": window_record(w) if w is not None else None,
            "coordinateSpace": space, "pixelUnit": "physical"}


def click_like(args, operation, clicks, button, duration=0.0):
    x = whole(args, "x", required=True)
    y = whole(args, "y", required=True)
    w = window(args, False)
    if w is not None:
        w.click(x, y, clicks, button, duration)
    else:
        from quorvix.windows.hardware import Mouse
        Mouse.click(x, y, clicks, button, duration)
    return {"success": True, "action": operation,
            "coordinateSpace": "window-client" if w is not None else "screen"}


def tap(args):
    return click_like(args, "tap", 1, "left")


def right_click(args):
    return click_like(args, "right_click", 1, "right")


def double_click(args):
    return click_like(args, "double_click", 2, "left")


def long_press(args):
    duration = number(args, "duration_ms", 1, 25000, default=1000) / 1000.0
    return click_like(args, "long_press", 1, "left", duration)


def swipe(args):
    x1, y1, x2, y2 = (whole(args, n, required=True) for n in ("x1", "y1", "x2", "y2"))
    duration = number(args, "duration_ms", 1, 25000, default=300) / 1000.0
    w = window(args, False)
    if w is not None:
        w.drag(x1, y1, x2, y2, duration)
    else:
        from quorvix.windows.hardware import Mouse
        Mouse.drag(x2, y2, x1, y1, duration)
    return {"success": True, "action": "swipe",
            "coordinateSpace": "window-client" if w is not None else "screen"}


def input_text(args):
    value = text(args, "text")
    w = window(args, False)
    if w is not None:
        w.type_text(value)
    else:
        from quorvix.windows.hardware import Keyboard
        Keyboard.input(value)
    return {"success": True, "action": "input_text"}


def key_press(args):
    from quorvix.windows.hardware import Keyboard
    Keyboard.key(text(args, "key", 64))
    return {"success": True, "action": "key_press"}


def hotkey(args):
    from quorvix.windows.hardware import Keyboard
    keys = args.get("keys")
    if (not isinstance(keys, list) or not 1 <= len(keys) <= 8
            or any(not isinstance(k, str) or not 1 <= len(k) <= 64 for k in keys)):
        raise ValueError("keys must contain 1 to 8 key names")
    Keyboard.key_hot(*keys)
    return {"success": True, "action": "hotkey"}


def scroll(args):
    from quorvix.windows.hardware import Mouse
    lines = whole(args, "lines", -100, 100, required=True)
    Mouse.scroll(lines, text(args, "direction", default="v") or "v")
    return {"success": True, "action": "scroll"}


OPERATIONS = {f.__name__: f for f in (
    get_device_status, list_python_packages, screen_capture, dump_ui_tree, test_selector, ocr,
    tap, long_press, swipe, input_text, tap_selector, wait_selector, list_windows,
    activate_window, right_click, double_click, key_press, hotkey, scroll)}
