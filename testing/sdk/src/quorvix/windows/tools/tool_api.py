"""The interface of the SDK's desktop tools ("colors", "inspector", "windows"), usable from
scripts: window lists, the UI-automation worker, and the colour tool's image methods."""

import base64
import io
import json
import os
import re
import secrets
import shutil
import subprocess
import sys

TOOL_NAMES = ("colors", "inspector", "windows")
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".webp")
TEMPLATE_FOLDER = "templates"  # inside a project: where saved image templates go
NAME_RULE = re.compile(r"^[\w\-. ]{1,64}$")


def _ok(data=None, message="", **extra):
    out = {"status": "success", "data": data, "message": message}
    out.update(extra)
    return out


def _fail(message, data=None):
    return {"status": "error", "data": data, "message": str(message)}


def window_record(b, hwnd):
    rect = b.window_rect(hwnd)
    return {
        "hwnd": int(hwnd),
        "title": b.title(hwnd),
        "app_name": b.app_name(hwnd),
        "process_name": b.process_name(hwnd),
        "class_name": b.class_name(hwnd),
        "pid": b.pid(hwnd),
        "rect": list(rect) if rect else None,
    }


def user_data_dir():
    """The tools' per-user folder: under LOCALAPPDATA when set, else the user's config folder."""
    base = os.environ.get("LOCALAPPDATA", "").strip()
    if not base:
        base = os.environ.get("XDG_CONFIG_HOME", "").strip() or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "Quorvix", "tools")


def _colour(value):
    """(r, g, b) from "#rrggbb", "rrggbb" or a list of three numbers."""
    if isinstance(value, str):
        text = value.strip().lstrip("#")
        if re.fullmatch(r"[0-9a-fA-F]{6}", text):
            return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))
    elif isinstance(value, (list, tuple)) and len(value) == 3 and all(
            isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in value):
        return tuple(value)
    raise ValueError("colour must be #rrggbb or [r, g, b]: %r" % (value,))


def _hex(rgb):
    return "#%02x%02x%02x" % tuple(rgb[:3])


def _near(a, b, tolerance):
    return abs(a[0] - b[0]) <= tolerance and abs(a[1] - b[1]) <= tolerance and abs(a[2] - b[2]) <= tolerance


def _png(image):
    buf = io.BytesIO()
    image.save(buf, "PNG")
    return buf.getvalue()


def _data_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


