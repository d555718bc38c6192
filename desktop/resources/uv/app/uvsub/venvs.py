"""uv venv: a virtual environment on the interpreter asked for, seeded with nothing."""

import os
import shutil
import subprocess

from . import pythons
from .common import UvError, clean_child_env, env, info


def _interpreter(opts, preference, root):
    given = opts.get("python") or env("UV_PYTHON")
    if given and (os.sep in given or os.path.exists(given)):
        if not os.path.isfile(given):
            raise UvError("Failed to inspect Python interpreter from provided path at `%s`\n"
                          "  Caused by: No such file or directory" % given)
        return given
    request = pythons.Request(given) if given else None
    hit = pythons.find(request, preference, root)
    if not hit:
        raise UvError(pythons.not_found_message(request, preference))
    return hit[1]


def create(g, opts, paths):
    if len(paths) > 1:
        raise UvError("unexpected argument '%s' found" % paths[1])
    target = paths[0] if paths else ".venv"
    python = _interpreter(opts, g["preference"], g["install_dir"])
    facts, out = pythons.probe(python)
    if facts is None:
        raise UvError("Failed to inspect Python interpreter at `%s`\n  Caused by: %s"
                      % (python, out or "it did not run"))
    if facts["implementation"] != "cpython":
        raise UvError("`%s` is not a CPython interpreter" % python)
    info("Using CPython %s interpreter at: %s" % (facts["version"], python))
    info("Creating virtual environment at: %s" % target)
    full = os.path.abspath(target)
    if os.path.lexists(full):
        if os.path.isdir(full) and not os.path.islink(full):
            if os.listdir(full) and not os.path.isfile(os.path.join(full, "pyvenv.cfg")):
                raise UvError("Failed to create virtualenv\n  Caused by: The directory `%s` "
                              "exists, but it's not a virtual environment" % target)
            shutil.rmtree(full)
        else:
            raise UvError("Failed to create virtualenv\n  Caused by: `%s` exists and is not "
                          "a directory" % target)
    done = subprocess.run([python, "-I", "-m", "venv", "--without-pip", full],
                          env=clean_child_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        shutil.rmtree(full, ignore_errors=True)
        raise UvError("Failed to create virtualenv\n  Caused by: %s"
                      % done.stdout.decode("utf-8", "replace").strip())
    info("Activate with: source %s" % os.path.join(target, "bin", "activate"))
    return 0
