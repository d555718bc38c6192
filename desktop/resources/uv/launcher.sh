#!/bin/sh
# uv substitute. This file is a POSIX sh launcher with a Python zip application appended:
# the shell finds an interpreter and hands this very file to it, which runs the package
# carried in the zip part. Nothing below the "exit" line is read by the shell.
set -f
uvsub_py=""
if [ -n "${QUORVIX_UVSUB_PYTHON:-}" ] && [ -x "$QUORVIX_UVSUB_PYTHON" ]; then
  uvsub_py=$QUORVIX_UVSUB_PYTHON
fi
# Interpreters whose name states a supported version; pyenv shims are skipped because they
# fail for versions that are not selected.
if [ -z "$uvsub_py" ]; then
  for uvsub_v in 13 12 11 10; do
    uvsub_ifs=$IFS
    IFS=:
    for uvsub_d in $PATH /usr/local/bin /usr/bin; do
      IFS=$uvsub_ifs
      case $uvsub_d in ''|*/shims|*/shims/) continue ;; esac
      if [ -x "$uvsub_d/python3.$uvsub_v" ] && [ ! -d "$uvsub_d/python3.$uvsub_v" ]; then
        uvsub_py=$uvsub_d/python3.$uvsub_v
        break 2
      fi
    done
    IFS=$uvsub_ifs
  done
fi
if [ -z "$uvsub_py" ]; then
  set +f
  for uvsub_c in "${PYENV_ROOT:-${HOME:-/nonexistent}/.pyenv}"/versions/3.1[0-3].*/bin/python3 \
                 "${UV_PYTHON_INSTALL_DIR:-/nonexistent}"/cpython-3.1[0-3].*/bin/python3; do
    if [ -x "$uvsub_c" ]; then uvsub_py=$uvsub_c; fi
  done
  set -f
fi
if [ -z "$uvsub_py" ]; then
  echo "error: the uv substitute needs CPython 3.10 to 3.13 (set QUORVIX_UVSUB_PYTHON)" >&2
  exit 2
fi
exec "$uvsub_py" -I -S "$0" "$@"
exit 2
