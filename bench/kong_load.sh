#!/usr/bin/env bash
# Load benchmark of the Kong log intake: wrk posts a typical Kong log (1 KiB
# request and response bodies) to :9004 for DURATION seconds while a fake
# cloud on loopback receives the uploads. Prints answered requests per
# second, uploaded records per second and the daemon's peak resident memory.
#
#   bench/kong_load.sh [build-dir] [duration-seconds] [connections] [policy-tree]
#
# policy-tree (default policy/) is the tree the daemon loads; when it holds
# a file kong-log.json, that Kong log is posted instead of the built-in one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CONNS=${3:-32}
TREE=${4:-policy}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD

body=$(python3 -c '
import json
print(json.dumps({"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
  "headers": {"host": "shop.example", "user-agent": "wrk", "content-type": "application/json"},
  "body": "x" * 1024},
  "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "y" * 1024},
  "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}))')
[ -f "$TREE/kong-log.json" ] && body=$(cat "$TREE/kong-log.json")
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body" > "$work/post.lua"

mkdir -p "$work/policy" && cp -r "$TREE"/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 DP_PROFILER_PORT=19110 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 "./$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null localhost:19004/kong -d '{}' && break; sleep 0.1; done
before=$(cat "$work/cloud.count" 2>/dev/null || echo 0)
cpu0=$(awk '{print $14 + $15}' /proc/$DPID/stat)
wrk -t"$(( CONNS < 4 ? CONNS : 4 ))" -c"$CONNS" -d"${DURATION}s" -s "$work/post.lua" http://127.0.0.1:19004/mergedlog > "$work/wrk.out"
sleep 5  # let the last batches arrive
after=$(cat "$work/cloud.count")
answered=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
cpu1=$(awk '{print $14 + $15}' /proc/$DPID/stat)
cpusec=$(python3 -c "print(($cpu1-$cpu0)/$(getconf CLK_TCK))")
rss=$(awk '/VmHWM/ {print $2 " " $3}' /proc/$DPID/status)
curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"
echo "answered requests/s: $answered ($total requests in ${DURATION}s)"
echo "uploaded records: $((after - before)) of $total ($(python3 -c "print(round(($after-$before)/$DURATION))")/s)"
echo "daemon CPU: ${cpusec}s; records per CPU-second: $(python3 -c "print(round(($after-$before)/max($cpusec,1e-9)))")"
echo "daemon peak resident memory: $rss"
python3 bench/loss_counters.py "$work/stats.json"
