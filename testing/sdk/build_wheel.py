#!/usr/bin/env python3
"""Builds the SDK wheel from src/ without any package index or build backend.

usage: build_wheel.py [--requires REQUIREMENT]... OUTDIR    (prints the wheel's path)

Each --requires becomes a Requires-Dist line of the wheel's metadata, in the order given.

The wheel is reproducible: entries are sorted and carry a fixed time and mode, so the
same sources always give the same bytes.
"""

import base64
import hashlib
import io
import os
import re
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "src")
NAME = "quorvix"
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def read_version(src=SRC, name=NAME):
    with open(os.path.join(src, name, "__init__.py"), encoding="utf-8") as f:
        m = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if not m:
        raise SystemExit("build_wheel: no __version__ in %s/__init__.py" % name)
    return m.group(1)


def package_files(src=SRC, name=NAME):
    out = []
    for root, dirs, files in os.walk(os.path.join(src, name)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for fn in sorted(files):
            if fn.endswith((".pyc", ".pyo")):
                continue
            full = os.path.join(root, fn)
            out.append((os.path.relpath(full, src).replace(os.sep, "/"), full))
    return out


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def build(outdir, src=SRC, name=NAME, summary="Quorvix automation SDK (test stand-in)", requires=()):
    """Also builds the other stand-in packages: their sources in src, the package name."""
    version = read_version(src, name)
    dist_info = "%s-%s.dist-info" % (name, version)
    entries = []
    for arc, full in package_files(src, name):
        with open(full, "rb") as f:
            entries.append((arc, f.read()))
    metadata = (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: %s\n"
        "License: Proprietary\n" % (name, version, summary)
    )
    for requirement in requires:
        if not requirement.strip() or "\n" in requirement:
            raise SystemExit("build_wheel: not a requirement: %r" % requirement)
        metadata += "Requires-Dist: %s\n" % requirement.strip()
    wheel = (
        "Wheel-Version: 1.0\n"
        "Generator: quorvix-build-wheel\n"
        "Root-Is-Purelib: true\n"
        "Tag: py3-none-any\n"
    )
    entries.append((dist_info + "/METADATA", metadata.encode("utf-8")))
    entries.append((dist_info + "/WHEEL", wheel.encode("utf-8")))
    entries.append((dist_info + "/top_level.txt", (name + "\n").encode("utf-8")))
    record = io.StringIO()
    for arc, data in entries:
        record.write("%s,%s,%d\n" % (arc, record_hash(data), len(data)))
    record.write("%s/RECORD,,\n" % dist_info)
    entries.append((dist_info + "/RECORD", record.getvalue().encode("utf-8")))

    os.makedirs(outdir, exist_ok=True)
    target = os.path.join(outdir, "%s-%s-py3-none-any.whl" % (name, version))
    tmp = "%s.tmp-%d" % (target, os.getpid())
    try:
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
            for arc, data in entries:
                info = zipfile.ZipInfo(arc, ZIP_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (0o100644 << 16)
                zf.writestr(info, data)
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return target


def main(argv):
    requires = []
    while len(argv) >= 2 and argv[0] == "--requires":
        requires.append(argv[1])
        argv = argv[2:]
    if len(argv) != 1 or argv[0].startswith("--"):
        print("usage: build_wheel.py [--requires REQUIREMENT]... OUTDIR", file=sys.stderr)
        return 2
    print(build(argv[0], requires=requires))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
