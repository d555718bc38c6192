"""Managed CPython interpreters: requests, local builds, the mirror, install and find."""

import base64
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile

from .common import (UvError, arch, build_roots, clean_child_env, info, install_dir, is_hidden,
                     run_quiet, version_key)

_REQUEST = re.compile(r"^(?:cpython[-@]?|python)?(3)(?:\.(\d+)(?:\.(\d+))?)?$", re.I)
_INSTALL_NAME = re.compile(r"^cpython-(3\.\d+\.\d+)-linux-(.+)-gnu$")
_BUILD_NAME = re.compile(r"^3\.\d+\.\d+$")

# python-build-standalone releases the mirror is asked for, newest patch of each minor.
MIRROR_RELEASES = {
    "3.10": ("3.10.15", "20241016"),
    "3.11": ("3.11.10", "20241016"),
    "3.12": ("3.12.7", "20241016"),
    "3.13": ("3.13.0", "20241016"),
}

# What a managed copy leaves out of a local build's standard library: third-party packages,
# the test suite, the Tk tools and the static library.
_STDLIB_SKIP_TOP = {"site-packages", "test", "idlelib", "tkinter", "turtledemo"}

PROBE = r"""
import json, os, sys
maps = []
try:
    with open("/proc/self/maps") as f:
        maps = sorted({l.split()[-1] for l in f if "libpython" in l})
except OSError:
    pass
print(json.dumps({
    "version": "%d.%d.%d" % sys.version_info[:3],
    "implementation": sys.implementation.name,
    "executable": sys.executable,
    "prefix": sys.prefix,
    "base_prefix": sys.base_prefix,
    "exec_prefix": sys.exec_prefix,
    "libpython": maps,
}))
"""


class Request:
    """A version request: major, optional minor and patch."""

    def __init__(self, raw):
        self.raw = raw
        m = _REQUEST.match(raw.strip())
        if not m:
            self.parts = None
            return
        self.parts = tuple(int(p) for p in m.groups() if p is not None)

    @property
    def valid(self):
        return self.parts is not None

    def text(self):
        return ".".join(str(p) for p in self.parts) if self.valid else self.raw

    def matches(self, version):
        if not self.valid:
            return False
        have = version_key(version)
        return have[:len(self.parts)] == self.parts

    def download_key(self):
        return install_name(self.text())


def install_name(version):
    return "cpython-%s-linux-%s-gnu" % (version, arch())


def minor_of(version):
    return ".".join(version.split(".")[:2])


def interpreter_of(prefix, version):
    return os.path.join(prefix, "bin", "python" + minor_of(version))


def managed_installs(root):
    """(version, prefix, interpreter) of every complete managed install, newest first."""
    out = []
    try:
        names = os.listdir(root)
    except OSError:
        return out
    for name in names:
        m = _INSTALL_NAME.match(name)
        if not m or m.group(2) != arch():
            continue
        prefix = os.path.join(root, name)
        python = interpreter_of(prefix, m.group(1))
        if os.path.isfile(python) and os.access(python, os.X_OK):
            out.append((m.group(1), prefix, python))
    out.sort(key=lambda row: version_key(row[0]), reverse=True)
    return out


def find_managed(root, request):
    for version, prefix, python in managed_installs(root):
        if request is None or request.matches(version):
            return version, prefix, python
    return None


def local_builds():
    """(version, prefix) of local CPython builds usable as a source, newest first."""
    out = []
    for root in build_roots():
        try:
            names = os.listdir(root)
        except OSError:
            continue
        for name in names:
            if not _BUILD_NAME.match(name):
                continue
            prefix = os.path.join(root, name)
            minor = minor_of(name)
            if (os.path.isfile(os.path.join(prefix, "bin", "python" + minor))
                    and os.path.isfile(os.path.join(prefix, "lib", "python" + minor, "os.py"))):
                out.append((name, os.path.realpath(prefix)))
    out.sort(key=lambda row: version_key(row[0]), reverse=True)
    return out


def mirror_releases():
    """(version, release tag) the mirror offers, newest first. QUORVIX_UVSUB_MIRROR_RELEASES
    ("3.12.1+20240107 ...") replaces the built-in list, e.g. for a test mirror."""
    given = os.environ.get("QUORVIX_UVSUB_MIRROR_RELEASES")
    if given:
        rows = []
        for item in re.split(r"[\s,]+", given.strip()):
            m = re.match(r"^(3\.\d+\.\d+)\+(\w+)$", item)
            if not m:
                raise UvError("invalid QUORVIX_UVSUB_MIRROR_RELEASES entry: %s" % item)
            rows.append((m.group(1), m.group(2)))
    else:
        rows = list(MIRROR_RELEASES.values())
    return sorted(rows, key=lambda row: version_key(row[0]), reverse=True)


