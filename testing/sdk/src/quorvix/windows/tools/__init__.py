"""Desktop tools of the SDK, started as `python -m quorvix.windows.tools <tool>`."""

import os
import signal
import sys

TOOLS = ("windows", "inspector", "colors")
# The names the workspace's buttons give the tools; each tool's window carries its own.
TITLES = {"windows": "窗口查找", "inspector": "控件检索", "colors": "图色检索"}

# A tool that fails the way broken installs do, for the studio's tests (see the README).
FAULT = os.environ.get("QUORVIX_SDK_TOOL_FAULT", "").strip()
if FAULT == "traceback":
    raise ImportError("quorvix tool fault: a module the tool needs cannot be imported")


def _stop(signum, frame):
    sys.exit(0)


def _flood(size):
    """Writes about size bytes of numbered lines mixing Chinese and ASCII, on both streams."""
    written, n = 0, 0
    while written < size:
        line = "第%d行 tool output 工具输出 line %d\n" % (n, n)
        stream = sys.stdout if n % 2 == 0 else sys.stderr
        stream.write(line)
        stream.flush()
        written += len(line.encode("utf-8"))
        n += 1


def main(argv):
    if len(argv) != 1:
        print("usage: python -m quorvix.windows.tools {%s}" % "|".join(TOOLS), file=sys.stderr)
        return 2
    tool = argv[0]
    if tool not in TOOLS:
        print("unknown tool %r; choose one of: %s" % (tool, ", ".join(TOOLS)), file=sys.stderr)
        return 2
    if FAULT == "exit":
        return 0
    if FAULT == "flood":
        _flood(10 * 1024)
        return 1
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    from quorvix.windows.tools import _window

    title = TITLES[tool]

    def announce(window, display):
        print("quorvix tool %s started (pid %d): window 0x%x \"%s\" on %s"
              % (tool, os.getpid(), window, title, display), flush=True)

    try:
        _window.run(tool, title, os.environ.get("QUORVIX_PROJECT_NAME", ""), announce)
    except _window.ToolWindowError as e:
        print("%s无法打开窗口：%s" % (title, e), file=sys.stderr, flush=True)
        return 1
    return 0
