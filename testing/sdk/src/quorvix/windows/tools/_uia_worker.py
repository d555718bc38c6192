"""The UI-automation worker: one command, one JSON answer line on standard output.

    python -m quorvix.windows.tools._uia_worker inspect --hwnd H [--depth D]
    python -m quorvix.windows.tools._uia_worker test-spec      (query JSON on standard input)
"""

import json
import sys


def answer(status, message="", data=None):
    sys.stdout.write(json.dumps({"status": status, "message": message, "data": data},
                                ensure_ascii=False) + "\n")
    sys.stdout.flush()


def option(argv, name, default=None):
    if name in argv:
        i = argv.index(name)
        if i + 1 < len(argv):
            return argv[i + 1]
    return default


def main(argv):
    from quorvix.windows import _uia
    from quorvix.windows._desktop import backend
    if not argv or argv[0] not in ("inspect", "test-spec"):
        answer("error", "unknown worker command")
        return 2
    try:
        b = backend()
        if argv[0] == "inspect":
            hwnd = int(option(argv, "--hwnd", "0"))
            depth = int(option(argv, "--depth", "12"))
            tree = b.ui_tree(hwnd) if b.exists(hwnd) else None
            if tree is None:
                answer("error", "window %d exposes no UI-automation tree" % hwnd)
                return 0
            answer("success", "", _uia.inspect(tree, hwnd, depth))
            return 0
        spec = json.loads(sys.stdin.read() or "{}")
        hwnd = int(spec.get("window") or 0)
        tree = b.ui_tree(hwnd) if b.exists(hwnd) else None
        if tree is None:
            answer("error", "window %d exposes no UI-automation tree" % hwnd)
            return 0
        nodes = _uia.query(tree, hwnd, spec.get("steps") or [], int(spec.get("depth") or 20))
        matches = [_uia.record(n, hwnd) for n in nodes]
        answer("success", "", {"matches": matches, "count": len(matches)})
        return 0
    except Exception as e:
        answer("error", "%s: %s" % (type(e).__name__, e))
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
