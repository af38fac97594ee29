#!/usr/bin/env bash
# Load benchmark of the sniffer socket. A sender streams pre-encoded
# datagrams (1 KiB base64 bodies) for DURATION seconds to
#   local:  a daemon that runs them through the pipeline and uploads them to
#           a fake cloud on loopback; then, for comparison, wrk posts the
#           same records as Kong lists of 32 to the :9004 log route;
#   relay:  a relaying daemon that forwards them in batches to a second
#           daemon, the remote controller, which uploads them;
#   junk:   100,000 bad datagrams (short, oversize, truncated, bad UTF-8).
# Prints records per second and per daemon CPU-second, records lost, the
# daemons' resident memory at the start and the end, and for the local and
# relay runs the memory sampled every RSS_EVERY seconds (default 5) over the
# load. The junk run checks every bad datagram's log line, kind by kind,
# against what was sent.
#
#   bench/sniffer_load.sh [build-dir] [duration-seconds] [local|relay|junk|all] [cloud]
#
# cloud: "fake" (default), "nginx" or host:port, as bench/cloud_side.sh says;
# uploaded records are counted by the uploading daemon's own counter.
# Environment: DORRIK=binary runs another daemon binary than the build's (to
# compare two builds in one run); CONTROLLER=binary runs the relay run's
# controller from another binary than DORRIK (so that two relays are
# compared against the same controller); PERF_OUT=file records a perf profile (call
# graphs; PERF_CALLGRAPH="--call-graph dwarf" for another kind) of the local
# or relaying daemon over the load; PERF_STAT=file counts its context
# switches, system calls and page faults over the load, per thread with
# PERF_STAT_THREADS=1; NO_KONG=1 skips
# the :9004 comparison of the local run; SENDERS=n sends from n processes at
# once (default 1), so a daemon that reads faster than one sender writes is
# measured with full read batches; RATE=n holds the senders together to n
# records per second (so a relay run stays within what the controller takes);
# COSTS=yes prints, for the relay run, the relaying daemon's CPU
# microseconds and context switches per record of each thread kind over
# the same span as its CPU figure (bench/thread_cpu.py).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-5}
WHAT=${3:-all}
CLOUD_SIDE=${4:-fake}
DORRIK=${DORRIK:-$BUILD/dorrik}
. bench/cloud_side.sh  # $work, CLOUD_HOST, CLOUD, free_ports, uploaded
mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"

# start_daemon NAME [VAR=value ...]: on free ports, the pid in $work/NAME.pid,
# the command service's port in $work/NAME.dp and the log port in $work/NAME.log_port
start_daemon() {
  local name=$1 dp log p1 p2 p3 p4 p5 p6 p7
  shift
  read -r dp log p1 p2 p3 p4 p5 p6 p7 < <(free_ports 9)
  echo "$dp" > "$work/$name.dp"
  echo "$log" > "$work/$name.log_port"
  env TERVOLAN_POLICY_DIR="$work/policy/" SAAS_PROTOCOL=http SAAS_SERVER_NAME=$CLOUD_HOST SAAS_SERVER_PORT=$CLOUD \
    GENERIC_LOG_HTTP_SERVICE_PORT=$log DP_SERVER_PORT=$dp DP_PROFILER_PORT=$p1 \
    EXT_AUTHZ_HTTP_SERVICE_PORT=$p2 GRPC_LOG_SERVER_PORT=$p3 \
    EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$p4 EXT_ACL_NGINX_HTTP_SERVICE_PORT=$p5 \
    OTLP_TRACE_PORT=$p6 CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=$p7 \
    SNIFFER_SOCKET_PATH="$work/$name.socket" "$@" "${DAEMON_BIN:-$DORRIK}" > "$work/$name.log" 2>&1 &
  echo $! > "$work/$name.pid"
  for _ in $(seq 100); do curl -s -o /dev/null -X POST "localhost:$dp/dp-debugstats" && break; sleep 0.1; done
  for _ in $(seq 100); do [ -S "$work/$name.socket" ] && break; sleep 0.1; done
}
dp() { cat "$work/$1.dp"; }
cpu() { awk '{print $14 + $15}' "/proc/$(cat "$work/$1.pid")/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$(cat "$work/$1.pid")/status"; }
count() { uploaded "$(dp "$1")"; }  # NAME: the records NAME has uploaded
# wait_count NAME N: until NAME has uploaded N records or 20 s pass without progress
wait_count() {
  local last=-1 still=0 now
  now=$(count "$1")
  while [ "$now" -lt "$2" ] && [ $still -lt 100 ]; do
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
    sleep 0.2
    now=$(count "$1")
  done
}
stop_daemon() {
  curl -s -X POST "localhost:$(dp "$1")/dp-debugstats" > "$work/$1.stats" || true
  kill -TERM "$(cat "$work/$1.pid")"; wait "$(cat "$work/$1.pid")" || true
}
per_cpu() { python3 -c "print(round($1 / max($2 / $(getconf CLK_TCK), 1e-9)))"; }
secs() { python3 -c "print(round($1 / $(getconf CLK_TCK), 2))"; }