def find_source(request, mirror):
    """Where a request can be had: ("local", version, prefix), ("mirror", version, url) or None."""
    if not request.valid or request.parts[0] != 3:
        return None
    for version, prefix in local_builds():
        if request.matches(version) and not is_hidden(version):
            return ("local", version, prefix)
    if mirror:
        for version, tag in mirror_releases():
            if request.matches(version) and not is_hidden(version):
                name = "cpython-%s+%s-%s-unknown-linux-gnu-install_only_stripped.tar.gz" % (
                    version, tag, arch())
                return ("mirror", version, "%s/%s/%s" % (mirror.rstrip("/"), tag, name))
    return None


def probe(python, timeout=60):
    status, out = run_quiet([python, "-I", "-c", PROBE], timeout=timeout)
    if status != 0:
        return None, out.strip()
    try:
        return json.loads(out.strip().splitlines()[-1]), ""
    except (ValueError, IndexError):
        return None, out.strip()


# ------------------------------------------------------------------ pip wheel


def _pip_wheel_version(path):
    m = re.match(r"^pip-(\d+(?:\.\d+)*)-py3-none-any\.whl$", os.path.basename(path))
    return version_key(m.group(1)) if m else None


def pip_wheel():
    """The pip wheel every managed interpreter gets and every pip command runs: the one
    bundled with CPython 3.13's ensurepip (pip 24.2); the raw progress bar needs >= 24.1."""
    given = os.environ.get("QUORVIX_UVSUB_PIP_WHEEL")
    if given:
        if not os.path.isfile(given):
            raise UvError("pip wheel not found: %s" % given)
        return given
    roots = [os.path.join(r, "*") for r in build_roots()]
    roots.append(os.path.join(install_dir(), "cpython-*"))
    found = []
    for root in roots:
        for path in glob.glob(os.path.join(root, "lib", "python3.*", "ensurepip", "_bundled",
                                           "pip-*.whl")):
            version = _pip_wheel_version(path)
            if version and version >= (24, 1):
                is313 = "/python3.13/" in path
                found.append((is313, version, path))
    if not found:
        raise UvError("no pip wheel of version 24.1 or later found "
                      "(CPython 3.13's ensurepip carries one; or set QUORVIX_UVSUB_PIP_WHEEL)")
    found.sort()
    return found[-1][2]


def pip_sources(cache):
    """A folder holding the unpacked pip wheel, made once under the cache. pip runs from it
    through its __pip-runner__.py, which puts nothing but pip itself on the module path."""
    wheel = pip_wheel()
    stat = os.stat(wheel)
    name = "%s-%d-%d" % (os.path.basename(wheel)[:-4], stat.st_size, int(stat.st_mtime))
    base = os.path.join(cache, "quorvix-uvsub")
    target = os.path.join(base, name)
    runner = os.path.join(target, "pip", "__pip-runner__.py")
    if os.path.isfile(runner):
        return runner
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".pip-", dir=base)
    try:
        with zipfile.ZipFile(wheel) as z:
            z.extractall(work)
        if not os.path.isfile(os.path.join(work, "pip", "__pip-runner__.py")):
            raise UvError("the pip wheel %s has no __pip-runner__.py" % wheel)
        try:
            os.rename(work, target)
        except OSError:
            if not os.path.isfile(runner):
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return runner


# ------------------------------------------------------------------ install


class _Lock:
    def __init__(self, folder):
        self.path = os.path.join(folder, ".lock")
        self.fd = None

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def _ignore_stdlib(top):
    def ignore(folder, names):
        skipped = set()
        rel = os.path.relpath(folder, top)
        if rel == ".":
            skipped |= _STDLIB_SKIP_TOP & set(names)
        elif rel == "lib-dynload":
            skipped |= {n for n in names if n.startswith("_tkinter")}
        elif rel.startswith("config-"):
            skipped |= {n for n in names if n.startswith("libpython") and n.endswith(".a")}
        return skipped
    return ignore


def _copy_local(prefix, version, work):
    minor = minor_of(version)
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "lib"))
    exe = "python" + minor
    shutil.copy2(os.path.join(prefix, "bin", exe), os.path.join(work, "bin", exe))
    os.symlink(exe, os.path.join(work, "bin", "python3"))
    os.symlink(exe, os.path.join(work, "bin", "python"))
    for path in glob.glob(os.path.join(prefix, "lib", "libpython3*.so*")):
        shutil.copy2(path, os.path.join(work, "lib", os.path.basename(path)),
                     follow_symlinks=False)
    if os.path.isdir(os.path.join(prefix, "include")):
        shutil.copytree(os.path.join(prefix, "include"), os.path.join(work, "include"),
                        symlinks=True)
    stdlib = os.path.join(prefix, "lib", "python" + minor)
    shutil.copytree(stdlib, os.path.join(work, "lib", "python" + minor), symlinks=True,
                    ignore=_ignore_stdlib(stdlib))


