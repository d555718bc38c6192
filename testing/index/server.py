#!/usr/bin/env python3
"""A PEP 503 simple package index over folders of wheels, on 127.0.0.1.

usage: server.py [--port N] [--wheels DIR]... [--sdk [--sdk-requires REQUIREMENT]...] [--mode ok|404]
                 [--auth USER:PASSWORD] [--throttle BYTES_PER_SECOND]

Prints "http://127.0.0.1:PORT" on one line once it listens, then serves until SIGTERM,
SIGINT, or the end of standard input when that is a pipe. See README.md.
"""

import argparse
import base64
import hashlib
import html
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_BUILDER = os.path.join(HERE, "..", "sdk", "build_wheel.py")
REALM = "quorvix-index"
CHUNK = 4096


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def wheel_project(filename):
    """The normalised project name of a wheel file name, or None."""
    if not filename.endswith(".whl"):
        return None
    parts = filename[:-4].split("-")
    if len(parts) not in (5, 6):
        return None
    return normalize(parts[0])


def requires_python(path):
    try:
        with zipfile.ZipFile(path) as z:
            for name in z.namelist():
                if name.count("/") == 1 and name.endswith(".dist-info/METADATA"):
                    text = z.read(name).decode("utf-8", "replace")
                    for line in text.split("\n"):
                        if not line.strip():
                            break
                        if line.lower().startswith("requires-python:"):
                            return line.split(":", 1)[1].strip()
    except (OSError, zipfile.BadZipFile):
        pass
    return ""


class State:
    """What the index serves and how; changed at run time through POST /_control."""

    def __init__(self, folders, mode, auth, throttle):
        self.lock = threading.Lock()
        self.folders = list(folders)
        self.mode = mode
        self.auth = auth
        self.throttle = throttle
        self.requests = {}
        self.with_auth = {}
        self.denied = 0
        self._digests = {}

    def count(self, path, authorized):
        with self.lock:
            self.requests[path] = self.requests.get(path, 0) + 1
            if authorized:
                self.with_auth[path] = self.with_auth.get(path, 0) + 1

    def snapshot(self):
        with self.lock:
            return {
                "requests": dict(self.requests),
                "authorized": dict(self.with_auth),
                "denied": self.denied,
                "mode": self.mode,
                "auth": self.auth is not None,
                "throttle": self.throttle,
            }

    def wheels(self):
        """{project: {filename: path}}, read from the folders at every request so files
        dropped in while the index runs are served."""
        out = {}
        with self.lock:
            folders = list(self.folders)
        for folder in folders:
            try:
                names = sorted(os.listdir(folder))
            except OSError:
                continue
            for name in names:
                project = wheel_project(name)
                path = os.path.join(folder, name)
                if project and os.path.isfile(path):
                    out.setdefault(project, {}).setdefault(name, path)
        return out

    def digest(self, path):
        st = os.stat(path)
        key = (path, st.st_size, st.st_mtime_ns)
        with self.lock:
            if key in self._digests:
                return self._digests[key]
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        with self.lock:
            self._digests[key] = h.hexdigest()
        return h.hexdigest()


