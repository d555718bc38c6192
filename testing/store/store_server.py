#!/usr/bin/env python3
"""Store service stand-in: app records, wheels and the update record over HTTP on loopback.

See README.md beside this file for the command line, the data folder and the control API.
Standard library only.
"""

import argparse
import base64
import hashlib
import io
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
DEMO_ID = "1001"
DEMO_MODULE = "quorvix_demo_1001"
DEMO_VERSION = "1.0.0"
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
PIECE = 64 * 1024

# Every setting a run starts with and /_control may change.
DEFAULT_SETTINGS = {
    "slow": 0.0,        # seconds before a record (/apps/..., /update) is answered
    "wrongBody": False,  # records answered 200 with a body that is not JSON
    "chunked": False,    # wheels sent chunked, without Content-Length
    "missing": [],       # app ids answered 404
    "redirect": None,    # wheels: None, "http", "http:N", "file", "ftp" or an absolute URL
    "throttle": 0,       # wheel body bytes per second, 0 = as fast as possible
}


# --- the demo app --------------------------------------------------------------------------

DEMO_MAIN = '''"""Demo store app: says it runs, then waits until it is told to stop."""

import os
import signal
import sys

APP_ID = "1001"


def main():
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    print("quorvix demo app %s running (pid %d)" % (APP_ID, os.getpid()), flush=True)
    signal.sigwait(stop)
    print("quorvix demo app %s stopping" % APP_ID, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
'''


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def build_demo_wheel(outdir):
    """Writes the demo app's wheel (reproducible bytes) into outdir and returns its path."""
    dist_info = "%s-%s.dist-info" % (DEMO_MODULE, DEMO_VERSION)
    entries = [
        (DEMO_MODULE + "/__init__.py", b'"""Quorvix demo store app 1001."""\n'),
        (DEMO_MODULE + "/main.py", DEMO_MAIN.encode("utf-8")),
        (dist_info + "/METADATA", (
            "Metadata-Version: 2.1\n"
            "Name: %s\n"
            "Version: %s\n"
            "Summary: Quorvix demo store app 1001\n"
            "Requires-Python: >=3.10\n" % (DEMO_MODULE, DEMO_VERSION)).encode("utf-8")),
        (dist_info + "/WHEEL", (
            "Wheel-Version: 1.0\n"
            "Generator: quorvix-store-standin\n"
            "Root-Is-Purelib: true\n"
            "Tag: py3-none-any\n").encode("utf-8")),
        (dist_info + "/top_level.txt", (DEMO_MODULE + "\n").encode("utf-8")),
    ]
    record = io.StringIO()
    for arc, data in entries:
        record.write("%s,%s,%d\n" % (arc, _record_hash(data), len(data)))
    record.write("%s/RECORD,,\n" % dist_info)
    entries.append((dist_info + "/RECORD", record.getvalue().encode("utf-8")))

    path = os.path.join(outdir, "%s-%s-py3-none-any.whl" % (DEMO_MODULE, DEMO_VERSION))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for arc, data in entries:
            info = zipfile.ZipInfo(arc, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            zf.writestr(info, data)
    return path


def build_logo_png(size=16, rgb=(0x2f, 0x6f, 0xeb)):
    """A small solid-colour PNG."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * size
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(row * size)) + chunk(b"IEND", b""))


def demo_records():
    return {DEMO_ID: [{
        "id": int(DEMO_ID),
        "name": "演示应用",
        "uid": 1,
        "desc": "QuorvixStudio 演示应用：启动后输出一行并持续运行，直到被停止。",
        "filePath": "{base}/wheels/%s-%s-py3-none-any.whl" % (DEMO_MODULE, DEMO_VERSION),
        "logo": "{base}/logo/%s.png" % DEMO_ID,
        "type": 1,
        "format_ver": 1,
        "auth": "Quorvix",
    }]}


# --- store content -------------------------------------------------------------------------

class ConfigError(Exception):
    pass


def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def check_settings(changes):
    """The settings of a change, type-checked; raises ConfigError."""
    out = {}
    for key, value in changes.items():
        if key == "slow":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ConfigError("slow: a number of seconds >= 0")
            out[key] = float(value)
        elif key in ("wrongBody", "chunked"):
            if not isinstance(value, bool):
                raise ConfigError("%s: true or false" % key)
            out[key] = value
        elif key == "missing":
            if not isinstance(value, list) or not all(isinstance(v, (str, int)) and not isinstance(v, bool) for v in value):
                raise ConfigError("missing: a list of app ids")
            out[key] = [str(v) for v in value]
        elif key == "redirect":
            if value is not None and not isinstance(value, str):
                raise ConfigError("redirect: null or a text")
            if isinstance(value, str):
                parse_redirect(value)
            out[key] = value or None
        elif key == "throttle":
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ConfigError("throttle: bytes per second, an integer >= 0")
            out[key] = value
        else:
            raise ConfigError("unknown setting: %s" % key)
    return out


def parse_redirect(mode):
    """("http", hops) | ("file", 0) | ("ftp", 0) | ("url", 0); raises ConfigError."""
    if mode in ("file", "ftp"):
        return mode, 0
    if mode == "http":
        return "http", 1
    if mode.startswith("http:") and not mode.startswith("http://"):
        try:
            hops = int(mode[5:])
        except ValueError:
            hops = 0
        if hops < 1:
            raise ConfigError("redirect: http:N needs N >= 1")
        return "http", hops
    parts = urllib.parse.urlsplit(mode)
    if parts.scheme and (parts.netloc or parts.path):
        return "url", 0
    raise ConfigError("redirect: http, http:N, file, ftp or an absolute URL")


class Store:
    """Records, wheels, settings and request counts; shared by all handler threads."""

    def __init__(self, data_dir, initial):
        self.lock = threading.Lock()
        self.base = ""
        self.work = tempfile.mkdtemp(prefix="quorvix-store-")
        self.wheels = {}  # file name -> path
        self.md5s = {}    # file name -> hex digest, computed when first needed
        self.logo = build_logo_png()
        demo = build_demo_wheel(self.work)
        self.wheels[os.path.basename(demo)] = demo
        self.apps = demo_records()
        self.update = None
        if data_dir:
            self._load(data_dir)
        self.initial_apps = json.loads(json.dumps(self.apps))
        self.initial_update = self.update
        self.initial_settings = dict(DEFAULT_SETTINGS, **initial)
        self.settings = dict(self.initial_settings)
        self.counts = {}

    def _load(self, data_dir):
        wheels = os.path.join(data_dir, "wheels")
        if os.path.isdir(wheels):
            for name in sorted(os.listdir(wheels)):
                full = os.path.join(wheels, name)
                if os.path.isfile(full):
                    self.wheels[name] = os.path.abspath(full)
        apps = os.path.join(data_dir, "apps.json")
        if os.path.exists(apps):
            with open(apps, encoding="utf-8") as f:
                self.apps.update(check_apps(json.load(f)))
        update = os.path.join(data_dir, "update.json")
        if os.path.exists(update):
            with open(update, encoding="utf-8") as f:
                self.update = check_update(json.load(f))

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def count(self, path):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1

    def stats(self):
        with self.lock:
            return {"total": sum(self.counts.values()), "paths": dict(self.counts)}

    def current(self):
        with self.lock:
            return dict(self.settings)

    def control(self, changes):
        if not isinstance(changes, dict):
            raise ConfigError("the control body must be a JSON object")
        changes = dict(changes)
        reset = changes.pop("reset", False)
        reset_stats = changes.pop("resetStats", False)
        if not isinstance(reset, bool) or not isinstance(reset_stats, bool):
            raise ConfigError("reset, resetStats: true or false")
        apps = check_apps(changes.pop("apps")) if "apps" in changes else None
        has_update = "update" in changes
        update = check_update(changes.pop("update")) if has_update else None
        settings = check_settings(changes)
        with self.lock:
            if reset:
                self.settings = dict(self.initial_settings)
                self.apps = json.loads(json.dumps(self.initial_apps))
                self.update = self.initial_update
            if reset_stats:
                self.counts = {}
            if apps is not None:
                self.apps.update(apps)
            if has_update:
                self.update = update
            self.settings.update(settings)
            return dict(self.settings)

    def _expand(self, value):
        if isinstance(value, str):
            return value.replace("{base}", self.base)
        if isinstance(value, list):
            return [self._expand(v) for v in value]
        if isinstance(value, dict):
            return {k: self._expand(v) for k, v in value.items()}
        return value

    def wheel_md5(self, name):
        with self.lock:
            if name in self.md5s:
                return self.md5s[name]
            path = self.wheels.get(name)
        if path is None:
            return None
        digest = file_md5(path)
        with self.lock:
            self.md5s[name] = digest
        return digest

    def records(self, app_id):
        with self.lock:
            records = json.loads(json.dumps(self.apps.get(app_id, [])))
        out = []
        for rec in records:
            rec = self._expand(rec)
            # A record without fileMd5 gets the digest of the wheel it names here.
            if "fileMd5" not in rec:
                name = served_wheel_name(rec.get("filePath"), self.base)
                digest = (self.wheel_md5(name) if name else None) or ""
                rec = with_key_after(rec, "filePath", "fileMd5", digest)
            out.append(rec)
        return out

    def update_record(self):
        with self.lock:
            return self._expand(self.update)


def check_apps(apps):
    if not isinstance(apps, dict) or not all(
            isinstance(v, list) and all(isinstance(r, dict) for r in v) for v in apps.values()):
        raise ConfigError("apps: an object of app id -> list of records")
    return {str(k): v for k, v in apps.items()}


def check_update(update):
    if update is not None and not isinstance(update, dict):
        raise ConfigError("update: a record or null")
    return update


def with_key_after(record, after, key, value):
    """A copy of record with key inserted after the key named after (at the end without it)."""
    out = {}
    for k, v in record.items():
        out[k] = v
        if k == after:
            out[key] = value
    out.setdefault(key, value)
    return out


def served_wheel_name(file_path, base):
    """The wheel name when file_path is <base>/wheels/<name>, else None."""
    if not isinstance(file_path, str):
        return None
    prefix = base + "/wheels/"
    if not file_path.startswith(prefix):
        return None
    rest = urllib.parse.urlsplit(file_path[len(prefix):]).path
    return urllib.parse.unquote(rest)


# --- HTTP ----------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuorvixStoreStandin/1.0"

    def version_string(self):
        return self.server_version

    @property
    def store(self):
        return self.server.store

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("store: %s %s\n" % (self.address_string(), fmt % args))

    def _send(self, status, body, content_type="application/json; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path != "/_control":
            self._read_body()
            self._json(405 if self._known(path) else 404, {"error": "not allowed"})
            return
        try:
            changes = json.loads(self._read_body().decode("utf-8") or "{}")
            self._json(200, self.store.control(changes))
        except (ValueError, ConfigError) as e:
            self._json(400, {"error": str(e)})

    def _known(self, path):
        return path.startswith(("/apps/", "/wheels/", "/files/", "/redirect/", "/logo/")) or path == "/update"

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_control":
            self._json(200, self.store.current())
            return
        if path == "/_stats":
            self._json(200, self.store.stats())
            return
        self.store.count(path)
        settings = self.store.current()
        try:
            if path.startswith("/apps/"):
                app_id = urllib.parse.unquote(path[len("/apps/"):])
                if app_id in settings["missing"]:
                    self._answer_record(settings, None, missing=True)
                else:
                    self._answer_record(settings, self.store.records(app_id))
            elif path == "/update":
                self._answer_record(settings, self.store.update_record())
            elif path.startswith("/wheels/"):
                self._wheel(settings, urllib.parse.unquote(path[len("/wheels/"):]), redirect=True)
            elif path.startswith("/files/"):
                self._wheel(settings, urllib.parse.unquote(path[len("/files/"):]), redirect=False)
            elif path.startswith("/redirect/"):
                self._hop(path[len("/redirect/"):])
            elif path.startswith("/logo/"):
                self._send(200, self.store.logo, "image/png")
            else:
                self._json(404, {"error": "no such path"})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _answer_record(self, settings, value, missing=False):
        if settings["slow"] > 0 and self.server.stopping.wait(settings["slow"]):
            self.close_connection = True
            return
        if missing:
            self._json(404, {"error": "app not found"})
        elif settings["wrongBody"]:
            self._send(200, b'{"this is": not json')
        else:
            self._json(200, value)

    def _hop(self, rest):
        count, _, name = rest.partition("/")
        try:
            left = int(count)
        except ValueError:
            left = 0
        if left < 1 or not name:
            self._json(404, {"error": "no such path"})
            return
        target = "/redirect/%d/%s" % (left - 1, name) if left > 1 else "/files/" + name
        self._send(302, b"", "text/plain", [("Location", target)])

    def _wheel(self, settings, name, redirect):
        path = self.store.wheels.get(name)
        if path is None:
            self._json(404, {"error": "no such wheel"})
            return
        if redirect and settings["redirect"]:
            kind, hops = parse_redirect(settings["redirect"])
            quoted = urllib.parse.quote(name)
            if kind == "http":
                location = ("/redirect/%d/%s" % (hops - 1, quoted)) if hops > 1 else "/files/" + quoted
            elif kind == "file":
                location = "file://" + urllib.parse.quote(path)
            elif kind == "ftp":
                location = "ftp://%s:%d/wheels/%s" % (HOST, self.server.server_address[1], quoted)
            else:
                location = settings["redirect"]
            self._send(302, b"", "text/plain", [("Location", location)])
            return
        size = os.path.getsize(path)
        chunked = settings["chunked"]
        rate = settings["throttle"]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            if not chunked and not rate:
                self.connection.sendfile(f)
                return
            piece = min(PIECE, max(1, rate // 10)) if rate else PIECE
            start = time.monotonic()
            sent = 0
            while True:
                data = f.read(piece)
                if not data:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
                sent += len(data)
                if rate:
                    due = start + sent / rate - time.monotonic()
                    if due > 0 and self.server.stopping.wait(due):
                        self.close_connection = True
                        return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# --- command line --------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(prog="store_server.py",
                                description="Store service stand-in on 127.0.0.1.")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    p.add_argument("--data", help="data folder: apps.json, update.json, wheels/")
    p.add_argument("--slow", type=float, default=0.0, metavar="SECONDS",
                   help="wait this long before answering /apps/... and /update")
    p.add_argument("--wrong-body", action="store_true", help="answer records with invalid JSON")
    p.add_argument("--chunked", action="store_true", help="send wheels chunked (no Content-Length)")
    p.add_argument("--missing", action="append", default=[], metavar="ID",
                   help="answer GET /apps/ID with 404 (repeatable)")
    p.add_argument("--redirect", metavar="MODE",
                   help="redirect wheel requests: http, http:N, file, ftp or an absolute URL")
    p.add_argument("--throttle", type=int, default=0, metavar="BYTES_PER_SECOND",
                   help="pace wheel bodies")
    p.add_argument("--ignore-stdin", action="store_true",
                   help="keep running when standard input closes (stop with SIGTERM)")
    p.add_argument("--verbose", action="store_true", help="log each request to standard error")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    initial = {"slow": args.slow, "wrongBody": args.wrong_body, "chunked": args.chunked,
               "missing": args.missing, "redirect": args.redirect, "throttle": args.throttle}
    try:
        initial = check_settings(initial)
        store = Store(args.data, initial)
    except (ConfigError, OSError, ValueError) as e:
        print("store_server: %s" % e, file=sys.stderr)
        return 2

    # The main thread alone takes the stop signals, by sigwait; every thread started below
    # inherits the blocked mask, so no signal lands where nobody looks.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    try:
        server = Server((HOST, args.port), Handler)
    except OSError as e:
        store.close()
        print("store_server: cannot listen on %s:%d: %s" % (HOST, args.port, e), file=sys.stderr)
        return 1
    server.store = store
    server.verbose = args.verbose
    server.stopping = threading.Event()
    store.base = "http://%s:%d" % (HOST, server.server_address[1])

    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch_stdin, daemon=True).start()

    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    worker.start()
    print(store.base, flush=True)
    signal.sigwait(stop_signals)
    server.stopping.set()
    server.shutdown()
    server.server_close()
    store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
