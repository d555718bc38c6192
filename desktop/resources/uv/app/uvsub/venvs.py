"""uv venv: a virtual environment on the interpreter asked for, seeded with nothing."""

import os
import shutil

from . import pythons
from .common import UvError, env, info, run_quiet


def create(g, opts, paths):
    if len(paths) > 1:
        raise UvError("unexpected argument '%s' found" % paths[1])
    target = paths[0] if paths else ".venv"
    python = pythons.requested_interpreter(opts.get("python") or env("UV_PYTHON"),
                                           g["preference"], g["install_dir"])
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
    status, out = run_quiet([python, "-I", "-m", "venv", "--without-pip", full])
    if status != 0:
        shutil.rmtree(full, ignore_errors=True)
        raise UvError("Failed to create virtualenv\n  Caused by: %s" % out.strip())
    info("Activate with: source %s" % os.path.join(target, "bin", "activate"))
    return 0