class Handler(BaseHTTPRequestHandler):
    server_version = "quorvix-index/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: tests read stdout for the address only
        pass

    @property
    def state(self):
        return self.server.state

    # -------------------------------------------------------------- helpers

    def send_body(self, status, body, content_type, extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def not_found(self):
        self.send_body(404, "not found\n", "text/plain; charset=utf-8")

    def authorized(self):
        """None when no credentials are needed; else whether the right ones came."""
        with self.state.lock:
            auth = self.state.auth
        if auth is None:
            return None
        header = self.headers.get("Authorization", "")
        if not header.lower().startswith("basic "):
            return False
        try:
            given = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return False
        return given == "%s:%s" % auth

    # -------------------------------------------------------------- routes

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path != "/_control":
            self.send_body(405, "method not allowed\n", "text/plain; charset=utf-8")
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            change = json.loads(self.rfile.read(length) or b"{}")
            apply_control(self.state, change)
        except (ValueError, TypeError) as e:
            self.send_body(400, "bad control request: %s\n" % e, "text/plain; charset=utf-8")
            return
        self.send_body(200, json.dumps(self.state.snapshot()), "application/json")

    def route(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path == "/_stats":
            self.send_body(200, json.dumps(self.state.snapshot()), "application/json")
            return
        ok = self.authorized()
        self.state.count(path, ok is True)
        with self.state.lock:
            mode = self.state.mode
        if mode == "404":
            self.not_found()
            return
        if ok is False:
            with self.state.lock:
                self.state.denied += 1
            self.send_body(401, "authentication required\n", "text/plain; charset=utf-8",
                           {"WWW-Authenticate": 'Basic realm="%s"' % REALM})
            return
        if path in ("/simple", "/simple/"):
            self.project_list()
        elif path.startswith("/simple/"):
            name = path[len("/simple/"):].strip("/")
            if "/" in name:
                self.not_found()
            elif normalize(name) != name or not path.endswith("/"):
                self.send_body(301, "", "text/plain", {"Location": "/simple/%s/" % normalize(name)})
            else:
                self.project_page(name)
        elif path.startswith("/files/"):
            self.file(path[len("/files/"):])
        else:
            self.not_found()

    def project_list(self):
        rows = ['<a href="/simple/%s/">%s</a><br>' % (p, html.escape(p))
                for p in sorted(self.state.wheels())]
        self.send_body(200, page("Simple index", rows), "text/html; charset=utf-8")

    def project_page(self, project):
        files = self.state.wheels().get(project)
        if not files:
            self.not_found()
            return
        rows = []
        for name, full in sorted(files.items()):
            attrs = ""
            rp = requires_python(full)
            if rp:
                attrs = ' data-requires-python="%s"' % html.escape(rp, quote=True)
            rows.append('<a href="/files/%s#sha256=%s"%s>%s</a><br>' % (
                urllib.parse.quote(name), self.state.digest(full), attrs, html.escape(name)))
        self.send_body(200, page("Links for %s" % project, rows), "text/html; charset=utf-8")

    def file(self, name):
        project = wheel_project(name) if "/" not in name else None
        full = (self.state.wheels().get(project) or {}).get(name) if project else None
        if not full:
            self.not_found()
            return
        size = os.stat(full).st_size
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        start = time.monotonic()
        sent = 0
        try:
            with open(full, "rb") as f:
                while True:
                    with self.state.lock:
                        rate = self.state.throttle
                    block = f.read(min(CHUNK, rate) if rate else 1 << 16)
                    if not block:
                        break
                    self.wfile.write(block)
                    self.wfile.flush()
                    sent += len(block)
                    if rate:
                        # Keep the average at the rate: sleep until this many bytes are due.
                        due = start + sent / rate
                        delay = due - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass


def page(title, rows):
    return ("<!DOCTYPE html>\n<html><head><meta name=\"pypi:repository-version\" "
            "content=\"1.0\"><title>%s</title></head><body>\n%s\n</body></html>\n"
            % (html.escape(title), "\n".join(rows)))


def parse_auth(text):
    if text is None:
        return None
    user, sep, password = text.partition(":")
    if not sep or not user:
        raise ValueError("auth must be USER:PASSWORD")
    return (user, password)


def apply_control(state, change):
    if not isinstance(change, dict):
        raise ValueError("a JSON object is expected")
    with state.lock:
        if "mode" in change:
            if change["mode"] not in ("ok", "404"):
                raise ValueError("mode must be ok or 404")
            state.mode = change["mode"]
        if "auth" in change:
            auth = change["auth"]
            if auth is None:
                state.auth = None
            elif isinstance(auth, dict) and isinstance(auth.get("user"), str) and auth["user"] \
                    and isinstance(auth.get("password"), str):
                state.auth = (auth["user"], auth["password"])
            else:
                raise ValueError("auth must be null or {user, password}")
        if "throttle" in change:
            rate = change["throttle"]
            if not isinstance(rate, int) or isinstance(rate, bool) or rate < 0:
                raise ValueError("throttle must be a whole number of bytes per second")
            state.throttle = rate
        if "wheels" in change:
            folders = change["wheels"]
            if not isinstance(folders, list) or not all(isinstance(f, str) for f in folders):
                raise ValueError("wheels must be a list of folders")
            state.folders.extend(folders)
        if change.get("reset_stats"):
            state.requests.clear()
            state.with_auth.clear()
            state.denied = 0


def build_sdk(into, requires=()):
    args = [sys.executable, SDK_BUILDER]
    for requirement in requires:
        args += ["--requires", requirement]
    out = subprocess.run(args + [into], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        sys.exit("index: building the SDK wheel failed: %s" % out.stderr.decode(errors="replace"))


def watch_stdin(stop):
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return

    def reader():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=reader, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="PEP 503 simple index on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--wheels", action="append", default=[], metavar="DIR")
    parser.add_argument("--sdk", action="store_true", help="build and serve the SDK stand-in")
    parser.add_argument("--sdk-requires", action="append", default=[], metavar="REQUIREMENT",
                        help="a requirement of the SDK wheel served (with --sdk)")
    parser.add_argument("--mode", choices=("ok", "404"), default="ok")
    parser.add_argument("--auth", metavar="USER:PASSWORD")
    parser.add_argument("--throttle", type=int, default=0, metavar="BYTES_PER_SECOND")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorvix-index-")
    try:
        folders = [os.path.abspath(f) for f in args.wheels]
        if args.sdk:
            build_sdk(work, args.sdk_requires)
            folders.insert(0, work)
        try:
            auth = parse_auth(args.auth)
        except ValueError as e:
            parser.error(str(e))
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
        server.daemon_threads = True
        server.state = State(folders, args.mode, auth, max(0, args.throttle))

        def stop(*_):
            threading.Thread(target=server.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        watch_stdin(stop)
        sys.stdout.write("http://127.0.0.1:%d\n" % server.server_address[1])
        sys.stdout.flush()
        server.serve_forever(poll_interval=0.2)
        server.server_close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
