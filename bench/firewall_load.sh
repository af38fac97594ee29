#!/usr/bin/env bash
# Load benchmark of the firewall module in the real daemon: the Core Rule
# Set at paranoia level 1 loaded by the module, the daemon pinned to one
# core, then
#   1. wrk posting a Kong log of a small browser GET to the Kong port (fake cloud
#      on loopback receiving the uploads), at RATE logs per second (the Kong
#      port answers before the record is processed, so an unpaced wrk only
#      fills the log workers' queues, which drop and count what overflows;
#      the figure holds only when QueueFullCount stays 0),
#   2. h2load sending the same GET as Envoy ext_authz checks to the Envoy port,
# and, in the same run on the same core, the engine alone on that request
# (bench/firewall_bench's BM_EngineSmallGet). Prints records per daemon
# CPU-second (its user + system time over the load and the drain of the
# uploads after it) beside the engine's transactions per second, the
# records uploaded, the daemon's loss counters, and the resident memory
# after each load (steady memory shows as equal figures) and sampled every
# ten seconds during it.
#
# The Kong log's response is JSON: the daemon uploads only API traffic, and
# a response whose Content-Type fails the "valid-get-contents-regex"
# option (text/html, say) is not uploaded at all.
#
#   bench/firewall_load.sh [build-dir] [duration-seconds] [cpu]
#
# Environment: DORRIK=binary (default build-dir/dorrik), to alternate two
# builds on one core; WAF=no runs the same loads with the firewall off
# for the application (the difference is the module's cost in the
# daemon); RATE=n the Kong logs offered per second (default 1500, 0 for
# as fast as wrk can); ENGINE=no skips the engine-alone run; PERF_OUT=prefix records a
# perf profile (call graphs) of the daemon over each load, as
# prefix.kong and prefix.inline, with PERF_ARGS (default -g; the daemon
# has no frame pointers, so "--call-graph dwarf -F 300" gives whole stacks);
# COSTS=yes prints, per load, the CPU microseconds and context switches per
# record of each thread kind (bench/thread_cpu.py, over the load and the
# drain) and the context switches and system calls per record over the
# load (perf stat). CALLGRIND=yes runs the daemon under valgrind's
# callgrind with its cache simulated (I1 and D1 32 KiB, LL 1 MiB: one
# core's L2; the threads share it as they share one core) and prints, per
# record of each load and its drain, the instructions, first-level misses
# and last-level misses in all and under the firewall module, the log
# workers, the connector tasks and their gzip: the module's cost in the
# daemon split into the work the engine does alone and the misses it
# meets and causes. Its CPU figures then mean nothing: take a low RATE
# (say 10; the in-line checks are paced at the same rate) and ENGINE=no
# (the engine alone under callgrind: BM_ModuleSmallGetCold/16 with
# --cache-sim=yes); with CALLGRIND_OUT=prefix the profiles are kept as
# prefix.kong and prefix.inline. REQUEST_IDS=distinct sends the in-line
# checks from build-dir/bench/inline_load instead of h2load, unpaced on as
# many connections, each check with a request id of its own as gateways
# send; the default, same, gives every check the id "fwbench", so two
# checks that two I/O threads read at once meet on one transaction and the
# second waits for the first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CPU=${3:-0}
DORRIK=$(realpath "${DORRIK:-$BUILD/dorrik}")
WAF=${WAF:-yes}
RATE=${RATE:-1500}
REQUEST_IDS=${REQUEST_IDS:-same}
case "$REQUEST_IDS" in same|distinct) ;; *) echo "REQUEST_IDS must be same or distinct"; exit 1 ;; esac
ENGINE=${ENGINE:-yes}
CRS=${CRS_DIR:-../shared/crs}
for t in wrk h2load taskset; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
GRIND="" SLOW=1
if [ "${CALLGRIND:-no}" != no ]; then
  for t in valgrind callgrind_control callgrind_annotate; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
  GRIND="valgrind --tool=callgrind --cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=1048576,16,64 --dump-instr=no --instr-atstart=no"
  SLOW=20
fi
cmake --build "$BUILD" --target dorrik firewall_bench $([ "$REQUEST_IDS" = same ] || echo inline_load) >/dev/null
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
# Free loopback ports, asked for all at once (other runs may hold fixed ones).
read -r KONG ENVOY REST P1 P2 P3 P4 < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(7)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

# The rule directory (D) and the policy tree naming its files (P).
. bench/firewall_policy.sh

