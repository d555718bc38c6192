#!/usr/bin/env python3
"""Builds the detection stand-in's wheel from src/ (as the SDK stand-in's is built).

usage: build_wheel.py OUTDIR    (prints the wheel's path)
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    if len(argv) != 1:
        print("usage: build_wheel.py OUTDIR", file=sys.stderr)
        return 2
    spec = importlib.util.spec_from_file_location(
        "sdk_build_wheel", os.path.join(HERE, "..", "sdk", "build_wheel.py"))
    builder = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(builder)
    print(builder.build(argv[0], os.path.join(HERE, "src"), "ultralytics",
                        "Detection library stand-in for the studio's tests"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
