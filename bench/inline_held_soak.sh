#!/usr/bin/env bash
# Whether the request halves that in-line checks leave waiting in the
# transaction table stay bounded under a sustained load, and what they cost
# the checks when they are let go.
#
#   bench/inline_held_soak.sh [daemon-binary] [seconds] [rate]
#
# Sends `rate` (default 5000) "/agapigwauth" checks a second for `seconds`
# (default 90) to the daemon on loopback, each with a request id of its own
# and none followed by its response log, so that every check's request half
# is held until the transaction scan lets it go on its own to the upload,
# here to nginx answering 200 "{}" on loopback. Every SAMPLE seconds
# (default 3) and for 8 s after the load it prints the daemon's resident
# memory and CPU ticks, the table's created and deleted contexts and their
# difference (the contexts held), the longest scan, the records uploaded
# and the upload queue's length; at the end the records lost on the way,
# and p50, p99 and p99.9 of the checks with, as SLOW_BINS=yes, the checks
# over 1 ms in each 100 ms of the run (the let-go bursts show there).
#
# DAEMON_CPUS (default 5-6) runs the daemon, CLIENT_CPUS (default 7) the
# load client and the nginx sink.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/dorrik}")
SECS=${2:-90}
RATE=${3:-5000}
SAMPLE=${SAMPLE:-3}
CLIENT=$(dirname "$BIN")/bench/inline_load
[ -x "$CLIENT" ] || CLIENT=build/bench/inline_load
[ -x "$CLIENT" ] || { echo "no load client at $CLIENT (cmake --build build --target inline_load)"; exit 1; }
CLIENT_CPUS=${CLIENT_CPUS:-7}
ALL_CPUS=$(taskset -cp $$ | awk '{print $NF}')
taskset -cp "$CLIENT_CPUS" $$ > /dev/null
CLOUD_SIDE=nginx
. bench/cloud_side.sh  # $work, the nginx sink and CLOUD
taskset -cp "$ALL_CPUS" $$ > /dev/null
mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
read -r DP AUTH LOG4 GRPC AUTHZ NGX1 NGX2 OTLP PROF CEF <<< "$(free_ports 10)"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$LOG4 ACL_AWS_HTTP_SERVICE_PORT=$AUTH DP_SERVER_PORT=$DP \
  DP_PROFILER_PORT=$PROF EXT_AUTHZ_HTTP_SERVICE_PORT=$AUTHZ GRPC_LOG_SERVER_PORT=$GRPC \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$NGX1 EXT_ACL_NGINX_HTTP_SERVICE_PORT=$NGX2 OTLP_TRACE_PORT=$OTLP \
  CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=$CEF taskset -c "${DAEMON_CPUS:-5-6}" "$BIN" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "localhost:$AUTH/awslog" -d '{}' && break; sleep 0.1; done

sample() {  # label
  curl -s -X POST "localhost:$DP/dp-debugstats" > "$work/stats.json" || true
  python3 - "$work/stats.json" "$1" "$(awk '/VmRSS/ {print $2}' /proc/$DPID/status)" \
    "$(awk '{print $14 + $15}' /proc/$DPID/stat)" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except Exception:
    d = {}
t = d.get("TransactionDetails", {})
def find(o, key):
    if isinstance(o, dict):
        for k, v in o.items():
            if k == key:
                return v
            r = find(v, key)
            if r is not None:
                return r
    elif isinstance(o, list):
        for v in o:
            r = find(v, key)
            if r is not None:
                return r
    return None
queue = d.get("SaasQueuStats", {})  # zero figures are left out
created, deleted = t.get("Created", 0), t.get("Deleted", 0)
print("%-5s RSS %7d kB  CPU ticks %6s  created %8d  deleted %8d  held %7d  longest scan %8d us  uploaded %8s  queued %s"
      % (sys.argv[2], int(sys.argv[3]), sys.argv[4], created, deleted, created - deleted,
         t.get("LongestTimeToScanMicroSecs", 0), find(d, "SaasNormalizedLogsCounter") or 0,
         queue.get("MsgCount", 0)), flush=True)
PY
}

taskset -c "$CLIENT_CPUS" "$CLIENT" --h1 -c 10 --rps $((RATE / 10)) -D "$SECS" --id X-Request-Id \
  -H 'X-Method: GET' -H 'X-Req-Uri: /api/v1/items?page=2' -H 'X-Req-Host: shop.example' --log-file "$work/req.log" \
  "http://127.0.0.1:$AUTH/agapigwauth" > "$work/load.out" 2>&1 &
LPID=$!
start=$(date +%s)
while kill -0 $LPID 2>/dev/null; do
  sample "$(( $(date +%s) - start ))s"
  sleep "$SAMPLE"
done
wait $LPID || true
for i in 2 4 6 8; do sleep 2; sample "+${i}s"; done
python3 bench/loss_counters.py "$work/stats.json"
grep -E '^status codes:' "$work/load.out" || cat "$work/load.out"
python3 - "$work/req.log" "$RATE" "${SLOW_BINS:-}" <<'PY'
import collections, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
lat = sorted(int(r[2]) for r in rows)
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else -1
print("/agapigwauth at %s/s: %d checks, p50 %d us, p99 %d us, p99.9 %d us" % (sys.argv[2], len(lat), p(.5), p(.99), p(.999)))
if sys.argv[3] == "yes" and rows:
    t0 = int(rows[0][0])
    slow = collections.Counter((int(r[0]) - t0) // 100000 for r in rows if int(r[2]) > 1000)
    print("checks over 1 ms per 100 ms (second.tenth:count): " +
          " ".join("%d.%d:%d" % (k // 10, k % 10, n) for k, n in sorted(slow.items()) if n > 5))
PY
kill -TERM $DPID; wait $DPID || true
