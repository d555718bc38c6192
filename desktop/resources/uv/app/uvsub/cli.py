"""Command line of the uv substitute: uv's own spelling of the commands it offers."""

import os
import sys
import time
import traceback

from . import pips, pythons, venvs
from .common import VERSION, UvError, cache_dir, env, flag_env, info, install_dir, set_quiet

FLAG, COUNT, VALUE, MULTI = "flag", "count", "value", "multi"

GLOBAL = {
    "--no-config": ("no_config", FLAG),
    "--cache-dir": ("cache_dir", VALUE),
    "--no-cache": ("no_cache", FLAG), "-n": ("no_cache", FLAG),
    "--quiet": ("quiet", COUNT), "-q": ("quiet", COUNT),
    "--verbose": ("verbose", COUNT), "-v": ("verbose", COUNT),
    "--no-progress": ("no_progress", FLAG),
    "--color": ("color", VALUE),
    "--native-tls": ("native_tls", FLAG),
    "--python-preference": ("python_preference", VALUE),
    "--help": ("help", FLAG), "-h": ("help", FLAG),
    "--version": ("version", FLAG), "-V": ("version", FLAG),
}

PYTHON_INSTALL = {
    "--install-dir": ("install_dir", VALUE), "-i": ("install_dir", VALUE),
    "--mirror": ("mirror", VALUE),
}

VENV = {
    "--python": ("python", VALUE), "-p": ("python", VALUE),
    "--no-project": ("no_project", FLAG),
}

PIP_INSTALL = {
    "--python": ("python", VALUE), "-p": ("python", VALUE),
    "--target": ("target", VALUE),
    "--strict": ("strict", FLAG),
    "--index-url": ("index_url", VALUE), "-i": ("index_url", VALUE),
    "--default-index": ("default_index", VALUE),
    "--extra-index-url": ("extra_index_url", MULTI),
    "--index": ("index", MULTI),
    "--no-index": ("no_index", FLAG),
    "--find-links": ("find_links", MULTI), "-f": ("find_links", MULTI),
    "--allow-insecure-host": ("allow_insecure_host", MULTI),
    "--trusted-host": ("allow_insecure_host", MULTI),
    "--upgrade": ("upgrade", FLAG), "-U": ("upgrade", FLAG),
    "--reinstall": ("reinstall", FLAG),
    "--no-deps": ("no_deps", FLAG),
    "--pre": ("pre", FLAG),
    "--requirement": ("requirement", MULTI), "-r": ("requirement", MULTI),
    "--constraint": ("constraint", MULTI), "-c": ("constraint", MULTI),
    "--editable": ("editable", MULTI), "-e": ("editable", MULTI),
}

PIP_UNINSTALL = {
    "--python": ("python", VALUE), "-p": ("python", VALUE),
    "--requirement": ("requirement", MULTI), "-r": ("requirement", MULTI),
}

PIP_READ = {"--python": ("python", VALUE), "-p": ("python", VALUE)}

PREFERENCES = ("only-managed", "managed", "system", "only-system")

USAGE = """An extremely small stand-in for uv

Usage: uv [OPTIONS] <COMMAND>

Commands:
  python install <VERSION>   Install a managed CPython from a local build or the mirror
  python find [VERSION]      Print the path of a matching interpreter
  venv [PATH]                Create a virtual environment (no pip inside)
  pip install|uninstall      Install or remove packages with pip 24
  pip list|freeze|show       Look at an environment's packages
"""


def parse(tokens, spec, passthrough=False):
    """Options anywhere, "--opt value" or "--opt=value", "--" ends options. Unknown options
    are refused (or, with passthrough, kept for pip)."""
    opts, positional, rest = {}, [], []
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        i += 1
        if tok == "--":
            positional += tokens[i:]
            break
        if not tok.startswith("-") or tok == "-":
            positional.append(tok)
            continue
        name, eq, inline = tok.partition("=") if tok.startswith("--") else (tok, "", "")
        if name not in spec and len(name) > 2 and not name.startswith("--") and \
                name[1] in "qv" and set(name[1:]) == {name[1]}:
            dest = "quiet" if name[1] == "q" else "verbose"
            opts[dest] = opts.get(dest, 0) + len(name) - 1
            continue
        if name not in spec:
            if passthrough:
                rest.append(tok)
                continue
            raise UvError("unexpected argument '%s' found" % tok)
        dest, kind = spec[name]
        if kind in (FLAG, COUNT):
            if eq:
                raise UvError("unexpected value '%s' for '%s' found; no more were expected"
                              % (inline, name))
            opts[dest] = opts.get(dest, 0) + 1 if kind == COUNT else True
            continue
        if eq:
            value = inline
        elif i < len(tokens):
            value = tokens[i]
            i += 1
        else:
            raise UvError("a value is required for '%s' but none was supplied" % name)
        if kind == MULTI:
            opts.setdefault(dest, []).append(value)
        else:
            opts[dest] = value
    return opts, positional, rest


def split_command(argv):
    """Global options before the first word, the command words, and the rest."""
    i = 0
    while i < len(argv):
        tok = argv[i]
        if not tok.startswith("-"):
            break
        name = tok.partition("=")[0]
        if name in GLOBAL and GLOBAL[name][1] == VALUE and "=" not in tok:
            i += 1
        i += 1
    return argv[:i], argv[i:]