# sample_rss NAME: NAME's resident memory every RSS_EVERY seconds into
# $work/NAME.rss, one line, until $work/NAME.rss.stop appears
sample_rss() {
  local every=${RSS_EVERY:-5} pid
  pid=$(cat "$work/$1.pid")
  : > "$work/$1.rss"
  while [ ! -f "$work/$1.rss.stop" ]; do
    printf '%s ' "$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")" >> "$work/$1.rss"
    for _ in $(seq $((every * 10))); do [ -f "$work/$1.rss.stop" ] && break; sleep 0.1; done
  done
}
rss_line() {  # NAME: the samples of sample_rss
  touch "$work/$1.rss.stop"; wait "$(cat "$work/$1.rss.pid")" || true
  echo "$1 RSS every ${RSS_EVERY:-5} s over the load (KiB): $(cat "$work/$1.rss")"
}

sniffer_run() {  # NAME: send for DURATION seconds to NAME's socket; the count into $work/sent
  sample_rss "$1" > /dev/null & echo $! > "$work/$1.rss.pid"
  local i pids=() perf_pids=() total=0
  for i in $(seq "${SENDERS:-1}"); do
    rm -f "$work/sent.$i.go"
    python3 bench/sniffer_frames.py send "$work/$1.socket" "$DURATION" "$work/sent.$i" good "$i" \
      "$(python3 -c "print(${RATE:-0} / ${SENDERS:-1})")" &
    pids+=($!)
  done
  # Profiles cover the load itself, not the senders' making of their frames
  # (which takes seconds on a busy machine).
  for _ in $(seq 600); do [ -f "$work/sent.1.go" ] && break; sleep 0.05; done
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q ${PERF_CALLGRAPH:--g} -p "$(cat "$work/$1.pid")" -o "$PERF_OUT" -- sleep "$DURATION" > /dev/null 2>&1 &
    perf_pids+=($!)
  fi
  if [ -n "${PERF_STAT:-}" ]; then
    # Four counters on each of some 260 threads: more files than the usual
    # limit of 1024, past which perf counts only some threads.
    (ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
     exec perf stat -e context-switches,raw_syscalls:sys_enter,page-faults,task-clock ${PERF_STAT_THREADS:+--per-thread} \
       -p "$(cat "$work/$1.pid")" -o "$PERF_STAT" -- sleep "$DURATION") > /dev/null 2>&1 &
    perf_pids+=($!)
  fi
  wait "${pids[@]}" "${perf_pids[@]}"
  for i in $(seq "${SENDERS:-1}"); do total=$((total + $(cat "$work/sent.$i"))); done
  echo "$total" > "$work/sent"
}

if [ "$WHAT" = local ] || [ "$WHAT" = all ]; then
  start_daemon local TENANT_ID=t INTERNAL_KRN_ID=k
  sleep 1
  c0=$(count local); cpu0=$(cpu local); rss0=$(rss local)
  sniffer_run local; sent=$(cat "$work/sent")
  wait_count local $((c0 + sent))
  got=$(( $(count local) - c0 )); cpu1=$(cpu local); rss1=$(rss local)
  rss_line local > "$work/local.rss.line"
  stop_daemon local
  cat "$work/local.rss.line"
  echo "local: sent $sent, uploaded $got, lost $((sent - got)); $((got / DURATION)) records/s;" \
       "daemon CPU $(secs $((cpu1 - cpu0)))s, $(per_cpu $got $((cpu1 - cpu0))) records per CPU-second; RSS ${rss0} -> ${rss1} KiB"
  python3 bench/loss_counters.py "$work/local.stats"

  if [ -n "${NO_KONG:-}" ]; then
    :
  elif command -v wrk >/dev/null; then
    python3 bench/sniffer_frames.py konglist > "$work/list.json"
    printf 'wrk.method = "POST"\nwrk.body = io.open("%s"):read("*a")\nwrk.headers["Content-Type"] = "application/json"\n' \
      "$work/list.json" > "$work/post.lua"
    start_daemon kong TENANT_ID=t INTERNAL_KRN_ID=k
    sleep 1
    c0=$(count kong); cpu0=$(cpu kong)
    wrk -t2 -c8 -d"${DURATION}s" -s "$work/post.lua" "http://127.0.0.1:$(cat "$work/kong.log_port")/mergedlog" > "$work/wrk.out"
    posts=$(awk '/requests in/ {print $1}' "$work/wrk.out")
    wait_count kong $((c0 + posts * 32))
    got=$(( $(count kong) - c0 )); cpu1=$(cpu kong)
    stop_daemon kong
    echo "9004 (Kong lists of 32): posted $((posts * 32)), uploaded $got; $((got / DURATION)) records/s;" \
         "daemon CPU $(secs $((cpu1 - cpu0)))s, $(per_cpu $got $((cpu1 - cpu0))) records per CPU-second"
  else
    echo "wrk is not installed: no comparison with the :9004 path"
  fi