def _download(url, work, timeout):
    parsed = urllib.parse.urlsplit(url)
    shown = urllib.parse.urlunsplit((parsed.scheme, parsed.hostname or "", parsed.path, "", ""))
    archive = os.path.join(work, "download.tar.gz")
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r, open(archive, "wb") as f:
            shutil.copyfileobj(r, f, 1 << 20)
    except Exception as e:  # urllib raises several unrelated kinds
        raise UvError("Failed to download %s\n  Caused by: %s" % (shown, e))
    try:
        with tarfile.open(archive, "r:gz") as t:
            if hasattr(tarfile, "data_filter"):
                t.extractall(work, filter="data")
            else:
                t.extractall(work)
    except (tarfile.TarError, OSError, EOFError) as e:
        raise UvError("Failed to extract %s\n  Caused by: %s" % (shown, e))
    os.remove(archive)
    tree = os.path.join(work, "python")
    if not os.path.isdir(tree):
        raise UvError("Failed to extract %s\n  Caused by: no python/ folder in the archive"
                      % shown)
    return tree


def _patchelf(args):
    tool = shutil.which("patchelf")
    if not tool:
        raise UvError("patchelf is needed to make a local Python build relocatable")
    status, out = run_quiet([tool] + args)
    if status != 0:
        raise UvError("patchelf %s failed: %s" % (" ".join(args), out.strip()))


def _make_relocatable(tree, version):
    """Point every ELF run path at the copy itself (as python-build-standalone does), so the
    interpreter loads its own libpython wherever the folder is."""
    minor = minor_of(version)
    _patchelf(["--set-rpath", "$ORIGIN/../lib", os.path.join(tree, "bin", "python" + minor)])
    for name in ("libpython%s.so.1.0" % minor, "libpython3.so"):
        path = os.path.join(tree, "lib", name)
        if os.path.isfile(path) and not os.path.islink(path):
            _patchelf(["--set-rpath", "$ORIGIN", path])
    modules = sorted(glob.glob(os.path.join(tree, "lib", "python" + minor, "lib-dynload",
                                            "*.so")))
    if modules:
        _patchelf(["--remove-rpath"] + modules)


