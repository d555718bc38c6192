#!/usr/bin/env python3
"""Packs the language-server, debugger, pymysql and desktop (Pillow, python-xlib, six)
distributions Debian installed into wheels.

There is no PyPI here, so the index stand-in serves wheels made from the copies in
/usr/lib/python3/dist-packages. Debian builds the compiled pieces for its own 3.11 only:
they are left out where a pure form exists (pydevd runs without its speedups), ujson is
replaced by a small stand-in over json, Pillow keeps its extensions and is tagged cp311, and a
distribution that is not installed is skipped with its reason on standard error.

    python3 testing/index/build_tool_wheels.py OUT_DIR

Prints one line per wheel written (its file name) on standard output.
"""

import base64
import email.parser
import hashlib
import os
import re
import sys
import zipfile

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
SYSTEM_WHEELS = "/usr/share/python-wheels"

# Distributions packed from the installed copies, by installed-metadata name.
DISTRIBUTIONS = [
    "python_lsp_server", "python_lsp_jsonrpc", "jedi", "parso", "pluggy",
    "docstring_to_markdown", "pyflakes", "pycodestyle", "rope", "pytoolconfig",
    "platformdirs", "packaging", "tomli", "debugpy", "pydevd", "bytecode",
    # what the project template's requirements name besides the SDK
    "PyMySQL",
    # what the SDK's desktop side imports in a project environment
    "Pillow", "python_xlib", "six",
]
# Distributions whose compiled extensions are the point: packed with them, under the tag of
# the interpreter Debian built them for.
BINARY_TAGS = {"Pillow": "cp311-cp311-linux_x86_64"}
# Wheels Debian already ships as such.
SHIPPED = ["setuptools"]

# Requirements Debian's metadata leaves out (dpkg carries them instead).
DROPPED_REQUIREMENTS = {
    "jedi": ["parso<0.9.0,>=0.8.0"],
    "pydevd": ["bytecode"],
    "debugpy": ["bytecode"],  # its vendored pydevd is Debian's, linked in
    "python_xlib": ["six>=1.10.0"],
}

FIXED_TIME = (2024, 1, 1, 0, 0, 0)

UJSON_STANDIN = '''"""ujson stand-in over the standard json module (the real one is compiled)."""
import json as _json

__version__ = "5.7.0"
JSONDecodeError = _json.JSONDecodeError


def dumps(obj, ensure_ascii=True, escape_forward_slashes=True, indent=0, sort_keys=False,
          **_ignored):
    text = _json.dumps(obj, ensure_ascii=ensure_ascii, sort_keys=sort_keys,
                       indent=indent or None, separators=None if indent else (",", ":"))
    return text.replace("/", "\\\\/") if escape_forward_slashes else text


def loads(text, **_ignored):
    return _json.loads(text)


def dump(obj, fp, **kwargs):
    fp.write(dumps(obj, **kwargs))


def load(fp, **kwargs):
    return loads(fp.read(), **kwargs)


encode = dumps
decode = loads
'''