fi

if [ "$WHAT" = relay ] || [ "$WHAT" = all ]; then
  DAEMON_BIN=${CONTROLLER:-$DORRIK} start_daemon controller TENANT_ID=t INTERNAL_KRN_ID=k
  start_daemon relay REMOTE_CONTROLLER_SERVER_NAME=127.0.0.1 REMOTE_CONTROLLER_SERVER_PORT="$(cat "$work/controller.log_port")"
  sleep 1
  [ "${COSTS:-no}" = yes ] && python3 bench/thread_cpu.py snap "$(cat "$work/relay.pid")" "$work/threads.0"
  c0=$(count controller); cpu0=$(cpu relay); ccpu0=$(cpu controller); rss0=$(rss relay)
  sniffer_run relay; sent=$(cat "$work/sent")
  wait_count controller $((c0 + sent))
  got=$(( $(count controller) - c0 )); cpu1=$(cpu relay); ccpu1=$(cpu controller); rss1=$(rss relay)
  [ "${COSTS:-no}" = yes ] && python3 bench/thread_cpu.py snap "$(cat "$work/relay.pid")" "$work/threads.1"
  rss_line relay > "$work/relay.rss.line"
  stop_daemon relay
  cat "$work/relay.rss.line"
  stop_daemon controller
  echo "relay: sent $sent, uploaded by the controller $got, lost $((sent - got)); $((got / DURATION)) records/s;" \
       "relay CPU $(secs $((cpu1 - cpu0)))s, $(per_cpu $got $((cpu1 - cpu0))) records per relay CPU-second;" \
       "controller CPU $(secs $((ccpu1 - ccpu0)))s; relay RSS ${rss0} -> ${rss1} KiB"
  if [ "${COSTS:-no}" = yes ]; then
    echo "relay's costs per record by thread kind:"
    python3 bench/thread_cpu.py diff "$work/threads.0" "$work/threads.1" "$got" | sed 's/^/  /'
  fi
  echo "relay's loss counters:"; python3 bench/loss_counters.py "$work/relay.stats"
  echo "controller's loss counters:"; python3 bench/loss_counters.py "$work/controller.stats"
fi

if [ "$WHAT" = junk ] || [ "$WHAT" = all ]; then
  # 100,000 bad datagrams, a quarter of each kind; every one must leave its
  # own error line (the reader logs each, unthrottled) and none a record.
  start_daemon junk TENANT_ID=t INTERNAL_KRN_ID=k
  cpu0=$(cpu junk); rss0=$(rss junk); up0=$(count junk)
  python3 bench/sniffer_frames.py send "$work/junk.socket" 100000 "$work/sent" junk
  read -r sent s_short s_big s_cut s_utf8 < "$work/sent" || true  # one line, no newline
  # The reader is done when the last kind's line count stops moving.
  for _ in $(seq 100); do
    n=$(grep -c "Failed to unmarshal protobuf message:" "$work/junk.log" || true)
    [ "$n" -ge "$s_utf8" ] && break
    sleep 0.2
  done
  cpu1=$(cpu junk); rss1=$(rss junk); up1=$(count junk)
  stop_daemon junk
  lines() { grep -c -e "$1" "$work/junk.log" || true; }
  l_short=$(lines "Message too small, need at least 4 bytes for size field, got: 2")
  l_big=$(lines "Invalid message size: 10000000 max allowed:")
  l_cut=$(lines "Incomplete message: expected")
  l_utf8=$(lines "Failed to unmarshal protobuf message: proto: field suricata.HttpRequest.uri contains invalid UTF-8")
  verdict=ok
  for pair in "$s_short:$l_short" "$s_big:$l_big" "$s_cut:$l_cut" "$s_utf8:$l_utf8"; do
    [ "${pair%:*}" = "${pair#*:}" ] || verdict=MISMATCH
  done
  [ "$up1" = "$up0" ] || verdict=MISMATCH
  echo "junk: sent $sent (short $s_short, oversize $s_big, truncated $s_cut, bad UTF-8 $s_utf8);" \
       "logged short $l_short, oversize $l_big, truncated $l_cut, bad UTF-8 $l_utf8;" \
       "records uploaded $((up1 - up0)); $verdict; daemon CPU $(secs $((cpu1 - cpu0)))s; RSS ${rss0} -> ${rss1} KiB"
fi
[ -f "$work/stop" ] || touch "$work/stop"
