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
#   bench/envoy_als_load.sh [build-dir] [duration-seconds] [streams] [bad-streams] [cloud]
#
# cloud: "fake" (default), "nginx" or host:port, as bench/cloud_side.sh says;
# uploaded records are counted by the daemon's own counter. Environment:
# DORRIK=binary runs another daemon binary than the build's (to compare two
# builds in one run); PERF_OUT=file records a perf profile (call graphs) of
# the daemon over the load; PACE=N caps the client at N messages per second
# per stream (0, the default: as fast as the daemon takes them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
STREAMS=${3:-8}
BAD=${4:-100000}
CLOUD_SIDE=${5:-fake}
DORRIK=${DORRIK:-$BUILD/dorrik}
CLIENT="$BUILD/tests/als_client"
[ -x "$CLIENT" ] || { echo "build $CLIENT first (cmake --build $BUILD --target als_client)"; exit 1; }
. bench/cloud_side.sh  # $work, CLOUD_HOST, CLOUD, free_ports, uploaded
read -r ALS_PORT DP_PORT P1 P2 P3 P4 P5 P6 < <(free_ports 8)

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=$CLOUD_HOST \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$P1 DP_SERVER_PORT=$DP_PORT DP_PROFILER_PORT=$P2 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=$P3 GRPC_LOG_SERVER_PORT=$ALS_PORT EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P4 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P5 OTLP_TRACE_PORT=$P6 "$DORRIK" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$ALS_PORT) 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 100); do curl -s -o /dev/null -X POST "localhost:$DP_PORT/dp-debugstats" && break; sleep 0.1; done
cpu() { awk '{print $14 + $15}' /proc/$DPID/stat; }
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
tck=$(getconf CLK_TCK)

sleep 1
before=$(uploaded $DP_PORT)
cpu0=$(cpu)
if [ -n "${PERF_OUT:-}" ]; then
  perf record -q -g -p $DPID -o "$PERF_OUT" -- sleep "$DURATION" > /dev/null 2>&1 &
fi
"$CLIENT" --target 127.0.0.1:$ALS_PORT --version v3 --load "$DURATION" --streams "$STREAMS" --entries 100 \
  --body-bytes 1024 --pace "${PACE:-0}" > "$work/load.out"
# Let the last batches arrive: until the count stops rising.
prev=-1
for _ in $(seq 60); do cur=$(uploaded $DP_PORT); [ "$cur" = "$prev" ] && break; prev=$cur; sleep 1; done
cpu1=$(cpu)
after=$(uploaded $DP_PORT)
cp "$work/stats.json" "$work/load.stats"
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
python3 bench/loss_counters.py "$work/load.stats"
[ "${BAD}" -gt 0 ] || { kill -TERM $DPID; wait $DPID || true; [ -f "$work/stop" ] || touch "$work/stop"; exit 0; }

rss0=$(rss)
gen0=$(curl -s -X POST localhost:$DP_PORT/dp-debugstats | python3 -c 'import json,sys; print(json.load(sys.stdin).get("TrafficStats",{}).get("AccessLogReceiveErrorGen",0))')
"$CLIENT" --target 127.0.0.1:$ALS_PORT --version v3 --bad "$BAD" --oversize-every 1000 > "$work/bad.out"
sleep 1
rss1=$(rss)
gen1=$(curl -s -X POST localhost:$DP_PORT/dp-debugstats | python3 -c 'import json,sys; print(json.load(sys.stdin).get("TrafficStats",{}).get("AccessLogReceiveErrorGen",0))')
echo "bad input: $(cat "$work/bad.out"); receive errors counted: $((gen1 - gen0))"
echo "resident memory before/after bad input: ${rss0} kB / ${rss1} kB"
echo '{"tcpLogs":{}}' | "$CLIENT" --target 127.0.0.1:$ALS_PORT --version v3 | sed 's/^/served on afterwards: /'
kill -TERM $DPID; wait $DPID || true
[ -f "$work/stop" ] || touch "$work/stop"