body=$(python3 -c '
import json
h = {"host": "shop.example.com", "user-agent": "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
     "accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "accept-language": "en-US,en;q=0.5",
     "accept-encoding": "gzip, deflate, br", "cookie": "session=4f2a9c1e7b3d5a60; theme=dark"}
print(json.dumps({"request": {"uri": "/catalog/item.php?id=42&lang=en", "method": "GET", "headers": h},
  "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": json.dumps({"ok": True})},
  "client_ip": "192.0.2.10", "started_at": 1700000000000}))')
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body" > "$work/post.lua"
# Each of the 16 connections waits this long before each post.
[ "$RATE" -gt 0 ] && printf 'function delay() return %d end\n' $((16000 / RATE)) >> "$work/post.lua"

TERVOLAN_POLICY_DIR="$work/policy/" BRACKWIN_WAF_DIR="$work/waf4/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http \
  SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$KONG DP_SERVER_PORT=$REST \
  DP_PROFILER_PORT=$P1 EXT_AUTHZ_HTTP_SERVICE_PORT=$ENVOY GRPC_LOG_SERVER_PORT=$P2 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P3 EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P4 \
  taskset -c "$CPU" ${GRIND:+$GRIND --callgrind-out-file=$work/cg.%p} "$DORRIK" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq $((1200 * SLOW))); do grep -q "Created WAF object" "$work/dorrik.log" && break; sleep 0.1; done
grep -q "Created WAF object" "$work/dorrik.log" || { echo "the daemon did not load the rules"; tail "$work/dorrik.log"; exit 1; }
for _ in $(seq $((100 * SLOW))); do curl -s -o /dev/null localhost:$KONG/kong -d '{}' && break; sleep 0.1; done
sleep $SLOW
kill -0 $DPID 2>/dev/null || { echo "the daemon stopped"; tail "$work/dorrik.log"; exit 1; }
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' /proc/$DPID/stat; }
rss() { awk '/VmRSS/ {print $2 " " $3}' /proc/$DPID/status; }
uploaded() { cat "$work/cloud.count"; }
# Waits until the cloud's count stops growing (at most 20 s, or 20
# steps of 5 s under callgrind).
drain() {
  local last now
  last=$(uploaded)
  for _ in $(seq 20); do
    sleep $(( SLOW > 1 ? 5 : 1 ))
    now=$(uploaded)
    [ "$now" = "$last" ] && break
    last=$now
  done
}
# Samples the resident memory every ten seconds while a load runs.
sample_rss() {
  : > "$work/rss.$1"
  ( for _ in $(seq $((DURATION / 10))); do sleep 10; rss | cut -d' ' -f1 >> "$work/rss.$1"; done ) &
}
rss_series() { echo "$2: resident memory every 10 s (kB): $(tr '\n' ' ' < "$work/rss.$1")"; }
profile() {
  [ -n "${PERF_OUT:-}" ] || return 0
  perf record -q ${PERF_ARGS:--g} -p $DPID -o "$PERF_OUT.$1" -- sleep "$DURATION" > /dev/null 2>&1 &
}
# Per thread kind costs of one load, per record: costs_start NAME before it,
# costs_end NAME RECORDS after its drain.
costs_start() {
  [ "${COSTS:-no}" = yes ] || return 0
  python3 bench/thread_cpu.py snap $DPID "$work/threads.$1.0"
  # All system calls together, then the ones these paths make (every
  # tracepoint of every thread is more descriptors than perf can open).
  local ev="-e context-switches -e raw_syscalls:sys_enter" s
  for s in futex epoll_wait epoll_ctl read write readv writev recvmsg sendmsg recvfrom sendto poll \
    clock_nanosleep nanosleep timerfd_settime clock_gettime gettimeofday mmap munmap madvise brk mprotect; do
    ev="$ev -e syscalls:sys_enter_$s"
  done
  perf stat $ev -x, -o "$work/perfstat.$1" -p $DPID -- sleep "$DURATION" > /dev/null 2>&1 &
  PERFSTAT=$!
}
costs_end() {
  [ "${COSTS:-no}" = yes ] || return 0
  python3 bench/thread_cpu.py snap $DPID "$work/threads.$1.1"
  wait $PERFSTAT || true
  echo "$1: per record, by thread kind (load and drain):"
  python3 bench/thread_cpu.py diff "$work/threads.$1.0" "$work/threads.$1.1" "$2" | sed 's/^/  /'
  echo "$1: per record over the load (perf stat), context switches and system calls above 0.05:"
  awk -F, -v n="$2" '$1 ~ /^[0-9]+$/ && $1 / n >= 0.05 {printf "  %-36s %8.2f\n", $3, $1 / n}' "$work/perfstat.$1" | sort -k2 -rn
}
# Callgrind's counts of one load: grind_start before it, grind_end NAME
# RECORDS after its drain.
grind_start() {
  [ -n "$GRIND" ] || return 0
  callgrind_control -z $DPID > /dev/null
  callgrind_control -i on $DPID > /dev/null
}
grind_end() {
  [ -n "$GRIND" ] || return 0
  callgrind_control -d "$1" $DPID > /dev/null
  callgrind_control -i off $DPID > /dev/null
  local f
  f=$(ls -t "$work"/cg.$DPID.* | head -1)
  [ -z "${CALLGRIND_OUT:-}" ] || cp "$f" "$CALLGRIND_OUT.$1"
  callgrind_annotate --inclusive=yes --threshold=100 "$f" 2> /dev/null | python3 -c '
import re, sys
name, n = sys.argv[1], max(int(sys.argv[2]), 1)
kinds = {"all": "PROGRAM TOTALS", "firewall module": "waf::wafDataHandlerWrapper(",
         "log workers": "WorkerPool::logProcessorWorker(", "connector tasks": "RunConnectorTask(",
         "gzip": "GzipCompressor::Compress("}
got = {}
for line in sys.stdin:
    m = re.match(r"^\s*((?:(?:[\d,]+|\.)\s*(?:\(\s*[\d.]+%\))?\s+){9})(.*)$", line)
    if not m:
        continue
    v = [0 if x == "." else int(x.replace(",", "")) for x in re.findall(r"([\d,]+|\.)(?:\s*\(\s*[\d.]+%\))?", m.group(1))]
    for k, fn in kinds.items():
        if fn in m.group(2) and k not in got and len(v) == 9:
            got[k] = v
print("%s: per record (callgrind, %d records): instructions, first-level misses, last-level misses" % (name, n))
for k in kinds:
    v = got.get(k, [0] * 9)  # Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw
    print("  %-16s %9.0f %8.0f %8.0f" % (k, v[0] / n, (v[3] + v[4] + v[5]) / n, (v[6] + v[7] + v[8]) / n))' "$1" "$2"
}
echo "daemon: $DORRIK; firewall for the application: $WAF"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory after the rule load: $(rss)"

