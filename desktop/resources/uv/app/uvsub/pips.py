"""uv pip: install and uninstall (and the read-only list, freeze, show of the terminal)
through the shared pip run under the named interpreter."""

import os
import re
import urllib.parse

from . import pythons
from .common import UvError, env, info, run_quiet

_NAMED = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)=(.+)$")


def split_list(value):
    return [v for v in re.split(r"[\s,]+", value or "") if v]


def _realm(url):
    p = urllib.parse.urlsplit(url)
    return (p.scheme.lower(), (p.hostname or "").lower(), p.port)


def _userinfo(url):
    p = urllib.parse.urlsplit(url)
    if p.username is None:
        return None
    return (urllib.parse.unquote(p.username), urllib.parse.unquote(p.password or ""))


def _with_userinfo(url, creds):
    p = urllib.parse.urlsplit(url)
    host = p.hostname or ""
    if ":" in host:
        host = "[" + host + "]"
    if p.port is not None:
        host += ":%d" % p.port
    auth = urllib.parse.quote(creds[0], safe="")
    if creds[1]:
        auth += ":" + urllib.parse.quote(creds[1], safe="")
    return urllib.parse.urlunsplit((p.scheme, auth + "@" + host, p.path, p.query, p.fragment))


def _env_name(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).upper()


class Indexes:
    """uv's index options and variables, reduced to what pip takes: one index, extra
    indexes, find-links locations, with credentials attached to every URL of their realm."""

    def __init__(self, opts):
        self.credentials = {}
        default = opts.get("default_index") or opts.get("index_url")
        if default is None:
            default = env("UV_DEFAULT_INDEX") or env("UV_INDEX_URL")
        extra = list(opts.get("extra_index_url") or [])
        named = list(opts.get("index") or [])
        if not extra:
            extra = split_list(env("UV_EXTRA_INDEX_URL"))
        if not named:
            named = split_list(env("UV_INDEX"))
        find_links = list(opts.get("find_links") or []) or split_list(env("UV_FIND_LINKS"))
        self.trusted = list(opts.get("allow_insecure_host") or []) or split_list(
            env("UV_INSECURE_HOST"))
        self.default = self._entry(default) if default else None
        # --index entries come before --extra-index-url ones in uv's order of priority.
        self.extra = [self._entry(u) for u in named + extra]
        self.find_links = [self._entry(u) for u in find_links]
        self.no_index = bool(opts.get("no_index"))

    def _entry(self, text):
        text = text.strip()
        m = _NAMED.match(text)
        if m and "://" in m.group(2):
            name, url = m.group(1), m.group(2)
            user = env("UV_INDEX_%s_USERNAME" % _env_name(name))
            password = env("UV_INDEX_%s_PASSWORD" % _env_name(name))
            if user is not None or password is not None:
                self.credentials.setdefault(_realm(url), (user or "", password or ""))
            text = url
        if "://" in text:
            creds = _userinfo(text)
            if creds:
                self.credentials.setdefault(_realm(text), creds)
        return text

    def _authed(self, url):
        if "://" not in url or _userinfo(url):
            return url
        creds = self.credentials.get(_realm(url))
        return _with_userinfo(url, creds) if creds else url

    def pip_env(self):
        """Index settings travel to pip in its environment, never on its command line,
        where another local user could read a password."""
        out = {}
        if self.default:
            out["PIP_INDEX_URL"] = self._authed(self.default)
        extra = []
        seen = {out.get("PIP_INDEX_URL", "").rstrip("/")}
        for url in (self._authed(u) for u in self.extra):
            if url.rstrip("/") not in seen:
                seen.add(url.rstrip("/"))
                extra.append(url)
        if extra:
            out["PIP_EXTRA_INDEX_URL"] = " ".join(extra)
        if self.find_links:
            out["PIP_FIND_LINKS"] = " ".join(self._authed(u) for u in self.find_links)
        if self.trusted:
            out["PIP_TRUSTED_HOST"] = " ".join(self.trusted)
        return out


