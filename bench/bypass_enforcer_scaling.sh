#!/usr/bin/env bash
# How the bypass filter and the action enforcer scale from 1 to 8 threads,
# and how much of any loss the machine itself causes.
#
# For each benchmark of bypass_enforcer_bench, in one run: CPU time per
# record on 1 thread (pinned to one core), on 8 threads in one process
# (pinned to 8 cores), and on 8 separate 1-thread processes at once (one
# per core, the mean of the 8). 8 threads that cost more per record than 1
# show a loss; when the 8 separate processes, which share nothing but the
# machine (caches, memory, clock frequency), lose about as much, the loss
# is the machine's and not the code's. Rounds repeat the three runs in
# turn; the load average is printed with each.
#
#   bench/bypass_enforcer_scaling.sh [build-dir] [rounds] [first-core]
#
# Uses cores first-core .. first-core+7 (default 0-7). BIN=path runs that
# benchmark binary instead of the build's (to compare two builds in turn).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${2:-3}
FIRST=${3:-0}
BIN=${BIN:-$BUILD/bench/bypass_enforcer_bench}
[[ -x "$BIN" ]] || cmake --build "$BUILD" -j3 --target bypass_enforcer_bench >/dev/null
LAST=$((FIRST + 7))
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

cpu_ns() {  # the CPU column of the benchmark's result line
  grep -E '^BM_' "$1" | awk '{print $4}' | head -1
}

printf '%-24s %6s %6s %7s %8s %8s %s\n' benchmark 1T 8T 8procs 8T/1T procs/1T load
for round in $(seq "$ROUNDS"); do
  for bm in BM_IngressFilter BM_ActionEnforcer BM_ActionEnforcerNewIP; do
    taskset -c "$FIRST" "$BIN" --benchmark_filter="^$bm/real_time/threads:1\$" --benchmark_min_time=1 >"$TMP/one" 2>&1
    taskset -c "$FIRST-$LAST" "$BIN" --benchmark_filter="^$bm/real_time/threads:8\$" --benchmark_min_time=1 \
      >"$TMP/eight" 2>&1
    pids=()
    for c in $(seq "$FIRST" "$LAST"); do
      taskset -c "$c" "$BIN" --benchmark_filter="^$bm/real_time/threads:1\$" --benchmark_min_time=1 \
        >"$TMP/proc$c" 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
    one=$(cpu_ns "$TMP/one")
    eight=$(cpu_ns "$TMP/eight")
    procs=$(for c in $(seq "$FIRST" "$LAST"); do cpu_ns "$TMP/proc$c"; done | awk '{s += $1} END {printf "%.0f", s / NR}')
    awk -v bm="$bm" -v a="$one" -v b="$eight" -v p="$procs" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN {printf "%-24s %6.0f %6.0f %7.0f %8.2f %8.2f %s\n", bm, a, b, p, b / a, p / a, l}'
  done
done