def settings(opts):
    preference = opts.get("python_preference") or env("UV_PYTHON_PREFERENCE") or "managed"
    if preference not in PREFERENCES:
        raise UvError("invalid value '%s' for '--python-preference <PYTHON_PREFERENCE>'\n"
                      "  [possible values: %s]" % (preference, ", ".join(PREFERENCES)))
    color = opts.get("color") or "auto"
    set_quiet(opts.get("quiet", 0))
    return {
        "preference": preference,
        "cache": cache_dir(opts.get("cache_dir")),
        "install_dir": install_dir(),
        "no_cache": bool(opts.get("no_cache")) or flag_env("UV_NO_CACHE"),
        "no_progress": bool(opts.get("no_progress")) or flag_env("UV_NO_PROGRESS"),
        "no_color": color == "never" or bool(os.environ.get("NO_COLOR")),
        "quiet": opts.get("quiet", 0),
        "verbose": opts.get("verbose", 0),
    }


def http_timeout():
    value = (env("UV_HTTP_TIMEOUT") or env("UV_REQUEST_TIMEOUT") or "30").strip()
    return int(value) if value.isdigit() else 30


def python_command(words):
    if not words:
        raise UvError("'uv python' requires a subcommand: install, find")
    sub, tokens = words[0], words[1:]
    if sub == "install":
        opts, requests, _ = parse(tokens, {**GLOBAL, **PYTHON_INSTALL})
        g = settings(opts)
        root = install_dir(opts.get("install_dir"))
        mirror = opts.get("mirror") or env("UV_PYTHON_INSTALL_MIRROR")
        if not requests:
            raise UvError("the following required arguments were not provided:\n  <TARGETS>...")
        start = time.monotonic()
        results = []
        for raw in requests:
            request = pythons.Request(raw)
            name, version = pythons.install(request, root, mirror, http_timeout())
            if name is None:
                info("Python %s is already installed" % request.text())
            results.append((name, version))
        pythons.report_install(results, start)
        return 0
    if sub == "find":
        opts, requests, _ = parse(tokens, GLOBAL)
        g = settings(opts)
        if len(requests) > 1:
            raise UvError("unexpected argument '%s' found" % requests[1])
        request = pythons.Request(requests[0]) if requests else None
        if request is not None and not request.valid:
            raise UvError("No interpreter found for %s" % request.raw)
        hit = pythons.find(request, g["preference"], g["install_dir"])
        if not hit:
            raise UvError(pythons.not_found_message(request, g["preference"]))
        sys.stdout.write(hit[1] + "\n")
        return 0
    raise UvError("unrecognized subcommand '%s'" % sub)


def pip_command(words):
    if not words:
        raise UvError("'uv pip' requires a subcommand: install, uninstall, list, freeze, show")
    sub, tokens = words[0], words[1:]
    if sub in ("--version", "-V"):
        sys.stdout.write("uv %s\n" % VERSION)
        return 0
    if sub == "install":
        opts, packages, _ = parse(tokens, {**GLOBAL, **PIP_INSTALL})
        return pips.install(settings(opts), opts, packages)
    if sub == "uninstall":
        opts, packages, _ = parse(tokens, {**GLOBAL, **PIP_UNINSTALL})
        return pips.uninstall(settings(opts), opts, packages)
    if sub in ("list", "freeze", "show"):
        opts, positional, rest = parse(tokens, {**GLOBAL, **PIP_READ}, passthrough=True)
        return pips.passthrough(settings(opts), opts, sub, rest + positional)
    raise UvError("unrecognized subcommand '%s'" % sub)


def dispatch(argv):
    head, words = split_command(argv)
    opts, _, _ = parse(head, GLOBAL)
    if opts.get("version"):
        sys.stdout.write("uv %s\n" % VERSION)
        return 0
    if opts.get("help") or not words or words[0] == "help":
        sys.stdout.write(USAGE)
        return 0 if words or opts.get("help") else 2
    command, rest = words[0], words[1:]
    tail = head + rest
    if command == "python":
        sub_head, sub_words = split_command(rest)
        return python_command(sub_words[:1] + head + sub_head + sub_words[1:])
    if command == "venv":
        vopts, paths, _ = parse(tail, {**GLOBAL, **VENV})
        return venvs.create(settings(vopts), vopts, paths)
    if command == "pip":
        sub_head, sub_words = split_command(rest)
        return pip_command(sub_words[:1] + head + sub_head + sub_words[1:])
    raise UvError("unrecognized subcommand '%s'" % command)


def main(argv=None):
    if sys.version_info < (3, 10):
        sys.stderr.write("error: the uv substitute needs Python 3.10 or later\n")
        return 2
    try:
        return dispatch(list(sys.argv[1:] if argv is None else argv))
    except UvError as e:
        sys.stderr.write("error: %s\n" % e)
        return e.status
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # a fault of ours: say what, and where, as one error
        sys.stderr.write("error: %s: %s\n" % (type(e).__name__, e))
        if flag_env("QUORVIX_UVSUB_TRACEBACK"):
            traceback.print_exc()
        return 2
