#!/usr/bin/env bash
# Load benchmark of the NGINX access-log intake: wrk posts a typical access
# log post (the response's facts in "X-" headers, a 1 KiB JSON response body,
# no message id, so no record waits for a request half) to :19007 "/nginxlog"
# for DURATION seconds while a fake cloud on loopback receives the uploads.
# Prints answered requests per second, uploaded records per second, records
# per daemon CPU-second (the figure bench/kong_load.sh gives for the 9004
# path) and the daemon's resident memory.
#
# Then the bad-input run: JUNK posts (a quarter each of broken gzip, broken
# Brotli, broken Kong-format logs and nonsense "X-" headers) sent by h2load,
# which must all be answered 200 "OK" and counted, with the resident memory
# before, halfway and after.
#
#   bench/nginx_log_load.sh [build-dir] [duration-seconds] [connections] [junk-posts]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CONNS=${3:-32}
JUNK=${4:-100000}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)"; exit 1; }
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("y", 1024)
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Method"] = "POST"
wrk.headers["X-Req-Uri"] = "/api/v1/orders?expand=items"
wrk.headers["X-Args"] = "expand=items"
wrk.headers["X-Req-Host"] = "shop.example"
wrk.headers["X-Client-Addr"] = "203.0.113.7:40123"
wrk.headers["X-Status"] = "200"
wrk.headers["X-Resp-Content-Len"] = "1024"
wrk.headers["X-Req-Time"] = "1700000000000"
wrk.headers["X-Resp-Time"] = "3"
LUA

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 DP_PROFILER_PORT=19110 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null localhost:19007/dp-health && break; sleep 0.1; done
access() { curl -s -X POST localhost:19101/dp-debugstats |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["TrafficStats"].get("AccessLogMessagesCounter", 0))'; }
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }

before=$(cat "$work/cloud.count" 2>/dev/null || echo 0)
cpu0=$(awk '{print $14 + $15}' /proc/$DPID/stat)
wrk -t"$(( CONNS < 4 ? CONNS : 4 ))" -c"$CONNS" -d"${DURATION}s" -s "$work/post.lua" http://127.0.0.1:19007/nginxlog > "$work/wrk.out"
sleep 5  # let the last batches arrive
after=$(cat "$work/cloud.count")
cpu1=$(awk '{print $14 + $15}' /proc/$DPID/stat)
answered=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
cpusec=$(python3 -c "print(($cpu1-$cpu0)/$(getconf CLK_TCK))")
echo "answered requests/s: $answered ($total requests in ${DURATION}s)"
echo "uploaded records: $((after - before)) of $total ($(python3 -c "print(round(($after-$before)/$DURATION))")/s)"
echo "daemon CPU: ${cpusec}s; records per CPU-second: $(python3 -c "print(round(($after-$before)/max($cpusec,1e-9)))")"
echo "daemon resident memory after the load: $(rss) kB"

# The bad input: two rounds, each an eighth of JUNK of every kind; the
# resident memory after the first round and after the second shows whether
# it keeps growing.
head -c 1024 /dev/urandom > "$work/junk.bin"
printf '\x1f\x8b\x08\x00' | cat - "$work/junk.bin" > "$work/junk.gz"
eighth=$(( JUNK / 8 ))
junk() {  # body, query, headers...
  local body=$1 query=$2
  shift 2
  h2load --h1 -n "$eighth" -c 16 -t 2 -d "$body" "$@" "http://127.0.0.1:19007/nginxlog$query" |
    awk '/^status codes:/ {print "  " $0}'
}
echo "bad input: $((8 * eighth)) junk posts"
rss0=$(rss)
count0=$(access)
for round in 1 2; do
  junk "$work/junk.gz" "" -H "Content-Encoding: gzip" -H "X-Req-Host: shop.example" -H "X-Req-Uri: /junk/gz"
  junk "$work/junk.bin" "" -H "Content-Encoding: br" -H "X-Req-Host: shop.example" -H "X-Req-Uri: /junk/br"
  junk "$work/junk.bin" "?sensor=kong"
  junk "$work/junk.bin" "" -H "X-Req-Url: http://h/%zz" -H "X-Status: abc" -H "X-Client-Sent: -5" \
    -H "X-Req-Time: x" -H "X-Orig-Length: 99999999999999999999" -H "X-Client-Addr: ::::"
  eval "rss$round=\$(rss)"
done
count1=$(access)
echo "  counted by the daemon: $((count1 - count0))"
echo "  resident memory: ${rss0} kB before, ${rss1} kB after the first half, ${rss2} kB after the second"
curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"
python3 bench/loss_counters.py "$work/stats.json"
