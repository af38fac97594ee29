#!/usr/bin/env bash
# How the bypass filter and the action enforcer scale from 1 to 8 threads,
# and how much of any loss the machine itself causes.
#
# For each benchmark of bypass_enforcer_bench, every round measures CPU
# time per record in four ways, in an order that turns from round to round:
#   1T   one thread (on a core that turns from round to round);
#   8T   8 threads of one process sharing the filter instances or the
#        enforcer's object, as record threads do;
#   8Tp  8 threads of one process, each with a private copy of them (the
#        *Private benchmarks), so only the process is shared;
#   8P   8 separate 1-thread processes at once (the mean of the 8), which
#        share nothing but the machine (caches, memory, clock frequency).
# Every benchmark thread and process is pinned to a core of its own.
# 8T/8P is the loss the code causes, 8P/1T the machine's own; 8T/8Tp
# isolates sharing in the instances from sharing elsewhere in the process.
# Each figure is the median over the rounds with its range; each ratio is
# the median of the rounds' ratios (both sides of a ratio ran in the same
# round) with its range.
#
#   bench/bypass_enforcer_scaling.sh [build-dir] [rounds] [first-core]
#
# Defaults: build, 7 rounds, cores 0-7 (first-core .. first-core+7).
# BINS="a b" runs those benchmark binaries in turn within every round (to
# compare two builds under the same load); MIN_TIME sets each run's
# --benchmark_min_time in seconds (default 1). A binary without the
# *Private benchmarks shows "-" for 8Tp.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${2:-7}
FIRST=${3:-0}
MIN_TIME=${MIN_TIME:-1}
if [[ -z "${BINS:-}" ]]; then
  BINS=$BUILD/bench/bypass_enforcer_bench
  [[ -x "$BINS" ]] || cmake --build "$BUILD" -j3 --target bypass_enforcer_bench >/dev/null
fi
read -r -a bins <<<"$BINS"
LAST=$((FIRST + 7))
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
RESULTS=$TMP/results  # lines: binary-index benchmark mode round ns

cpu_ns() {  # the CPU column of the benchmark's result line, or nothing
  grep -E '^BM_' "$1" | awk '{print $4}' | head -1 || true
}
has_bm() {  # binary, benchmark name
  "$1" --benchmark_list_tests | grep -qx "$2/real_time/threads:8"
}
run() {  # binary, cpu, filter, output file
  BENCH_PIN_CPU=$2 taskset -c "$2" "$1" --benchmark_filter="$3" --benchmark_min_time="$MIN_TIME" >"$4" 2>&1 || true
}

# mode binary-index binary benchmark round
measure() {
  local mode=$1 b=$2 bin=$3 bm=$4 round=$5 v=""
  case $mode in
    1T)
      local core=$((FIRST + (round - 1) % 8))
      run "$bin" "$core" "^$bm/real_time/threads:1\$" "$TMP/out"
      v=$(cpu_ns "$TMP/out") ;;
    8T)
      BENCH_PIN_CPU=$FIRST taskset -c "$FIRST-$LAST" "$bin" --benchmark_filter="^$bm/real_time/threads:8\$" \
        --benchmark_min_time="$MIN_TIME" >"$TMP/out" 2>&1 || true
      v=$(cpu_ns "$TMP/out") ;;
    8Tp)
      if has_bm "$bin" "${bm}Private"; then
        BENCH_PIN_CPU=$FIRST taskset -c "$FIRST-$LAST" "$bin" \
          --benchmark_filter="^${bm}Private/real_time/threads:8\$" --benchmark_min_time="$MIN_TIME" \
          >"$TMP/out" 2>&1 || true
        v=$(cpu_ns "$TMP/out")
      fi ;;
    8P)
      local pids=() c
      for c in $(seq "$FIRST" "$LAST"); do
        run "$bin" "$c" "^$bm/real_time/threads:1\$" "$TMP/proc$c" &
        pids+=($!)
      done
      wait "${pids[@]}"
      v=$(for c in $(seq "$FIRST" "$LAST"); do cpu_ns "$TMP/proc$c"; done |
        awk 'NF {s += $1; n++} END {if (n == 8) printf "%.1f", s / n}') ;;
  esac
  [[ -n "$v" ]] && echo "$b $bm $mode $round $v" >>"$RESULTS"
  return 0
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); rounds: $ROUNDS; cores $FIRST-$LAST"
for i in "${!bins[@]}"; do echo "binary $i: ${bins[$i]}"; done
modes=(1T 8T 8Tp 8P)
: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
  for bm in BM_IngressFilter BM_ActionEnforcer BM_ActionEnforcerNewIP; do
    for k in 0 1 2 3; do
      mode=${modes[$(((k + round) % 4))]}
      # The binaries in turn, in the opposite order every other round.
      for j in "${!bins[@]}"; do
        if ((round % 2 == 0)); then b=$((${#bins[@]} - 1 - j)); else b=$j; fi
        measure "$mode" "$b" "${bins[$b]}" "$bm" "$round"
      done
    done
  done
  echo "round $round done, load average $(cut -d' ' -f1 /proc/loadavg)"
done

python3 - "$RESULTS" <<'EOF'
import statistics, sys
from collections import defaultdict

v = defaultdict(dict)  # (binary, benchmark, mode) -> round -> ns
for line in open(sys.argv[1]):
    b, bm, mode, rnd, ns = line.split()
    v[(b, bm, mode)][int(rnd)] = float(ns)

def fig(b, bm, mode):
    xs = list(v[(b, bm, mode)].values())
    if not xs:
        return "-"
    return f"{statistics.median(xs):.0f} ({min(xs):.0f}-{max(xs):.0f})"

def ratio(b, bm, num, den):
    a, d = v[(b, bm, num)], v[(b, bm, den)]
    rs = [a[r] / d[r] for r in a if r in d and d[r] > 0]
    if not rs:
        return "-"
    return f"{statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})"

print()
print("CPU ns per record: median (min-max) over the rounds; ratios: median (min-max) of the rounds' ratios")
for b in sorted({k[0] for k in v}):
    print(f"binary {b}")
    print(f"  {'benchmark':<23} {'1T':>14} {'8T':>14} {'8Tp':>14} {'8P':>14}")
    for bm in ("BM_IngressFilter", "BM_ActionEnforcer", "BM_ActionEnforcerNewIP"):
        print(f"  {bm:<23} " + " ".join(f"{fig(b, bm, m):>14}" for m in ("1T", "8T", "8Tp", "8P")))
    print(f"  {'ratios':<23} {'8T/1T':>16} {'8T/8P':>16} {'8T/8Tp':>16} {'8Tp/8P':>16} {'8P/1T':>16}")
    for bm in ("BM_IngressFilter", "BM_ActionEnforcer", "BM_ActionEnforcerNewIP"):
        pairs = (("8T", "1T"), ("8T", "8P"), ("8T", "8Tp"), ("8Tp", "8P"), ("8P", "1T"))
        print(f"  {bm:<23} " + " ".join(f"{ratio(b, bm, n, d):>16}" for n, d in pairs))
EOF
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
