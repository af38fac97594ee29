#!/usr/bin/env bash
# Load benchmark of Envoy's access-log service: our client streams messages
# of ENTRIES HTTP entries (a 1 KiB "tervolan-body" each, no request id, so
# nothing waits for pairing) on STREAMS streams to :9003 for DURATION
# seconds while a fake cloud on loopback receives the uploads. Then BAD
# streams each send one frame that does not parse (every 1000th one over
# the 32 MiB receive cap) and the daemon must serve on.
#
# Prints entries/s, uploaded records/s, records per daemon CPU-second, the
# daemon's peak resident memory, and its resident memory before and after
# the bad input.
#
#   bench/envoy_als_load.sh [build-dir] [duration-seconds] [streams] [bad-streams]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
STREAMS=${3:-8}
BAD=${4:-100000}
CLIENT="./$BUILD/tests/als_client"
[ -x "$CLIENT" ] || { echo "build $CLIENT first (cmake --build $BUILD --target als_client)"; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" <<'PY' &
import sys, os, time
sys.path.insert(0, "tests/support")
from fake_cloud import FakeCloud
work = sys.argv[1]
with FakeCloud(count_only=True) as c:
    posts = [0]
    open(os.path.join(work, "cloud.port"), "w").write(str(c.port))
    while not os.path.exists(os.path.join(work, "stop")):
        open(os.path.join(work, "cloud.count.tmp"), "w").write(str(c.counted))
        os.replace(os.path.join(work, "cloud.count.tmp"), os.path.join(work, "cloud.count"))
        time.sleep(0.5)
PY
while [ ! -s "$work/cloud.port" ]; do sleep 0.1; done
CLOUD=$(cat "$work/cloud.port")

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 DP_PROFILER_PORT=19110 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 OTLP_TRACE_PORT=19009 "./$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19003) 2>/dev/null && break; sleep 0.1; done
cpu() { awk '{print $14 + $15}' /proc/$DPID/stat; }
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
tck=$(getconf CLK_TCK)

before=$(cat "$work/cloud.count" 2>/dev/null || echo 0)
cpu0=$(cpu)
"$CLIENT" --target 127.0.0.1:19003 --version v3 --load "$DURATION" --streams "$STREAMS" --entries 100 \
  --body-bytes 1024 > "$work/load.out"
# Let the last batches arrive: until the count stops rising.
prev=-1
for _ in $(seq 60); do cur=$(cat "$work/cloud.count"); [ "$cur" = "$prev" ] && break; prev=$cur; sleep 1; done
cpu1=$(cpu)
after=$(cat "$work/cloud.count")
entries=$(sed -n 's/.*entries=\([0-9]*\).*/\1/p' "$work/load.out")
rate=$(sed -n 's/.*entries_per_s=\([0-9]*\).*/\1/p' "$work/load.out")
peak=$(awk '/VmHWM/ {print $2 " " $3}' /proc/$DPID/status)
records=$((after - before))
cpusec=$(python3 -c "print(($cpu1-$cpu0)/$tck)")
echo "client: $(cat "$work/load.out")"
echo "entries sent: $entries ($rate/s over ${DURATION}s)"
echo "uploaded records: $records ($(python3 -c "print(round($records/$DURATION))")/s)"
echo "daemon CPU: ${cpusec}s; records per CPU-second: $(python3 -c "print(round($records/max($cpusec,1e-9)))")"
echo "daemon peak resident memory: $peak"

rss0=$(rss)
gen0=$(curl -s -X POST localhost:19101/dp-debugstats | python3 -c 'import json,sys; print(json.load(sys.stdin).get("TrafficStats",{}).get("AccessLogReceiveErrorGen",0))')
"$CLIENT" --target 127.0.0.1:19003 --version v3 --bad "$BAD" --oversize-every 1000 > "$work/bad.out"
sleep 1
rss1=$(rss)
gen1=$(curl -s -X POST localhost:19101/dp-debugstats | python3 -c 'import json,sys; print(json.load(sys.stdin).get("TrafficStats",{}).get("AccessLogReceiveErrorGen",0))')
echo "bad input: $(cat "$work/bad.out"); receive errors counted: $((gen1 - gen0))"
echo "resident memory before/after bad input: ${rss0} kB / ${rss1} kB"
echo '{"tcpLogs":{}}' | "$CLIENT" --target 127.0.0.1:19003 --version v3 | sed 's/^/served on afterwards: /'
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"