def _install_pip(tree, version):
    """Installs the pip wheel into the copy's own site-packages (a pure wheel: its files
    unpacked, INSTALLER and RECORD written; the console scripts are left out, since they
    would name the temporary folder; python -m pip is the way in)."""
    minor = minor_of(version)
    site = os.path.join(tree, "lib", "python" + minor, "site-packages")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    for path in glob.glob(os.path.join(tree, "bin", "pip*")):
        os.remove(path)
    wheel = pip_wheel()
    try:
        with zipfile.ZipFile(wheel) as z:
            names = z.namelist()
            for name in names:
                parts = name.split("/")
                if name.startswith("/") or ".." in parts or ".data" in parts[0]:
                    raise UvError("unexpected entry %s in the pip wheel %s" % (name, wheel))
            infos = sorted({n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")})
            if len(infos) != 1:
                raise UvError("the pip wheel %s has no single .dist-info folder" % wheel)
            z.extractall(site)
    except (zipfile.BadZipFile, OSError) as e:
        raise UvError("Failed to install pip into Python %s\n  Caused by: %s" % (version, e))
    installer = b"uv\n"
    digest = base64.urlsafe_b64encode(hashlib.sha256(installer).digest()).rstrip(b"=").decode()
    with open(os.path.join(site, infos[0], "INSTALLER"), "wb") as f:
        f.write(installer)
    with open(os.path.join(site, infos[0], "RECORD"), "a", encoding="utf-8") as f:
        f.write("%s/INSTALLER,sha256=%s,%d\n" % (infos[0], digest, len(installer)))


def _verify(tree, version):
    minor = minor_of(version)
    python = os.path.join(tree, "bin", "python" + minor)
    facts, out = probe(python)
    if facts is None:
        raise UvError("The Python %s copy does not start: %s" % (version, out))
    root = os.path.realpath(tree)

    def inside(path):
        real = os.path.realpath(path)
        return real == root or real.startswith(root + os.sep)

    if facts["version"] != version:
        raise UvError("The Python copy reports version %s, not %s" % (facts["version"], version))
    if not all(inside(p) for p in [facts["prefix"], facts["exec_prefix"]] + facts["libpython"]):
        raise UvError("The Python %s copy is not self-contained (prefix %s, libpython %s)"
                      % (version, facts["prefix"], ", ".join(facts["libpython"])))
    status, out = run_quiet([python, "-I", "-c", "import pip; print(pip.__file__)"])
    if status != 0 or not inside(out.strip()):
        raise UvError("pip is not importable from the Python %s copy: %s" % (version, out.strip()))


def install(request, root, mirror, timeout):
    """Installs one request into root; returns (installed name or None when present, version)."""
    if not request.valid or request.parts[0] != 3:
        raise UvError("No download found for request: %s" % request.raw)
    present = find_managed(root, request)
    if present:
        return None, present[0]
    source = find_source(request, mirror)
    if source is None:
        raise UvError("No download found for request: %s" % request.download_key())
    os.makedirs(root, exist_ok=True)
    with _Lock(root):
        present = find_managed(root, request)
        if present:
            return None, present[0]
        kind, version, where = source
        temp_root = os.path.join(root, ".temp")
        # Anything left in the temporary folder belongs to an install that died: every
        # install runs under this lock.
        shutil.rmtree(temp_root, ignore_errors=True)
        os.makedirs(temp_root)
        work = tempfile.mkdtemp(prefix=install_name(version) + ".", dir=temp_root)
        try:
            if kind == "local":
                tree = os.path.join(work, "python")
                _copy_local(where, version, tree)
            else:
                tree = _download(where, work, timeout)
            _make_relocatable(tree, version)
            _install_pip(tree, version)
            _verify(tree, version)
            os.rename(tree, os.path.join(root, install_name(version)))
        finally:
            shutil.rmtree(temp_root, ignore_errors=True)
        return install_name(version), version


# ------------------------------------------------------------------ find


def _system_candidates(request):
    names = []
    if request is not None and request.valid and len(request.parts) >= 2:
        names.append("python%d.%d" % request.parts[:2])
    names += ["python3", "python"]
    seen = set()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder or folder.rstrip("/").endswith("/shims"):
            continue
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                real = os.path.realpath(path)
                if real not in seen:
                    seen.add(real)
                    yield path


def find_system(request):
    for path in _system_candidates(request):
        facts, _ = probe(path)
        if facts and facts["implementation"] == "cpython" and (
                request is None or request.matches(facts["version"])):
            return facts["version"], path
    return None


def find(request, preference, root):
    """The interpreter for a request under a preference, or None."""
    managed = preference in ("only-managed", "managed")
    system = preference in ("only-system", "system", "managed")
    order = []
    if preference == "system":
        order = ["system", "managed"]
    elif managed:
        order = ["managed"] + (["system"] if system else [])
    else:
        order = ["system"]
    for where in order:
        if where == "managed":
            hit = find_managed(root, request)
            if hit:
                return hit[0], hit[2]
        else:
            hit = find_system(request)
            if hit:
                return hit
    return None


def requested_interpreter(given, preference, root):
    """The interpreter a --python value names: a path as it stands, else the interpreter
    found for the version request (any version when nothing is given)."""
    if given and (os.sep in given or os.path.exists(given)):
        if not os.path.isfile(given):
            raise UvError("Failed to inspect Python interpreter from provided path at `%s`\n"
                          "  Caused by: No such file or directory" % given)
        return given
    request = Request(given) if given else None
    hit = find(request, preference, root)
    if not hit:
        raise UvError(not_found_message(request, preference))
    return hit[1]


def not_found_message(request, preference):
    what = "Python %s" % request.text() if request is not None else "Python"
    places = {"only-managed": "managed installations",
              "only-system": "search path",
              "managed": "managed installations or search path",
              "system": "search path or managed installations"}[preference]
    return "No interpreter found for %s in %s" % (what, places)


def elapsed(start):
    seconds = time.monotonic() - start
    return "%.2fs" % seconds if seconds >= 1 else "%dms" % int(seconds * 1000)


def report_install(results, start):
    new = [(name, version) for name, version in results if name]
    if not new:
        return
    if len(new) == 1:
        info("Installed Python %s in %s" % (new[0][1], elapsed(start)))
    else:
        info("Installed %d versions in %s" % (len(new), elapsed(start)))
    for name, _ in new:
        info(" + %s" % name)


# "scheme://user:password@" in pip's output: pip masks the password but not the user name.
_USERINFO = re.compile(rb"([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]+@")


def run_pip_module(python, args, env_extra, cache):
    """Runs the shared pip under python and returns its exit status. Unless a person's
    terminal is watching, pip's output (both streams, as one) passes through here with the
    user info of every URL removed."""
    runner = pip_sources(cache)
    argv = [python, "-I", runner] + args
    env = clean_child_env(env_extra)
    try:
        if sys.stdout.isatty():
            return subprocess.call(argv, env=env, stdin=subprocess.DEVNULL)
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        raise UvError("Failed to start %s: %s" % (python, e))
    out = sys.stdout.buffer
    with child.stdout:
        for line in iter(child.stdout.readline, b""):
            out.write(_USERINFO.sub(rb"\1", line))
            out.flush()
    return child.wait()
