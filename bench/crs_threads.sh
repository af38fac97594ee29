#!/usr/bin/env bash
# How crs_bench's transactions scale from 1 to 4 threads of one instance.
#
# The host's cores change speed from minute to minute, so a 1-thread run
# and a 4-thread run taken minutes apart give a ratio that means little.
# Every round here runs a short 1-thread and a short 4-thread run of the
# same binary back to back (in the opposite order every other round),
# under the machine-wide benchmark lock, and its ratio compares only
# those two: the 4-thread rate over 4 times the 1-thread rate. The CPU
# ratio is the 1-thread CPU time per transaction over the 4-thread one
# (summed over the threads), which sharing between the threads lowers
# whatever the other CPUs are doing. The medians over the rounds are the
# figures to read.
#
#   bench/crs_threads.sh [rounds] [payloads]
#
# payloads: one or more of SmallGet (default), FormPost1KiB, JsonPost4KiB,
# and SmallGetPrivate or JsonPost4KiBPrivate (each thread on an instance of
# its own: the machine's own loss from 1 to 4 threads), blank-separated and
# all run within every round, e.g. "SmallGet SmallGetPrivate". CORES sets the
# four CPUs (default 4-7; crs_bench pins thread i to the i-th from the
# last); MIN_TIME each run's --benchmark_min_time in seconds (default 1);
# BINS="a b" runs those crs_bench binaries in turn within every round, to
# compare two builds under the same load (default build/bench/crs_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-7}
read -r -a payloads <<<"${2:-SmallGet}"
CORES=${CORES:-4-7}
MIN_TIME=${MIN_TIME:-1}
LOCK=${LOCK:-/tmp/bench.lock}
read -r -a bins <<<"${BINS:-build/bench/crs_bench}"
for b in "${bins[@]}"; do
  [[ -x "$b" ]] || { echo "no crs_bench at $b" >&2; exit 2; }
done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
RESULTS=$TMP/results  # lines: entry-index round threads items_per_second cpu_us_per_item
# An entry is a binary with a payload: every binary runs every payload.
entry_bin=() entry_payload=()
for b in "${bins[@]}"; do
  for p in "${payloads[@]}"; do entry_bin+=("$b") entry_payload+=("$p"); done
done

run() {  # entry-index binary threads round payload
  local out=$TMP/out.json
  rm -f "$out"
  taskset -c "$CORES" "$2" --benchmark_filter="^BM_Crs${5}Threads/.*/threads:$3\$" \
    --benchmark_min_time="$MIN_TIME" --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1 || true
  python3 - "$out" "$1" "$4" "$3" >>"$RESULTS" <<'PY'
import json, sys
out, b, rnd, threads = sys.argv[1:]
try:
    bm = json.load(open(out))["benchmarks"][0]
except (OSError, ValueError, KeyError, IndexError):
    sys.exit(0)
if bm.get("error_occurred"):
    sys.exit(0)
# cpu_time is per iteration of one thread, summed over the threads'
# CPU time: per transaction it is cpu_time over the threads' iterations.
# items_per_second is the total over the threads; cpu_time is the CPU
# time of all the threads over all their iterations: per transaction.
print(b, rnd, threads, bm["items_per_second"], bm["cpu_time"])
PY
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); rounds: $ROUNDS; cores: $CORES"
for i in "${!entry_bin[@]}"; do echo "entry $i: ${entry_bin[$i]} ${entry_payload[$i]}"; done
: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then order="1 4"; else order="4 1"; fi
  exec 9>"$LOCK"
  flock 9
  for j in "${!entry_bin[@]}"; do
    if ((round % 2 == 0)); then e=$((${#entry_bin[@]} - 1 - j)); else e=$j; fi
    for t in $order; do run "$e" "${entry_bin[$e]}" "$t" "$round" "${entry_payload[$e]}"; done
  done
  exec 9>&-
done

python3 - "$RESULTS" <<'EOF'
import statistics, sys
from collections import defaultdict

v = defaultdict(dict)  # (entry, threads) -> round -> (rate, cpu)
for line in open(sys.argv[1]):
    b, rnd, t, rate, cpu = line.split()
    v[(int(b), int(t))][int(rnd)] = (float(rate), float(cpu))

for b in sorted({k[0] for k in v}):
    one, four = v[(b, 1)], v[(b, 4)]
    print(f"entry {b}")
    print(f"  {'round':>5} {'1T/s':>9} {'4T/s':>9} {'ratio':>6} {'cpu ratio':>9}")
    ratios, cpus = [], []
    for r in sorted(set(one) & set(four)):
        (r1, c1), (r4, c4) = one[r], four[r]
        ratio, cpu = r4 / (4 * r1), c1 / c4 if c4 > 0 else 0.0
        ratios.append(ratio)
        cpus.append(cpu)
        print(f"  {r:>5} {r1:>9.0f} {r4:>9.0f} {ratio:>6.3f} {cpu:>9.3f}")
    if ratios:
        print(f"  median ratio {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}), "
              f"median cpu ratio {statistics.median(cpus):.3f} over {len(ratios)} rounds")
EOF
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