def target_python(opts, preference, root):
    """The interpreter a pip command acts on: --python, else the active virtual environment,
    else .venv in the working folder."""
    given = opts.get("python") or env("UV_PYTHON")
    if given:
        return pythons.requested_interpreter(given, preference, root)
    for venv in (env("VIRTUAL_ENV"), os.path.join(os.getcwd(), ".venv")):
        if venv and os.path.isfile(os.path.join(venv, "pyvenv.cfg")):
            for name in ("python3", "python"):
                path = os.path.join(venv, "bin", name)
                if os.path.isfile(path):
                    return path
    raise UvError("No virtual environment found; run `uv venv` to create an environment, "
                  "or pass `--python` to name an interpreter")


def common_pip_args(g):
    args = ["--disable-pip-version-check", "--no-input"]
    if g.get("quiet"):
        args.append("-" + "q" * min(g["quiet"], 3))
    if g.get("verbose"):
        args.append("-" + "v" * min(g["verbose"], 3))
    if g.get("no_color"):
        args.append("--no-color")
    return args


def _network_args(g):
    timeout = env("UV_HTTP_TIMEOUT") or env("UV_REQUEST_TIMEOUT") or "30"
    if not re.match(r"^\d+$", timeout.strip()):
        raise UvError("Failed to parse environment variable `UV_HTTP_TIMEOUT` with invalid "
                      "value `%s`: expected an integer" % timeout)
    args = ["--timeout", timeout.strip(), "--retries", "3"]
    # Raw progress lines ("Progress N of M") are what a caller reading the output can show.
    args += ["--progress-bar", "off" if g.get("no_progress") else "raw"]
    if g.get("no_cache"):
        args.append("--no-cache-dir")
    else:
        args += ["--cache-dir", os.path.join(g["cache"], "pip")]
    return args


def install(g, opts, packages):
    python = target_python(opts, g["preference"], g["install_dir"])
    if not packages and not opts.get("requirement") and not opts.get("editable"):
        raise UvError("the following required arguments were not provided:\n  <PACKAGE|"
                      "--requirement <REQUIREMENT>|--editable <EDITABLE>>")
    indexes = Indexes(opts)
    args = ["install"] + common_pip_args(g) + _network_args(g)
    args += ["--no-warn-script-location", "--root-user-action=ignore"]
    if opts.get("target"):
        args += ["--target", os.path.abspath(opts["target"])]
    if indexes.no_index:
        args.append("--no-index")
    for flag, pip_flag in (("upgrade", "--upgrade"), ("reinstall", "--force-reinstall"),
                           ("no_deps", "--no-deps"), ("pre", "--pre")):
        if opts.get(flag):
            args.append(pip_flag)
    for path in opts.get("requirement") or []:
        args += ["-r", path]
    for path in opts.get("constraint") or []:
        args += ["-c", path]
    for path in opts.get("editable") or []:
        args += ["-e", path]
    # Names that came after "--" (or any name) must stay names for pip too.
    if packages:
        args += ["--"] + packages
    status = pythons.run_pip_module(python, args, indexes.pip_env(), g["cache"])
    if status != 0:
        return status
    if opts.get("strict") and not opts.get("target"):
        _strict_check(python, g)
    return 0


def _strict_check(python, g):
    """uv's --strict: look the environment over after the install and warn of broken
    requirements."""
    runner = pythons.pip_sources(g["cache"])
    status, out = run_quiet([python, "-I", runner, "check", "--disable-pip-version-check"])
    if status != 0:
        for line in out.splitlines():
            if line.strip():
                info("warning: %s" % line.strip())


def uninstall(g, opts, packages):
    python = target_python(opts, g["preference"], g["install_dir"])
    if not packages and not opts.get("requirement"):
        raise UvError("the following required arguments were not provided:\n  <PACKAGE|"
                      "--requirement <REQUIREMENT>>")
    args = ["uninstall", "--yes", "--root-user-action=ignore"] + common_pip_args(g)
    for path in opts.get("requirement") or []:
        args += ["-r", path]
    if packages:
        args += ["--"] + packages
    return pythons.run_pip_module(python, args, {}, g["cache"])


def passthrough(g, opts, command, rest):
    python = target_python(opts, g["preference"], g["install_dir"])
    args = [command] + common_pip_args(g) + rest
    return pythons.run_pip_module(python, args, Indexes(opts).pip_env(), g["cache"])