class ToolApi:
    def __init__(self, name="colors"):
        if name not in TOOL_NAMES:
            raise ValueError("unknown tool %r; choose one of: %s" % (name, ", ".join(TOOL_NAMES)))
        self.name = name
        root = os.path.join(user_data_dir(), name)
        self._working_dir = os.path.join(root, "working")
        self._capture_dir = os.path.join(root, "captures")
        self._template_dir = os.path.join(root, "templates")
        self._last_image = None
        self._last_image_bytes = None
        self._active_image_path = None
        self._image_templates = []  # {"name", "path", "width", "height"}

    # ---------------------------------------------------------------- context
    def _resolve_project_root(self, project=None):
        """The folder of the named project (or of the current one): the project root the
        environment names; another name is refused."""
        root = os.environ.get("QUORVIX_PROJECT_ROOT", "").strip()
        if not root:
            raise ValueError("no project is open")
        root = os.path.realpath(root)
        current = os.environ.get("QUORVIX_PROJECT_NAME", "").strip() or os.path.basename(root)
        if project not in (None, "", current, os.path.basename(root)):
            raise ValueError("unknown project: %s" % project)
        return root

    def get_context(self):
        root = os.environ.get("QUORVIX_PROJECT_ROOT", "").strip() or None
        name = os.environ.get("QUORVIX_PROJECT_NAME", "").strip() or (os.path.basename(root) if root else None)
        return _ok({"tool": self.name, "initialHwnd": None, "projectRoot": root, "projectName": name,
                    "projects": [{"name": name}] if name else []})

    # ---------------------------------------------------------------- the current image
    def _set_image(self, image, path=None):
        image = image.convert("RGB") if image.mode != "RGB" else image.copy()
        data = _png(image)
        os.makedirs(self._working_dir, exist_ok=True)
        with open(os.path.join(self._working_dir, "current.png"), "wb") as f:
            f.write(data)
        self._last_image, self._last_image_bytes, self._active_image_path = image, data, path
        return _ok(_data_url(data), width=image.width, height=image.height)

    def _cache_current_image(self, source="capture"):
        if self._last_image_bytes is None:
            raise ValueError("no image")
        os.makedirs(self._capture_dir, exist_ok=True)
        safe = re.sub(r"[^\w\-]+", "_", str(source)) or "capture"
        path = os.path.join(self._capture_dir, "%s-%s.png" % (safe, secrets.token_hex(16)))
        with open(path, "wb") as f:
            f.write(self._last_image_bytes)
        return path

    def _image(self):
        if self._last_image is None:
            raise ValueError("no image: capture or load one first")
        return self._last_image

    def _region(self, rect):
        image = self._image()
        if rect is None:
            return image, 0, 0
        l, t, r, b = (int(v) for v in rect)
        if l < 0 or t < 0 or r > image.width or b > image.height or r <= l or b <= t:
            raise ValueError("rect lies outside the image")
        return image.crop((l, t, r, b)), l, t

    def capture(self, hwnd=None, rect=None):
        """Captures a window's client area (or the screen, or a region of it) as the current
        image, and keeps a copy in the capture cache."""
        try:
            from quorvix.windows.screen import Screen
            from quorvix.windows.window import Window
            if hwnd:
                image = Window(int(hwnd)).capture(force_activate=False)
                source = "window-%d" % int(hwnd)
                if image is not None and rect is not None:
                    image = image.crop(tuple(int(v) for v in rect))
            else:
                image = Screen.capture(rect)
                source = "screen"
            if image is None:
                return _fail("capture failed: the window is gone or hidden")
            answer = self._set_image(image)
            answer["cache_path"] = self._cache_current_image(source)
            return answer
        except Exception as e:
            return _fail(e)

    def load_image(self, path):
        try:
            from PIL import Image
            with Image.open(path) as opened:
                opened.load()
                image = opened.convert("RGB")
            return self._set_image(image, path)
        except Exception as e:
            return _fail(e)

    # ---------------------------------------------------------------- colours
    def get_pixel_color(self, x, y):
        try:
            image = self._image()
            x, y = int(x), int(y)
            if not (0 <= x < image.width and 0 <= y < image.height):
                return _fail("point outside the image")
            rgb = image.getpixel((x, y))[:3]
            return _ok({"x": x, "y": y, "rgb": list(rgb), "hex": _hex(rgb)})
        except Exception as e:
            return _fail(e)

    def _matching(self, colour, tolerance, rect):
        region, dx, dy = self._region(rect)
        want, tol = _colour(colour), int(tolerance)
        width = region.width
        for i, px in enumerate(region.getdata()):
            if _near(px, want, tol):
                yield i % width + dx, i // width + dy

    def find_colors(self, color, tolerance=0, rect=None, limit=100):
        try:
            points, count = [], 0
            for p in self._matching(color, tolerance, rect):
                count += 1
                if len(points) < int(limit):
                    points.append(list(p))
            return _ok({"points": points, "count": count})
        except Exception as e:
            return _fail(e)

    def count_colors(self, color, tolerance=0, rect=None):
        try:
            return _ok({"count": sum(1 for _ in self._matching(color, tolerance, rect))})
        except Exception as e:
            return _fail(e)

    def compare_colors(self, points, tolerance=0):
        """points: [x, y, colour] each; matched when every point has its colour."""
        try:
            image = self._image()
            results = []
            for x, y, colour in points:
                have = image.getpixel((int(x), int(y)))[:3]
                results.append({"x": int(x), "y": int(y), "expected": _hex(_colour(colour)), "actual": _hex(have),
                                "match": _near(have, _colour(colour), int(tolerance))})
            return _ok({"match": all(r["match"] for r in results), "results": results})
        except Exception as e:
            return _fail(e)

    def find_blocks(self, color, tolerance=0, min_size=1, rect=None):
        """Regions of touching pixels of the colour (4-neighbours), largest first."""
        try:
            region, dx, dy = self._region(rect)
            want, tol, w, h = _colour(color), int(tolerance), region.width, region.height
            mask = bytearray(1 if _near(px, want, tol) else 0 for px in region.getdata())
            blocks = []
            for start in range(w * h):
                if not mask[start]:
                    continue
                mask[start] = 0
                stack, size = [start], 0
                l, t, r, b = w, h, -1, -1
                while stack:
                    i = stack.pop()
                    size += 1
                    x, y = i % w, i // w
                    l, t, r, b = min(l, x), min(t, y), max(r, x), max(b, y)
                    for j in ((i - 1) if x > 0 else -1, (i + 1) if x < w - 1 else -1, i - w, i + w):
                        if 0 <= j < w * h and mask[j]:
                            mask[j] = 0
                            stack.append(j)
                if size >= int(min_size):
                    blocks.append({"rect": [l + dx, t + dy, r + 1 + dx, b + 1 + dy], "pixels": size})
            blocks.sort(key=lambda blk: -blk["pixels"])
            return _ok({"blocks": blocks, "count": len(blocks)})
        except Exception as e:
            return _fail(e)

    # ---------------------------------------------------------------- image templates
    def _template(self, name):
        for t in self._image_templates:
            if t["name"] == name:
                return t
        raise ValueError("no image template named %s" % name)

    def _add_template(self, name, image):
        if not isinstance(name, str) or not NAME_RULE.match(name) or name.startswith("."):
            raise ValueError("template name must be 1 to 64 letters, digits, '_', '-', '.' or blanks")
        if any(t["name"] == name for t in self._image_templates):
            raise ValueError("an image template named %s exists" % name)
        os.makedirs(self._template_dir, exist_ok=True)
        path = os.path.join(self._template_dir, name + ".png")
        image.convert("RGB").save(path, "PNG")
        record = {"name": name, "path": path, "width": image.width, "height": image.height}
        self._image_templates.append(record)
        return _ok(dict(record))

    def list_image_templates(self):
        return _ok([dict(t) for t in self._image_templates])

    def add_image_template(self, name, rect):
        """The region rect of the current image becomes the template name."""
        try:
            region, _, _ = self._region(rect)
            return self._add_template(name, region)
        except Exception as e:
            return _fail(e)

    def import_image_template(self, path, name=None):
        try:
            from PIL import Image
            with Image.open(path) as opened:
                opened.load()
                image = opened.convert("RGB")
            return self._add_template(name or os.path.splitext(os.path.basename(path))[0], image)
        except Exception as e:
            return _fail(e)

    def rename_image_template(self, old, new):
        try:
            t = self._template(old)
            if not isinstance(new, str) or not NAME_RULE.match(new) or new.startswith("."):
                return _fail("template name must be 1 to 64 letters, digits, '_', '-', '.' or blanks")
            if any(o["name"] == new for o in self._image_templates):
                return _fail("an image template named %s exists" % new)
            path = os.path.join(self._template_dir, new + ".png")
            os.replace(t["path"], path)
            t.update(name=new, path=path)
            return _ok(dict(t))
        except Exception as e:
            return _fail(e)

    def delete_image_template(self, name):
        try:
            t = self._template(name)
            self._image_templates.remove(t)
            if os.path.exists(t["path"]):
                os.unlink(t["path"])
            return _ok({"name": name})
        except Exception as e:
            return _fail(e)

    def clear_image_templates(self):
        for t in list(self._image_templates):
            self.delete_image_template(t["name"])
        return _ok([])

    def find_images(self, names=None, threshold=0.95, rect=None):
        """Where the templates (all, or those named) appear in the current image; confidence
        is 1 minus the mean absolute difference over 255."""
        try:
            from PIL import ImageChops, ImageStat
            from PIL import Image
            region, dx, dy = self._region(rect)
            found = []
            for t in self._image_templates:
                if names and t["name"] not in names:
                    continue
                with Image.open(t["path"]) as opened:
                    tpl = opened.convert("RGB")
                tw, th = tpl.size
                first = tpl.getpixel((0, 0))
                tol = int(round((1 - float(threshold)) * 255 * 3)) + 1
                pixels = region.load()
                for y in range(region.height - th + 1):
                    for x in range(region.width - tw + 1):
                        if not _near(pixels[x, y], first, tol):
                            continue
                        diff = ImageChops.difference(region.crop((x, y, x + tw, y + th)), tpl)
                        confidence = 1 - sum(ImageStat.Stat(diff).mean) / 3 / 255
                        if confidence >= float(threshold):
                            found.append({"name": t["name"], "rect": [x + dx, y + dy, x + dx + tw, y + dy + th],
                                          "confidence": round(confidence, 4)})
            # Neighbouring positions of one appearance match too: keep the best of each
            # group of overlapping matches.
            found.sort(key=lambda f: -f["confidence"])
            kept = []
            for f in found:
                l, t, r, b = f["rect"]
                if not any(k["name"] == f["name"] and l < k["rect"][2] and k["rect"][0] < r
                           and t < k["rect"][3] and k["rect"][1] < b for k in kept):
                    kept.append(f)
            return _ok({"matches": kept, "count": len(kept)})
        except Exception as e:
            return _fail(e)

    def list_project_images(self, project=None):
        try:
            root = self._resolve_project_root(project)
            out = []
            for folder, dirs, files in os.walk(root):
                dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
                for f in sorted(files):
                    if f.lower().endswith(IMAGE_SUFFIXES):
                        out.append(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/"))
            return _ok(out)
        except Exception as e:
            return _fail(e)

    def _project_file(self, project, relative):
        root = self._resolve_project_root(project)
        full = os.path.realpath(os.path.join(root, str(relative)))
        if os.path.commonpath([root, full]) != root or os.path.isabs(str(relative)):
            raise ValueError("the image lies outside the project")
        return full

    def add_project_image_template(self, path, name=None, project=None):
        try:
            return self.import_image_template(self._project_file(project, path), name)
        except Exception as e:
            return _fail(e)

    def save_image_templates(self, project=None, overwrite=False):
        """Copies the loaded templates into the project's templates folder."""
        try:
            folder = os.path.join(self._resolve_project_root(project), TEMPLATE_FOLDER)
            targets = [(t, os.path.join(folder, t["name"] + ".png")) for t in self._image_templates]
            clash = [os.path.basename(p) for _, p in targets if os.path.exists(p)]
            if clash and not overwrite:
                return _fail("templates exist in the project: %s" % ", ".join(clash))
            os.makedirs(folder, exist_ok=True)
            for t, target in targets:
                shutil.copyfile(t["path"], target)
            return _ok([t["name"] for t, _ in targets])
        except Exception as e:
            return _fail(e)

    # ---------------------------------------------------------------- recognition
    def run_ocr(self, rect=None, pattern=None, confidence=0.1):
        try:
            from quorvix.windows.screen import Ocr
            items = Ocr.recognize(self._image(), rect, pattern, float(confidence))
            return _ok([i.to_dict() for i in items], backend=Ocr.backend_info())
        except Exception as e:
            return _fail(e)

    def run_ocrx(self, rect=None, pattern=None, confidence=0.1):
        """As run_ocr, plus the text read in lines from top to bottom."""
        answer = self.run_ocr(rect, pattern, confidence)
        if answer["status"] == "success":
            items = sorted(answer["data"], key=lambda i: (i["rect"][1], i["rect"][0]))
            answer["text"] = "\n".join(i["text"] for i in items)
        return answer

    def run_canny(self, low=100, high=200):
        """Edges of the current image (Pillow's edge filter on grey, kept where it reaches
        low; high marks the strong ones) as a PNG data URL; the current image stays."""
        try:
            from PIL import ImageFilter
            edges = self._image().convert("L").filter(ImageFilter.FIND_EDGES)
            low, high = int(low), int(high)
            hist = edges.histogram()
            out = edges.point(lambda v: 255 if v >= low else 0)
            return _ok(_data_url(_png(out)), width=out.width, height=out.height,
                       edgePixels=sum(hist[low:]), strongPixels=sum(hist[high:]))
        except Exception as e:
            return _fail(e)

    def scan_codes(self, rect=None):
        try:
            from quorvix.windows._desktop import backend
            items = backend().code_items(self._image())
            if items is None:
                return _fail("no code reader on this desktop")
            out = []
            for kind, data, box in items:
                if rect is not None:
                    l, t, r, b = rect
                    if box[0] < l or box[1] < t or box[2] > r or box[3] > b:
                        continue
                out.append({"type": kind, "data": data, "rect": list(box)})
            return _ok(out)
        except Exception as e:
            return _fail(e)

    # ---------------------------------------------------------------- the capture cache
    def _cached(self, name):
        if not isinstance(name, str) or not name or os.path.basename(name) != name or name.startswith("."):
            raise ValueError("not a cached capture: %r" % (name,))
        path = os.path.join(self._capture_dir, name)
        if not os.path.isfile(path):
            raise ValueError("no cached capture named %s" % name)
        return path

    def list_capture_cache(self):
        try:
            out = []
            if os.path.isdir(self._capture_dir):
                for name in sorted(os.listdir(self._capture_dir)):
                    full = os.path.join(self._capture_dir, name)
                    if name.endswith(".png") and os.path.isfile(full):
                        st = os.stat(full)
                        out.append({"name": name, "size": st.st_size, "mtime": int(st.st_mtime), "path": full})
            return _ok(out)
        except Exception as e:
            return _fail(e)

    def load_cached_capture(self, name):
        try:
            return self.load_image(self._cached(name))
        except Exception as e:
            return _fail(e)

    def delete_capture_cache(self, name):
        try:
            os.unlink(self._cached(name))
            return _ok({"name": name})
        except Exception as e:
            return _fail(e)

    def clear_capture_cache(self):
        try:
            removed = 0
            if os.path.isdir(self._capture_dir):
                for name in os.listdir(self._capture_dir):
                    full = os.path.join(self._capture_dir, name)
                    if os.path.isfile(full):
                        os.unlink(full)
                        removed += 1
            return _ok({"removed": removed})
        except Exception as e:
            return _fail(e)

    # ---------------------------------------------------------------- UI automation
    def inspect_window(self, hwnd, depth=12):
        return self._run_uia_worker(["inspect", "--hwnd", str(int(hwnd)), "--depth", str(int(depth))], 25)

    def test_selector_spec(self, spec):
        """spec: {window, steps, depth}; the worker's query answer."""
        if not isinstance(spec, dict):
            return _fail("selector spec must be an object")
        return self._run_uia_worker(["test-spec"], 15, json.dumps(spec))

    def get_windows(self):
        """The visible, titled top-level windows; never raises."""
        try:
            from quorvix.windows._desktop import backend
            b = backend()
            records = []
            for h in b.windows():
                if not b.visible(h) or not b.title(h):
                    continue
                records.append(window_record(b, h))
            return _ok(records)
        except Exception as e:
            return _fail(e, [])

    @staticmethod
    def _run_uia_worker(arguments, timeout=15, input_text=None):
        """Runs the UI-automation worker with arguments ("inspect --hwnd H --depth D", or
        "test-spec" with the query as input_text) in a process of its own; its answer has
        status, message and data."""
        cmd = [sys.executable, "-m", "quorvix.windows.tools._uia_worker"] + [str(a) for a in arguments]
        try:
            done = subprocess.run(cmd, input=(input_text or "").encode("utf-8"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout, env=os.environ.copy())
        except subprocess.TimeoutExpired:
            return _fail("UI automation worker timed out after %s s" % timeout)
        except OSError as e:
            return _fail("UI automation worker could not start: %s" % e)
        lines = [l for l in done.stdout.decode("utf-8", "replace").splitlines() if l.strip()]
        if not lines:
            tail = done.stderr.decode("utf-8", "replace").strip()[-2000:]
            return _fail("UI automation worker gave no answer (exit %d): %s" % (done.returncode, tail))
        try:
            answer = json.loads(lines[-1])
        except ValueError:
            return _fail("UI automation worker answered something other than JSON")
        if not isinstance(answer, dict):
            return _fail("UI automation worker answered something other than an object")
        return answer
