#!/usr/bin/env bash
# Load benchmark of the AWS execution-log route and the Software AG gateway
# routes, beside the Kong log path of :9004 as the reference, all in one
# run of one daemon with a fake cloud on loopback:
#
#   1. wrk on :9004 "/mergedlog" (1 KiB request and response bodies);
#   2. wrk on :9008 "/awslog", batches of 10 execution-log events;
#   3. wrk on :9008 "/agapigwlog?type=mergedlog", 1 KiB payloads as base64
#      of gzip;
#   each for LOG_SECONDS, printing answered requests/s, uploaded records/s
#   and records per daemon CPU-second (and the ratio against step 1);
#   4. build/bench/inline_load (HTTP/1.1, paced as h2load paces) on :9008
#      "/agapigwauth" at AUTH_RATE checks/s
#      for AUTH_SECONDS, each check with a request id of its own as gateways
#      send them (REQUEST_IDS=same: one id for all, which makes each check
#      release the one before it): p50, p99 and p99.9 latency, once before steps 1
#      to 3 (the daemon alone) and once after them, each just after the
#      same load on a one-worker nginx answering a fixed "OK" (the floor
#      the client, the loopback and the machine's load give by themselves),
#      and the daemon's own p99 of the check's processing (dp-latency) beside
#      it: what lies between the two is queueing and thread hand-overs
#      (their count: the daemon's context switches per check);
#   5. JUNK junk posts (non-JSON and unreadable entries) to "/awslog" and
#      "/agapigwlog": every one answered as the routes say, the counters
#      they move against what each kind should move, and the daemon's
#      resident memory before, during (sampled) and after.
#   Steps 1 to 3 also print the records lost on the way (culled at the
#   upload queue or refused by a full log worker queue).
#
#   bench/aws_agw_load.sh [build-dir] [log-seconds] [auth-seconds] [junk-posts] [cloud]
#
# cloud: "fake" (default; our counting fake cloud, in Python: about 40 us of
# CPU per record, which the nginx floor does not carry) or "nginx" (nginx on
# loopback answering 200 "{}", next to nothing); with nginx, uploaded
# records are counted by the daemon's own SaasNormalizedLogs counter.
#
# The machine's cores may be shared out, so that the load client and the
# cloud side do not take the daemon's: DAEMON_CPUS runs the daemon and the
# nginx floor on those cores (taskset lists, e.g. 5-6), CLIENT_CPUS the load
# clients (h2load, wrk, the junk posts) and CLOUD_CPUS the cloud side. The
# floor then has the same client on the same cores as the daemon.
#
# Short by default (3 s, 3 s, 10,000 posts); the full run is
#   bench/aws_agw_load.sh build 20 30 100000
# RATE=n paces steps 1 to 3 instead: h2load (HTTP/1.1, one request in
# flight per connection) posts n a second in all, so that runs below what
# the fake cloud takes compare CPU per record with nothing culled; with
# KONG_LOAD the reference is paced the same way.
# KONG_LOAD=1 runs bench/kong_load.sh with the same seconds and connections
# first (its own daemon and fake cloud) in place of step 1, and gives the
# ratios against its records per CPU-second (20 s phases then fit in about
# three minutes).
# log-seconds 0 skips steps 1 to 3 (the checks alone); auth-seconds 0
# step 4; junk-posts 0 step 5.
# PERF_OUT=file records a perf profile (call graphs) of the daemon over
# each run of steps 1 to 4, in file.<label>. PERF_SCHED=file records the whole
# machine's scheduler events for the first PERF_SCHED_SECONDS (5) of each
# run of step 4 on the daemon, in file.<label>, for `perf sched latency`
# and `perf sched timehist`.
#
# COSTS=yes prints, for each run of step 4 on the daemon, the CPU time and
# context switches per check of each thread kind (bench/thread_cpu.py).
#
# A daemon built with -DDORRIK_STAGE_TIMES=ON (a build folder of its own,
# e.g. build-st) prints the histograms of each check's stages at its exit:
# they are shown at the end, and with STAGE_OUT=file the checks slower than
# 1 ms, one a line, go to that file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
LOG_SECONDS=${2:-3}
AUTH_SECONDS=${3:-3}
JUNK=${4:-10000}
CLOUD_SIDE=${5:-fake}
case "$CLOUD_SIDE" in fake|nginx) ;; *) echo "cloud must be fake or nginx"; exit 1 ;; esac
# The commands that run on the shared-out cores (empty: anywhere).
ON_DAEMON=${DAEMON_CPUS:+taskset -c $DAEMON_CPUS}
ON_CLIENT=${CLIENT_CPUS:+taskset -c $CLIENT_CPUS}
AUTH_RATE=${AUTH_RATE:-5000}
case "${REQUEST_IDS:-distinct}" in
  distinct) AUTH_ID_ARGS="--id X-Request-Id" ;;
  same) AUTH_ID_ARGS="-H X-Request-Id:bench" ;;
  *) echo "REQUEST_IDS must be distinct or same"; exit 1 ;;
