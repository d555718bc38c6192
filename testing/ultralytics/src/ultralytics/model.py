import os
import subprocess
import sys
import time

# Class i is this colour; a picture's solid regions of it are that class's boxes.
PALETTE = [
    (230, 25, 25), (25, 200, 60), (30, 60, 230), (240, 220, 30),
    (220, 40, 220), (40, 220, 220), (250, 140, 20), (120, 60, 30),
]
TOLERANCE = 40     # per channel: what JPEG does to a flat colour stays inside
MIN_SIDE = 16      # a region smaller than this either way is noise
FULL_AREA = 4096   # regions this large or larger are found with full confidence


class _List:
    """What a tensor gives the script: tolist() and len()."""

    def __init__(self, values):
        self._values = list(values)

    def tolist(self):
        return [list(v) if isinstance(v, (list, tuple)) else v for v in self._values]

    def __len__(self):
        return len(self._values)


class Boxes:
    def __init__(self, found):
        self.xyxy = _List([f[0] for f in found])
        self.cls = _List([float(f[1]) for f in found])
        self.conf = _List([f[2] for f in found])

    def __len__(self):
        return len(self.xyxy)


class Results:
    def __init__(self, path, names, found):
        self.path = path
        self.names = dict(names)
        self.boxes = Boxes(found)


def _metadata(path):
    """names and the stand-in's own switch from metadata.yaml (block form, as exports write it)."""
    names, switch, in_names = {}, None, False
    with open(path, encoding="utf-8") as f:
        for raw in f.read().splitlines():
            line = raw.rstrip()
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            indented = line[0] in " \t"
            key, _, value = line.strip().partition(":")
            value = value.strip().strip("'\"")
            if not indented:
                in_names = key == "names"
                if key == "standin":
                    switch = value
                continue
            if in_names and key.strip().isdigit() and value:
                names[int(key)] = value
    return names, switch


def _match(pixel):
    for i, colour in enumerate(PALETTE):
        if all(abs(a - b) <= TOLERANCE for a, b in zip(pixel, colour)):
            return i
    return -1


def _regions(image):
    width, height = image.size
    pixels = list(image.convert("RGB").getdata())
    cls = [_match(p) for p in pixels]
    seen = bytearray(width * height)
    found = []
    for start in range(width * height):
        c = cls[start]
        if c < 0 or seen[start]:
            continue
        seen[start] = 1
        stack, count = [start], 0
        left, top, right, bottom = width, height, -1, -1
        while stack:
            at = stack.pop()
            count += 1
            x, y = at % width, at // width
            left, right, top, bottom = min(left, x), max(right, x), min(top, y), max(bottom, y)
            for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
                if 0 <= nx < width and 0 <= ny < height:
                    n = ny * width + nx
                    if not seen[n] and cls[n] == c:
                        seen[n] = 1
                        stack.append(n)
        w, h = right - left + 1, bottom - top + 1
        if w < MIN_SIDE or h < MIN_SIDE:
            continue
        fill = count / (w * h)
        confidence = round(fill * (0.5 + 0.5 * min(1.0, count / FULL_AREA)), 4)
        found.append(([float(left), float(top), float(right + 1), float(bottom + 1)], c, confidence))
    found.sort(key=lambda f: (-f[2], f[0][1], f[0][0]))
    return found


class YOLO:
    def __init__(self, model, task=None):
        model = os.fspath(model)
        if task not in (None, "detect"):
            raise ValueError("task %r is not supported by this model" % (task,))
        if not (os.path.isdir(model) and os.path.basename(model.rstrip("/")).endswith("_ncnn_model")):
            raise FileNotFoundError("model '%s' is not an NCNN export folder (*_ncnn_model)" % model)
        param = os.path.join(model, "model.ncnn.param")
        weights = os.path.join(model, "model.ncnn.bin")
        meta = os.path.join(model, "metadata.yaml")
        for needed in (param, weights, meta):
            if not os.path.isfile(needed):
                raise FileNotFoundError("missing %s" % needed)
        with open(param, encoding="utf-8", errors="replace") as f:
            if f.readline().strip() != "7767517":
                raise RuntimeError("%s is not an NCNN param file" % param)
        self.names, self._switch = _metadata(meta)
        self.task = "detect"
        print("Loading %s for NCNN inference..." % model, flush=True)
        print("WARNING stand-in model: no real network is loaded", file=sys.stderr, flush=True)

    def __call__(self, source, verbose=True, **kwargs):
        return self.predict(source, verbose=verbose, **kwargs)

    def predict(self, source, verbose=True, **kwargs):
        from PIL import Image  # read by content, whatever the extension says

        if self._switch == "fail":
            raise RuntimeError("stand-in model asked to fail")
        if self._switch == "hang":
            # A grandchild too, marked so a test can look for survivors.
            subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)", "quorvix-standin-hang"])
            time.sleep(3600)
        with Image.open(os.fspath(source)) as image:
            image.load()
            found = _regions(image)
        # The real library prints its speed line even when asked not to talk.
        print("Speed: 1.0ms preprocess, 2.0ms inference, 0.5ms postprocess", flush=True)
        print("stand-in: %d boxes" % len(found), file=sys.stderr, flush=True)
        return [Results(os.fspath(source), self.names, found)]
