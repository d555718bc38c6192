#!/usr/bin/env bash
# Runs a command beside one busy shell loop per core, as on a loaded machine, and ends the
# loops after it; exits with the command's status.
#   tests/support/busy_cores.sh [--cores 0-9] command [args...]
# --cores pins one loop to each listed core (taskset list form); without it, one loop per
# online core, unpinned.
set -u
cores=
if [[ ${1:-} == --cores ]]; then
  cores=$2
  shift 2
fi
pids=()
stop_loops() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
}
trap stop_loops EXIT
trap 'exit 130' INT TERM
if [[ -n $cores ]]; then
  list=()
  IFS=, read -ra parts <<<"$cores"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do list+=("$c"); done
    else
      list+=("$part")
    fi
  done
  for c in "${list[@]}"; do
    taskset -c "$c" bash -c 'while :; do :; done' &
    pids+=($!)
  done
else
  for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    pids+=($!)
  done
fi
"$@"