esac
CONNS=${CONNS:-32}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)"; exit 1; }
[ -x "$BUILD/bench/inline_load" ] || { echo "no load client at $BUILD/bench/inline_load (cmake --build $BUILD --target inline_load)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed (make build installs it)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
# The reference run of bench/kong_load.sh first, on its own daemon.
KONG_REF=""
if [ -n "${KONG_LOAD:-}" ] && [ "$LOG_SECONDS" != 0 ]; then
  bench/kong_load.sh "$BUILD" "$LOG_SECONDS" "$CONNS" policy "$CLOUD_SIDE" > /tmp/aws_agw_kong_load.$$ 2>&1 || true
  sed 's/^/kong_load.sh: /' /tmp/aws_agw_kong_load.$$
  if [ -n "${RATE:-}" ]; then  # paced, it gives the CPU per record
    KONG_REF=$(awk '/^daemon CPU per record:/ {printf "%d", 1e6 / $5}' /tmp/aws_agw_kong_load.$$)
  else
    KONG_REF=$(awk -F'records per CPU-second: ' '/records per CPU-second/ {print $2}' /tmp/aws_agw_kong_load.$$)
  fi
  rm -f /tmp/aws_agw_kong_load.$$
fi
# The cloud side starts from this shell: on CLOUD_CPUS, it takes them from here.
ALL_CPUS=$(taskset -cp $$ | awk '{print $NF}')
[ -n "${CLOUD_CPUS:-}" ] && taskset -cp "$CLOUD_CPUS" $$ > /dev/null
. bench/cloud_side.sh  # $work, the cloud side and CLOUD
[ -n "${CLOUD_CPUS:-}" ] && taskset -cp "$ALL_CPUS" $$ > /dev/null

# The floor: one nginx worker answering a fixed "OK" over HTTP/1.1.
NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/floor/logs"
cat > "$work/floor/nginx.conf" <<EOF
worker_processes 1;
pid $work/floor/nginx.pid;
error_log $work/floor/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$NGINX_PORT; location / { return 200 "OK"; } }
}
EOF
$ON_DAEMON "$NGINX" -p "$work/floor" -c "$work/floor/nginx.conf" -g 'daemon off;' &

# The three log bodies as wrk scripts.
python3 - "$work" <<'PY'
import base64, gzip, json, os, random, sys
work = sys.argv[1]
rnd = random.Random(7)
def text(n):  # letters that gzip shrinks only as far as real JSON text
    return "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789 ") for _ in range(n))
def lua(name, path, body):
    with open(os.path.join(work, name), "w") as f:
        f.write('wrk.method = "POST"\nwrk.path = "%s"\nwrk.headers["Content-Type"] = "application/json"\n' % path)
        f.write("wrk.body = [==[%s]==]\n" % body)
    with open(os.path.join(work, name.replace(".lua", ".json")), "w") as f:  # h2load's body, with RATE
        f.write(body)
kong = {"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
                    "headers": {"host": "shop.example", "user-agent": "wrk", "content-type": "application/json"},
                    "body": text(1024)},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": text(1024)},
        "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}
lua("kong.lua", "/mergedlog", json.dumps(kong))
events = ["Extended Request Id: Ab1=", "Verifying Usage Plan for request: 8a",
          "HTTP Method: POST, Resource Path: /api/v1/orders",
          "Method request query string: {expand=items}",
          "Method request headers: {Accept=application/json, Host=shop.example, User-Agent=wrk}",
          "Method request body before transformations: " + text(1024),
          "Endpoint request headers: {x-amzn-apigateway-api-id=abc, Host=backend.internal}",
          "Method response headers: {Content-Type=application/json}",
          "Method response body after transformations: " + text(1024),
          "Received response. Status: 200, Integration latency: 45 ms"]
aws = {"owner": "123456789012", "logGroup": "API-Gateway-Execution-Logs_abc/prod", "logStream": "s",
       "subscriptionFilters": ["f"], "messageType": "DATA_MESSAGE",
       "logEvents": [{"id": str(i), "timestamp": 1700000000000 + i, "message": m} for i, m in enumerate(events)]}
