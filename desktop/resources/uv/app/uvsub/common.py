"""Shared pieces of the uv substitute: errors, settings, folders and child environments."""

import os
import re
import subprocess
import sys

VERSION = "0.0.0+quorvix"

# Variables that would make a child interpreter read another tree than the one asked for.
_PYTHON_VARIABLES = {
    "PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONEXECUTABLE",
    "PYTHONPYCACHEPREFIX", "PYTHONSAFEPATH", "PYTHONPLATLIBDIR", "__PYVENV_LAUNCHER__",
}


class UvError(Exception):
    """A failure reported as "error: <message>" with exit status 2, as uv does."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def env(name, default=None):
    value = os.environ.get(name)
    if value is None or value == "":
        return default
    return value


def flag_env(name):
    return (env(name, "") or "").strip().lower() in ("1", "true", "yes", "on")


def home():
    return os.environ.get("HOME") or os.path.expanduser("~")


def arch():
    machine = os.uname().machine
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


def cache_dir(option=None):
    if option:
        return os.path.abspath(option)
    value = env("UV_CACHE_DIR")
    if value:
        return os.path.abspath(value)
    base = env("XDG_CACHE_HOME") or os.path.join(home(), ".cache")
    return os.path.join(base, "uv")


def install_dir(option=None):
    if option:
        return os.path.abspath(option)
    value = env("UV_PYTHON_INSTALL_DIR")
    if value:
        return os.path.abspath(value)
    base = env("XDG_DATA_HOME") or os.path.join(home(), ".local", "share")
    return os.path.join(base, "uv", "python")


def build_roots():
    """Folders holding local CPython builds, one build per subfolder named X.Y.Z."""
    value = os.environ.get("QUORVIX_UVSUB_PYTHON_BUILDS")
    if value is not None:
        return [p for p in value.split(os.pathsep) if p]
    pyenv = env("PYENV_ROOT") or os.path.join(home(), ".pyenv")
    return [os.path.join(pyenv, "versions")]


def hidden_versions():
    """Versions a test declares unavailable ("3.12" hides every 3.12.x)."""
    value = env("QUORVIX_UVSUB_HIDE_VERSIONS", "")
    return [v.strip() for v in re.split(r"[,\s]+", value) if v.strip()]


def is_hidden(version):
    for hidden in hidden_versions():
        if version == hidden or version.startswith(hidden + "."):
            return True
    return False


def version_key(text):
    return tuple(int(p) for p in text.split("."))


def clean_child_env(extra=None):
    """The environment of every child: no inherited pip settings or configuration, no
    Python variables that redirect the interpreter, no uv variables (credentials stay here)."""
    out = {}
    for name, value in os.environ.items():
        upper = name.upper()
        if upper.startswith("PIP_") or upper.startswith("UV_") or upper in _PYTHON_VARIABLES:
            continue
        out[name] = value
    out["PIP_CONFIG_FILE"] = os.devnull
    out["PYTHONNOUSERSITE"] = "1"
    if extra:
        out.update(extra)
    return out


def run_quiet(argv, env=None, timeout=None):
    """Runs a helper and returns (status, combined output)."""
    try:
        done = subprocess.run(argv, env=env if env is not None else clean_child_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
    except OSError as e:
        return 127, str(e)
    except subprocess.TimeoutExpired:
        return 124, "timed out"
    return done.returncode, done.stdout.decode("utf-8", "replace")


_quiet = [False]


def set_quiet(quiet):
    _quiet[0] = bool(quiet)


def info(line):
    """Progress and result lines go to standard error, as uv writes them; --quiet drops
    them (warnings and errors stay)."""
    if _quiet[0] and not line.startswith("warning:"):
        return
    sys.stderr.write(line + "\n")
    sys.stderr.flush()
