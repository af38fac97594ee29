#!/usr/bin/env bash
# The floor under a record's CPU cost, for the log the loads post, measured
# on the cores the loads use:
#   1. nginx's CPU per request for the same POST: one nginx process (no
#      master) pinned to the cores, answering a fixed "OK" after reading
#      the body, under h2load posting the log over 16 HTTP/1.1 connections;
#   2. the gzip CPU per record of an upload batch of that log, at the
#      upload's level and with its compressor: the batch is the largest the
#      daemon sent to a fake cloud while 400 copies of the log were posted;
#   3. the CPU of one JSON parse of the log (Boost.JSON, into a document).
# Prints each part, their sum (the floor), and, for each load figure given
# in LOADS, that load's CPU per record as a multiple of the floor.
#
#   bench/record_floor.sh [build-dir] [cpu-list] [log-file]
#
# cpu-list: taskset list for the daemon, nginx and the benchmark (default 5);
# log-file: the log (default bench/kong_log.py's, the one bench/kong_load.sh
# posts). Environment: DORRIK=binary (default build-dir/dorrik);
# SECS=seconds of nginx load (default 10); LOADS="name=us ..." CPU
# microseconds per record of loads run beside this one, for instance
# LOADS="kong-1core=150.2 kong-3cores=96.0". RATE=n paces the nginx load at
# n posts a second over CONNS connections (default 16) instead of as fast
# as h2load can, as bench/kong_load.sh's RATE does; TRACE_OUT=file then
# counts nginx's system calls over that load (bench/syscall_counts.py) and
# prints them per request. Every run prints nginx's context switches per
# request.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CPUS=${2:-5}
LOG=${3:-}
SECS=${SECS:-10}
DORRIK=$(realpath "${DORRIK:-$BUILD/dorrik}")
for t in h2load taskset curl; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (make build installs it)"; exit 1; }
cmake --build "$BUILD" --target record_floor_bench >/dev/null
# The fake cloud keeps the largest batch the daemon uploads ($work, its trap).
export FAKE_CLOUD_KEEP_LARGEST=batch.json
. bench/fake_cloud.sh
if [ -n "$LOG" ]; then cp "$LOG" "$work/log.json"; else python3 bench/kong_log.py | tr -d '\n' > "$work/log.json"; fi
read -r KONG REST NGX P1 P2 P3 P4 P5 < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(8)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
hz=$(getconf CLK_TCK)
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# 2a. An upload batch of the log, as the cloud side receives it.
cp -r policy "$work/policy"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$KONG DP_SERVER_PORT=$REST DP_PROFILER_PORT=$P1 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=$P2 GRPC_LOG_SERVER_PORT=$P3 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P4 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P5 taskset -c "$CPUS" "$DORRIK" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "localhost:$KONG/kong" -d '{}' && break; sleep 0.1; done
h2load --h1 -c 4 -m 1 -n 400 -d "$work/log.json" -H 'Content-Type: application/json' \
  "http://127.0.0.1:$KONG/mergedlog" > /dev/null
for _ in $(seq 50); do
  [ "$(cat "$work/cloud.count" 2>/dev/null || echo 0)" -ge 401 ] && break
  sleep 0.2
done
kill -TERM $DPID; wait $DPID 2>/dev/null || true
touch "$work/stop"
[ -s "$work/batch.json" ] || { echo "the daemon uploaded no batch"; tail "$work/dorrik.log"; exit 1; }
records=$(grep -o '"LogVersion":' "$work/batch.json" | wc -l)

# 1. nginx on the same POST.
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
master_process off;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$NGX; location / { return 200 "OK"; } }
}
EOF
taskset -c "$CPUS" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
NPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "localhost:$NGX/" && break; sleep 0.1; done
NCONNS=${CONNS:-16}
PACE=()
[ -n "${RATE:-}" ] && PACE=(--rps "$(calc %.3f "$RATE / $NCONNS")")
nswitches() { awk '/ctxt_switches/ {n += $2} END {print n + 0}' /proc/$NPID/status; }
n0=$(awk '{print $14 + $15}' /proc/$NPID/stat); s0=$(nswitches)
if [ -n "${TRACE_OUT:-}" ]; then
  python3 bench/syscall_counts.py count $NPID "$SECS" "$TRACE_OUT" &
  TRACER=$!
fi
h2load --h1 -c "$NCONNS" -m 1 "${PACE[@]}" -D "$SECS" -d "$work/log.json" -H 'Content-Type: application/json' \
  "http://127.0.0.1:$NGX/mergedlog" > "$work/h2load.out"
n1=$(awk '{print $14 + $15}' /proc/$NPID/stat); s1=$(nswitches)
[ -n "${TRACE_OUT:-}" ] && { wait $TRACER 2>/dev/null || true; }
kill $NPID; wait $NPID 2>/dev/null || true
requests=$(awk '/^status codes:/ {print $3}' "$work/h2load.out")
nginx_us=$(calc %.2f "($n1 - $n0) / $hz * 1e6 / ($requests > 0 ? $requests : 1)")

# 2b and 3. The gzip of the batch and the parse of the log.
FLOOR_BATCH="$work/batch.json" FLOOR_LOG="$work/log.json" taskset -c "${CPUS%%[-,]*}" \
  "$BUILD/bench/record_floor_bench" --benchmark_min_time=1 --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json > /dev/null 2>&1
read -r gzip_us json_us < <(python3 - "$work/bench.json" <<'PY'
import json, sys
b = {x["name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
print("%.2f %.2f" % (1e6 / b["BM_GzipBatch"]["items_per_second"], 1e6 / b["BM_JsonParseLog"]["items_per_second"]))
PY
)
floor=$(calc %.2f "$nginx_us + $gzip_us + $json_us")
echo "log: $(wc -c < "$work/log.json") bytes; cores: $CPUS"
echo "nginx CPU per request for the same POST: $nginx_us us ($requests requests, h2load --h1 -c$NCONNS -m1${RATE:+ at $RATE/s} for ${SECS}s)"
echo "nginx context switches per request: $(calc %.3f "($s1 - $s0) / ($requests > 0 ? $requests : 1)")"
if [ -n "${TRACE_OUT:-}" ] && [ -s "$TRACE_OUT" ]; then
  echo "nginx system calls per request over the load:"
  python3 bench/syscall_counts.py show "$TRACE_OUT" "$requests" | sed 's/^/  /'
fi
echo "gzip CPU per record of an upload batch: $gzip_us us ($records records, $(wc -c < "$work/batch.json") bytes, the upload's level)"
echo "JSON parse of the log: $json_us us"
echo "floor: $floor us per record"
for l in ${LOADS:-}; do
  echo "${l%%=*}: ${l#*=} us per record, $(calc %.2f "${l#*=} / $floor") times the floor"
done