lua("aws.lua", "/awslog", json.dumps(aws))
enc = lambda s: base64.b64encode(gzip.compress(s.encode())).decode()
agw = {"operationName": "/api/v1/orders", "nativeHttpMethod": "POST", "responseCode": "200",
       "applicationIp": "203.0.113.7", "correlationID": "bench", "nativeURL": "http://backend:8080/api/v1/orders?expand=items",
       "requestHeaders": {"Host": "shop.example", "Content-Type": "application/json"},
       "responseHeaders": {"Content-Type": "application/json"},
       "reqPayload": enc(text(1024)), "resPayload": enc(text(1024)), "creationDate": 1700000000000, "totalTime": 3}
lua("agw.lua", "/agapigwlog?type=mergedlog", json.dumps(agw))
PY

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 ACL_AWS_HTTP_SERVICE_PORT=19008 DP_SERVER_PORT=19101 \
  DP_PROFILER_PORT=19110 EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 OTLP_TRACE_PORT=19009 \
  CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=19514 $ON_DAEMON "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null localhost:19008/awslog -d '{}' && break; sleep 0.1; done
HZ=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' /proc/$DPID/stat; }
# Context switches of all the daemon's threads together.
switches() { cat /proc/$DPID/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
# The records the cloud side has had: the fake cloud's count, or nginx's
# accepted uploads as the daemon counts them.
if [ "$CLOUD_SIDE" = fake ]; then
  count() { cat "$work/cloud.count" 2>/dev/null || echo 0; }
else
  count() { uploaded 19101; }
fi
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
# Waits until the cloud count stops moving for a second.
settle() {
  local last=-1 now
  for _ in $(seq 60); do now=$(count); [ "$now" = "$last" ] && return; last=$now; sleep 1; done
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# In-line checks at a fixed rate: 10 connections, one request in flight on
# each, first on the nginx floor, then on the daemon. The floor goes first
# because the daemon goes on working for seconds after its checks (the
# held request halves time out and are uploaded), on the same cores: a floor
# taken then would carry that work. Prints one line for each.
auth_run() {  # label
  local t0 t1 base sw0 sw1
  curl -s -o /dev/null -X POST localhost:19101/dp-latency-enable -d '{"enable": "true"}' || true
  for target in "http://127.0.0.1:$NGINX_PORT/" "http://127.0.0.1:19008/agapigwauth"; do
    rm -f "$work/req.log"
    if [ "$target" != "http://127.0.0.1:$NGINX_PORT/" ]; then
      t0=$(ticks); sw0=$(switches)
      [ "${COSTS:-}" = yes ] && python3 bench/thread_cpu.py snap $DPID "$work/threads.0"
    fi
    if [ -n "${PERF_OUT:-}" ] && [ "$target" != "http://127.0.0.1:$NGINX_PORT/" ]; then
      perf record -q -g -p $DPID -o "$PERF_OUT.$(echo "$1" | tr -dc a-z)" -- sleep "$AUTH_SECONDS" > /dev/null 2>&1 &
    fi
    if [ -n "${PERF_SCHED:-}" ] && [ "$target" != "http://127.0.0.1:$NGINX_PORT/" ]; then
      (sleep 2; perf sched record -a -o "$PERF_SCHED.$(echo "$1" | tr -dc a-z)" -- sleep "${PERF_SCHED_SECONDS:-5}") \
        > /dev/null 2>&1 &
    fi
    $ON_CLIENT "$BUILD/bench/inline_load" --h1 -c 10 --rps $((AUTH_RATE / 10)) -D "$AUTH_SECONDS" $AUTH_ID_ARGS \
      -H 'X-Method: GET' -H 'X-Req-Uri: /api/v1/items?page=2' -H 'X-Req-Host: shop.example' --log-file "$work/req.log" \
      "$target" > "$work/h2load.out" || true
    if [ "$target" != "http://127.0.0.1:$NGINX_PORT/" ]; then
      t1=$(ticks); sw1=$(switches)
      [ "${COSTS:-}" = yes ] && python3 bench/thread_cpu.py snap $DPID "$work/threads.1"
      curl -s -X POST localhost:19101/dp-latency > "$work/latency.json" || true
      base="$1 /agapigwauth"
    else
      base="$1 nginx floor"
    fi
    python3 - "$work/req.log" "$AUTH_RATE" "$base" "$(grep -E '^status codes:' "$work/h2load.out")" <<'PY'
import sys
lat = sorted(int(l.split()[2]) for l in open(sys.argv[1]) if l.strip())
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else -1
print("%-36s at %s/s: %d checks, p50 %d us, p99 %d us, p99.9 %d us (%s)" % (sys.argv[3], sys.argv[2], len(lat), p(.5), p(.99), p(.999), sys.argv[4]))
PY
  done
  python3 - "$work/latency.json" "$(( (t1 - t0) * 100 / HZ / AUTH_SECONDS ))" "$((sw1 - sw0))" \
    "$((AUTH_RATE * AUTH_SECONDS))" <<'PY'
import json, sys
try:
    d = {r["Name"]: {p["Percentile"]: p.get("Value", 0) for p in (r.get("Percentile") or [])} for r in json.load(open(sys.argv[1]))}
    a = d.get("Authz", {})
    print("  the daemon's own processing, last 2048 checks: p90 %s us, p99 %s us; daemon CPU %s%% of a core; "
          "%.2f context switches per check"
          % (a.get("p90", "?"), a.get("p99", "?"), sys.argv[2], int(sys.argv[3]) / max(int(sys.argv[4]), 1)))
except Exception as e:
    print("  dp-latency unreadable:", e)
PY
  if [ "${COSTS:-}" = yes ]; then
    python3 bench/thread_cpu.py diff "$work/threads.0" "$work/threads.1" "$((AUTH_RATE * AUTH_SECONDS))" | sed 's/^/  /'
  fi
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
settle
[ "$AUTH_SECONDS" != 0 ] && auth_run "alone:"

# Records lost so far: culled at the upload queue or refused by a full log
# worker queue (the fake cloud falling behind an unpaced load).
lost() {
  curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
  python3 bench/loss_counters.py "$work/stats.json" | awk '/CulledQueueMsgCount|QueueFullCount/ {n += $2} END {print n + 0}'
}
declare -A PER_CPU
run_log() {  # name port lua
  local before cpu0 cpu1 after total answered cpusec lost0 sw0 sw1
  settle
  before=$(count); cpu0=$(ticks); lost0=$(lost)
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q -g -p $DPID -o "$PERF_OUT.$(echo "$1" | tr -dc a-z)" -- sleep "$LOG_SECONDS" > /dev/null 2>&1 &
  fi
  sw0=$(switches)
  if [ -n "${RATE:-}" ]; then
    local path
    path=$(awk -F'"' '/wrk.path/ {print $2}' "$work/$3")
    $ON_CLIENT h2load --h1 -c "$CONNS" -m 1 --rps "$(python3 -c "print($RATE / $CONNS)")" -D "$LOG_SECONDS" \
      -d "$work/${3%.lua}.json" -H 'Content-Type: application/json' "http://127.0.0.1:$2$path" > "$work/h2load.out"
    total=$(awk '/^requests:/ {print $2}' "$work/h2load.out")
    answered=$(python3 -c "print(round($(awk '/^status codes:/ {print $3}' "$work/h2load.out") / $LOG_SECONDS))")
  else
    $ON_CLIENT wrk -t4 -c"$CONNS" -d"${LOG_SECONDS}s" -s "$work/$3" "http://127.0.0.1:$2" > "$work/wrk.out"
    answered=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
    total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  fi
  settle
  after=$(count); cpu1=$(ticks); sw1=$(switches)
  cpusec=$(python3 -c "print(($cpu1-$cpu0)/$HZ)")
  PER_CPU[$1]=$(python3 -c "print(round(($after-$before)/max($cpusec,1e-9)))")
  printf '%-28s answered %8s/s (%s in %ss), uploaded %s, lost %s, daemon CPU %ss, records per CPU-second %s, RSS %s kB (peak %s kB), %s context switches per record\n' \
    "$1" "$answered" "$total" "$LOG_SECONDS" "$((after - before))" "$(( $(lost) - lost0 ))" "$cpusec" "${PER_CPU[$1]}" \
    "$(rss)" "$(awk '/VmHWM/ {print $2}' /proc/$DPID/status)" \
    "$(python3 -c "print(round(($sw1 - $sw0) / max($after - $before, 1), 2))")"
}
if [ "$LOG_SECONDS" != 0 ]; then
  [ -z "${KONG_LOAD:-}" ] && run_log ":9004 /mergedlog" 19004 kong.lua
  run_log ":9008 /awslog" 19008 aws.lua
  run_log ":9008 /agapigwlog merged" 19008 agw.lua
  python3 -c "
k=${PER_CPU[":9004 /mergedlog"]:-0}; a=${PER_CPU[":9008 /awslog"]}; g=${PER_CPU[":9008 /agapigwlog merged"]}
if k: print('per CPU-second against :9004: /awslog %.2fx, /agapigwlog %.2fx' % (a/k, g/k))
r='${KONG_REF}'
if r: print('per CPU-second against kong_load.sh (%s): /awslog %.2fx, /agapigwlog %.2fx' % (r, a/max(int(r),1), g/max(int(r),1)))"
  settle
  [ "$AUTH_SECONDS" != 0 ] && auth_run "after the log phases:"
fi

# Junk: answered as the routes say, counted, memory flat.
stage_times() {
  grep '^stage-times' "$work/dorrik.log" | grep -v '^stage-times slow [0-9]' || true
  [ -n "${STAGE_OUT:-}" ] && { grep '^stage-times slow [0-9]' "$work/dorrik.log" > "$STAGE_OUT" || true; }
  return 0
}
[ "$JUNK" = 0 ] && { kill -TERM $DPID; wait $DPID || true; stage_times; touch "$work/stop"; exit 0; }
settle
# The counters the junk moves, read until they stop moving (the log
# workers read the entries after the early answers).
junk_counters() {
  local last="" now
  for _ in $(seq 50); do
    curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
    now=$(python3 - "$work/stats.json" <<'PY'
import json, sys
t = json.load(open(sys.argv[1])).get("TrafficStats", {})
print(" ".join(str(t.get(k, 0)) for k in ("CloudwatchLogMessages", "CloudwatchJSONFail", "AGAPIGWLogCounter",
      "AGAPIGWLogMessagesErrorUM", "UndefinedLogType", "UnknownErrors")))
PY
)
    [ "$now" = "$last" ] && break
    last=$now; sleep 0.2
  done
  echo "$now"
}
counters0=$(junk_counters)
rss0=$(rss)
# Resident memory every half second over the junk run.
( while [ ! -e "$work/junk.done" ]; do rss >> "$work/junk.rss"; sleep 0.5; done ) &
$ON_CLIENT python3 - "$JUNK" <<'PY'
import http.client, multiprocessing, sys, time
n = int(sys.argv[1])
posts = [("/awslog", b"not json at all"), ("/agapigwlog?type=mergedlog", b"{\"operationName\": 5}"),
         ("/agapigwlog?type=mergedlog", b"\x00\xff junk"), ("/agapigwlog?type=bogus", b"{}")]
def worker(k):  # a process each: the client must not be what limits the rate
    c = http.client.HTTPConnection("127.0.0.1", 19008, timeout=10)
    bad = []
    for i in range(k, n, 8):
        path, body = posts[i % len(posts)]
        c.request("POST", path, body)
        r = c.getresponse(); got = r.read()
        want = b"" if "bogus" in path else b"OK"
        if r.status != 200 or got != want: bad.append((path, r.status, got))
    return bad
t0 = time.time()
with multiprocessing.Pool(8) as pool:
    bad = sum(pool.map(worker, range(8)), [])
print("junk posts: %d in %.1f s, answered otherwise than the routes say: %d %s"
      % (n, time.time() - t0, len(bad), bad[:3]))
PY
touch "$work/junk.done"
counters1=$(junk_counters)
rss1=$(rss)
echo "daemon resident memory: ${rss0} kB before the junk, $(sort -n "$work/junk.rss" | head -1)-$(sort -n "$work/junk.rss" | tail -1) kB during it, ${rss1} kB after; peak $(awk '/VmHWM/ {print $2}' /proc/$DPID/status) kB"
# Each kind is a quarter of the posts: the non-JSON batches, the entries of
# a wrong type and the unreadable ones (both unreadable), the unknown type.
python3 - "$JUNK" "$counters0" "$counters1" <<'PY'
import sys
n = int(sys.argv[1])
names = ("CloudwatchLogMessages", "CloudwatchJSONFail", "AGAPIGWLogCounter", "AGAPIGWLogMessagesErrorUM",
         "UndefinedLogType", "UnknownErrors")
want = {"CloudwatchLogMessages": (n + 3) // 4, "CloudwatchJSONFail": (n + 3) // 4,
        "AGAPIGWLogCounter": (n + 2) // 4 + (n + 1) // 4, "AGAPIGWLogMessagesErrorUM": (n + 2) // 4 + (n + 1) // 4,
        "UndefinedLogType": n // 4, "UnknownErrors": 0}
got = [int(b) - int(a) for a, b in zip(sys.argv[2].split(), sys.argv[3].split())]
print("counters moved by the junk (expected): " +
      " ".join("%s=%d (%d)" % (k, g, want[k]) for k, g in zip(names, got)))
print("junk counted as the routes say: %s" % ("yes" if all(g == want[k] for k, g in zip(names, got)) else "NO"))
PY
python3 bench/loss_counters.py "$work/stats.json"
kill -TERM $DPID; wait $DPID || true
stage_times
touch "$work/stop"
