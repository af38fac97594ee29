#!/usr/bin/env bash
# Load benchmark of the sniffer socket. A sender streams pre-encoded
# datagrams (1 KiB base64 bodies) for DURATION seconds to
#   local:  a daemon that runs them through the pipeline and uploads them to
#           a fake cloud on loopback; then, for comparison, wrk posts the
#           same records as Kong lists of 32 to the :9004 log route;
#   relay:  a relaying daemon that forwards them in batches to a second
#           daemon, the remote controller, which uploads them;
#   junk:   100,000 bad datagrams (short, oversize, truncated, bad UTF-8).
# Prints records per second and per daemon CPU-second, records lost, and the
# daemons' resident memory at the start and the end.
#
#   bench/sniffer_load.sh [build-dir] [duration-seconds] [local|relay|junk|all] [cloud]
#
# cloud: "fake" (default), "nginx" or host:port, as bench/cloud_side.sh says;
# uploaded records are counted by the uploading daemon's own counter.
# Environment: DORRIK=binary runs another daemon binary than the build's (to
# compare two builds in one run); PERF_OUT=file records a perf profile (call
# graphs; PERF_CALLGRAPH="--call-graph dwarf" for another kind) of the local
# or relaying daemon over the load; NO_KONG=1 skips
# the :9004 comparison of the local run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-5}
WHAT=${3:-all}
CLOUD_SIDE=${4:-fake}
DORRIK=${DORRIK:-./$BUILD/dorrik}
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
    SNIFFER_SOCKET_PATH="$work/$name.socket" "$@" "$DORRIK" > "$work/$name.log" 2>&1 &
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

sniffer_run() {  # NAME: send for DURATION seconds to NAME's socket
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q ${PERF_CALLGRAPH:--g} -p "$(cat "$work/$1.pid")" -o "$PERF_OUT" -- sleep "$DURATION" > /dev/null 2>&1 &
  fi
  python3 bench/sniffer_frames.py send "$work/$1.socket" "$DURATION" "$work/sent"
  cat "$work/sent"
}

if [ "$WHAT" = local ] || [ "$WHAT" = all ]; then
  start_daemon local TENANT_ID=t INTERNAL_KRN_ID=k
  sleep 1
  c0=$(count local); cpu0=$(cpu local); rss0=$(rss local)
  sent=$(sniffer_run local)
  wait_count local $((c0 + sent))
  got=$(( $(count local) - c0 )); cpu1=$(cpu local); rss1=$(rss local)
  stop_daemon local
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
  start_daemon controller TENANT_ID=t INTERNAL_KRN_ID=k
  start_daemon relay REMOTE_CONTROLLER_SERVER_NAME=127.0.0.1 REMOTE_CONTROLLER_SERVER_PORT="$(cat "$work/controller.log_port")"
  sleep 1
  c0=$(count controller); cpu0=$(cpu relay); ccpu0=$(cpu controller); rss0=$(rss relay)
  sent=$(sniffer_run relay)
  wait_count controller $((c0 + sent))
  got=$(( $(count controller) - c0 )); cpu1=$(cpu relay); ccpu1=$(cpu controller); rss1=$(rss relay)
  stop_daemon relay
  stop_daemon controller
  echo "relay: sent $sent, uploaded by the controller $got, lost $((sent - got)); $((got / DURATION)) records/s;" \
       "relay CPU $(secs $((cpu1 - cpu0)))s, $(per_cpu $got $((cpu1 - cpu0))) records per relay CPU-second;" \
       "controller CPU $(secs $((ccpu1 - ccpu0)))s; relay RSS ${rss0} -> ${rss1} KiB"
  echo "relay's loss counters:"; python3 bench/loss_counters.py "$work/relay.stats"
  echo "controller's loss counters:"; python3 bench/loss_counters.py "$work/controller.stats"
fi

if [ "$WHAT" = junk ] || [ "$WHAT" = all ]; then
  start_daemon junk TENANT_ID=t INTERNAL_KRN_ID=k
  cpu0=$(cpu junk); rss0=$(rss junk)
  python3 bench/sniffer_frames.py send "$work/junk.socket" 100000 "$work/sent" junk
  sleep 1
  cpu1=$(cpu junk); rss1=$(rss junk)
  stop_daemon junk
  logged=$(grep -c -e "Message too small" -e "Invalid message size:" -e "Incomplete message:" \
                   -e "Failed to unmarshal protobuf message:" "$work/junk.log" || true)
  echo "junk: sent $(cat "$work/sent"), logged $logged; daemon CPU $(secs $((cpu1 - cpu0)))s; RSS ${rss0} -> ${rss1} KiB"
fi
[ -f "$work/stop" ] || touch "$work/stop"
