"""Desktop tools of the SDK, started as `python -m quorvix.windows.tools <tool>`."""

import os
import signal
import sys

TOOLS = ("windows", "inspector", "colors")


def _stop(signum, frame):
    sys.exit(0)


def main(argv):
    if len(argv) != 1:
        print("usage: python -m quorvix.windows.tools {%s}" % "|".join(TOOLS), file=sys.stderr)
        return 2
    tool = argv[0]
    if tool not in TOOLS:
        print("unknown tool %r; choose one of: %s" % (tool, ", ".join(TOOLS)), file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    print("quorvix tool %s started (pid %d)" % (tool, os.getpid()), flush=True)
    # The tool's window stays open until the user ends it; here that is a signal.
    while True:
        signal.pause()
