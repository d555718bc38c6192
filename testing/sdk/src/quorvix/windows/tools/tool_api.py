"""The interface of the SDK's desktop tools ("colors", "inspector", "windows"), usable from
scripts: window lists, the UI-automation worker, and the colour tool's image methods."""

import json
import os
import subprocess
import sys

TOOL_NAMES = ("colors", "inspector", "windows")


def _ok(data=None, message="", **extra):
    out = {"status": "success", "data": data, "message": message}
    out.update(extra)
    return out


def _fail(message, data=None):
    return {"status": "error", "data": data, "message": str(message)}


def window_record(b, hwnd):
    rect = b.window_rect(hwnd)
    return {
        "hwnd": int(hwnd),
        "title": b.title(hwnd),
        "app_name": b.app_name(hwnd),
        "process_name": b.process_name(hwnd),
        "class_name": b.class_name(hwnd),
        "pid": b.pid(hwnd),
        "rect": list(rect) if rect else None,
    }


class ToolApi:
    def __init__(self, name="colors"):
        if name not in TOOL_NAMES:
            raise ValueError("unknown tool %r; choose one of: %s" % (name, ", ".join(TOOL_NAMES)))
        self.name = name

    def get_windows(self):
        """The visible, titled top-level windows; never raises."""
        try:
            from quorvix.windows._desktop import backend
            b = backend()
            records = []
            for h in b.windows():
                if not b.visible(h) or not b.title(h):
                    continue
                records.append(window_record(b, h))
            return _ok(records)
        except Exception as e:
            return _fail(e, [])

    @staticmethod
    def _run_uia_worker(arguments, timeout=15, input_text=None):
        """Runs the UI-automation worker with arguments ("inspect --hwnd H --depth D", or
        "test-spec" with the query as input_text) in a process of its own; its answer has
        status, message and data."""
        cmd = [sys.executable, "-m", "quorvix.windows.tools._uia_worker"] + [str(a) for a in arguments]
        try:
            done = subprocess.run(cmd, input=(input_text or "").encode("utf-8"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout, env=os.environ.copy())
        except subprocess.TimeoutExpired:
            return _fail("UI automation worker timed out after %s s" % timeout)
        except OSError as e:
            return _fail("UI automation worker could not start: %s" % e)
        lines = [l for l in done.stdout.decode("utf-8", "replace").splitlines() if l.strip()]
        if not lines:
            tail = done.stderr.decode("utf-8", "replace").strip()[-2000:]
            return _fail("UI automation worker gave no answer (exit %d): %s" % (done.returncode, tail))
        try:
            answer = json.loads(lines[-1])
        except ValueError:
            return _fail("UI automation worker answered something other than JSON")
        if not isinstance(answer, dict):
            return _fail("UI automation worker answered something other than an object")
        return answer