def normalise(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def find_metadata(dist):
    """The installed .dist-info or .egg-info folder of a distribution, or None."""
    want = normalise(dist)
    for entry in sorted(os.listdir(DIST_PACKAGES)):
        base, ext = os.path.splitext(entry)
        if ext not in (".dist-info", ".egg-info"):
            continue
        if normalise(base.split("-")[0]) == want:
            return os.path.join(DIST_PACKAGES, entry)
    return None


def read_metadata(info):
    name = "METADATA" if info.endswith(".dist-info") else "PKG-INFO"
    with open(os.path.join(info, name), encoding="utf-8") as f:
        text = f.read()
    if info.endswith(".egg-info"):
        text = add_egg_requirements(text, info)
    return text


def add_headers(text, lines):
    """Adds header lines that are not there yet, before the description."""
    have = set(text.partition("\n\n")[0].splitlines())
    lines = [l for l in dict.fromkeys(lines) if l not in have]
    if not lines:
        return text
    head, sep, body = text.partition("\n\n")
    return head.rstrip("\n") + "\n" + "\n".join(lines) + "\n" + (sep or "\n") + body


def add_egg_requirements(text, info):
    """requires.txt of an egg-info as Requires-Dist lines (sections give extras/markers)."""
    path = os.path.join(info, "requires.txt")
    if not os.path.exists(path):
        return text
    lines, section = [], ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line:
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            extra, _, marker = section.partition(":")
            conds = []
            if marker:
                conds.append(marker)
            if extra:
                conds.append('extra == "%s"' % extra)
                lines.append("Provides-Extra: %s" % extra)
            lines.append("Requires-Dist: %s%s" % (line, "; " + " and ".join(conds) if conds else ""))
    return add_headers(text, lines)


def top_levels(info, dist):
    path = os.path.join(info, "top_level.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            names = [n.strip() for n in f if n.strip()]
        if names:
            return names
    record = os.path.join(info, "RECORD")
    if os.path.exists(record):
        names = []
        with open(record, encoding="utf-8") as f:
            for line in f:
                first = line.split(",")[0].split("/")[0]
                if first and not first.endswith((".dist-info", ".egg-info")) and first != "..":
                    names.append(first[:-3] if first.endswith(".py") else first)
        return list(dict.fromkeys(names))
    return [normalise(dist)]


def module_files(name, binary=False):
    """(archive name, source path) of a top-level module or package; compiled pieces are left
    out unless binary."""
    path = os.path.join(DIST_PACKAGES, name)
    skipped = (".pyc", ".pyd", ".dll", ".dylib") + (() if binary else (".so",))
    if os.path.isdir(path):
        for folder, dirs, files in os.walk(path, followlinks=True):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for f in sorted(files):
                if f.endswith(skipped):
                    continue
                full = os.path.join(folder, f)
                yield os.path.relpath(full, DIST_PACKAGES), full
    elif os.path.isfile(path + ".py"):
        yield name + ".py", path + ".py"


def write_wheel(out_dir, name, version, metadata, files, extra_info=(), tag="py3-none-any"):
    """files: (archive name, bytes). Returns the wheel's file name."""
    dist = normalise(name)
    info = "%s-%s.dist-info" % (dist, version)
    wheel = "%s-%s-%s.whl" % (dist, version, tag)
    purelib = "true" if tag == "py3-none-any" else "false"
    entries = list(files)
    entries.append((info + "/METADATA", metadata.encode("utf-8")))
    entries.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quorvix-tool-wheels\n"
                                      "Root-Is-Purelib: %s\nTag: %s\n" % (purelib, tag)).encode()))
    entries.extend((info + "/" + n, data) for n, data in extra_info)
    record = []
    for arc, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (arc, digest, len(data)))
    record.append(info + "/RECORD,,")
    entries.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    tmp = os.path.join(out_dir, "." + wheel + ".tmp")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for arc, data in entries:
            zi = zipfile.ZipInfo(arc, FIXED_TIME)
            zi.external_attr = (0o755 if arc.endswith(".so") else 0o644) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    os.replace(tmp, os.path.join(out_dir, wheel))
    return wheel


def pack_installed(out_dir, dist):
    info = find_metadata(dist)
    if info is None:
        return None, "%s is not installed in %s" % (dist, DIST_PACKAGES)
    metadata = add_headers(read_metadata(info),
                           ["Requires-Dist: " + r for r in DROPPED_REQUIREMENTS.get(dist, [])])
    fields = email.parser.Parser().parsestr(metadata, headersonly=True)
    name, version = fields["Name"], fields["Version"]
    if not name or not version:
        return None, "%s: metadata without Name or Version" % info
    tag = BINARY_TAGS.get(dist, "py3-none-any")
    files = []
    for top in top_levels(info, dist):
        for arc, full in module_files(top, binary=dist in BINARY_TAGS):
            with open(full, "rb") as f:
                files.append((arc, f.read()))
    if not files:
        return None, "%s: no pure-Python files installed" % dist
    extra = []
    for n in ("top_level.txt", "entry_points.txt"):
        p = os.path.join(info, n)
        if os.path.exists(p):
            with open(p, "rb") as f:
                extra.append((n, f.read()))
    return write_wheel(out_dir, name, version, metadata, files, extra, tag), None


def pack_ujson(out_dir):
    metadata = ("Metadata-Version: 2.1\nName: ujson\nVersion: 5.7.0\nRequires-Python: >=3.7\n"
                "Summary: stand-in over the standard json module\n\n")
    return write_wheel(out_dir, "ujson", "5.7.0", metadata,
                       [("ujson.py", UJSON_STANDIN.encode())], [("top_level.txt", b"ujson\n")])


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-3].strip(), file=sys.stderr)
        return 2
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for dist in DISTRIBUTIONS:
        wheel, reason = pack_installed(out_dir, dist)
        if wheel:
            print(wheel)
        else:
            print("skipped: " + reason, file=sys.stderr)
    print(pack_ujson(out_dir))
    for dist in SHIPPED:
        found = sorted(f for f in os.listdir(SYSTEM_WHEELS)
                       if f.startswith(dist + "-") and f.endswith(".whl")) \
            if os.path.isdir(SYSTEM_WHEELS) else []
        if not found:
            print("skipped: %s has no wheel in %s" % (dist, SYSTEM_WHEELS), file=sys.stderr)
            continue
        with open(os.path.join(SYSTEM_WHEELS, found[-1]), "rb") as src:
            data = src.read()
        with open(os.path.join(out_dir, found[-1]), "wb") as dst:
            dst.write(data)
        print(found[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