drain
before=$(uploaded)
c0=$(ticks)
profile kong
costs_start kong
grind_start
sample_rss kong
wrk -t2 -c16 -d"${DURATION}s" -s "$work/post.lua" http://127.0.0.1:$KONG/mergedlog > "$work/wrk.out"
mem=$(rss)
drain
c1=$(ticks)
after=$(uploaded)
total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
echo "kong logs: $total posted, $((after - before)) uploaded; resident memory $mem"
grind_end kong $((after - before))
rss_series kong "kong logs"
costs_end kong $((after - before))
python3 -c "print('kong logs: %.0f uploaded records per daemon CPU-second' % (($after - $before) / max(($c1 - $c0) / $hz, 1e-9)))"

before=$(uploaded)
c0=$(ticks)
profile inline
costs_start inline
grind_start
sample_rss inline
# Under callgrind one client paced at RATE.
if [ "$REQUEST_IDS" = same ]; then
  CHECKS=(h2load $([ -z "$GRIND" ] && echo "-c 16" || echo "-c 1 --rps=$RATE") -m 1 -H 'x-request-id: fwbench')
else  # a rate no connection keeps up with: each sends its next check as the answer comes
  CHECKS=("$BUILD/bench/inline_load" $([ -z "$GRIND" ] && echo "-c 16 --rps 1000000" || echo "-c 1 --rps $RATE") --id x-request-id)
fi
"${CHECKS[@]}" -D "$DURATION" \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0' \
  -H 'accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' \
  -H 'cookie: session=4f2a9c1e7b3d5a60; theme=dark' \
  "http://127.0.0.1:$ENVOY/catalog/item.php?id=42&lang=en" > "$work/h2load.out"
mem=$(rss)
drain
c1=$(ticks)
after=$(uploaded)
checks=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
grep -E '^requests:|^status codes:' "$work/h2load.out"
# With one request id for all, each check displaces the one before it,
# which is uploaded on the spot: the last one stays behind.
echo "in-line checks: $checks answered, $((after - before)) uploaded; resident memory $mem"
grind_end inline "$checks"
rss_series inline "in-line checks"
costs_end inline "$checks"
python3 -c "print('in-line checks: %.0f answered checks per daemon CPU-second' % ($checks / max(($c1 - $c0) / $hz, 1e-9)))"
curl -s -X POST localhost:$REST/dp-debugstats > "$work/stats.json" || true
python3 bench/loss_counters.py "$work/stats.json"
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"

[ "$ENGINE" = no ] || taskset -c "$CPU" "$BUILD/bench/firewall_bench" --benchmark_filter='BM_(Engine|Module)SmallGet(Cold/16)?$' \
  --benchmark_min_time=3 2>/dev/null | grep -E '^BM_'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
