#!/usr/bin/env bash
# Hostile-input load of the daemon on loopback, bounded in count and time
# (about three minutes). Four runs, each on a fresh daemon, each printing
# what was answered, delivered to the fake cloud, dropped as counted and as
# logged, and the daemon's peak resident memory:
#
#   burst     20,000 Kong logs posted as fast as 50 connections go, healthy
#             cloud: delivered whole, or culled with a log line saying so
#   outage    10,000 Kong logs with the cloud down, then SIGTERM: the exit
#             is bounded, status 0, and says how many records it left
#   bodies    1,200 posts of 1.44 MB to :9004: the log workers' queues
#             stay within MAX_LOG_WORKER_QUEUE_BYTES, the rest counted
#   held      400 connections to :9004 that declare 1.44 MB bodies, send
#             1 MB of each and stall: the bodies being read stay within
#             MAX_BUFFERED_REQUEST_BYTES, the rest answered 503 and counted
#   silent    3,000 connections to :9006 that send nothing: /auth still
#             answers, and they are closed at the header time-out (30 s)
#
# Each run prints the resident memory before the load and after it.
#
#   bench/hostile_load.sh [build-dir] [policy-tree]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TREE=${2:-policy}
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)"; exit 1; }
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
mkdir -p "$work/policy" && cp -r "$TREE"/. "$work/policy/"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def log(body_bytes):
    return json.dumps({"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
        "headers": {"host": "shop.example", "user-agent": "h2load", "content-type": "application/json"},
        "body": "x" * body_bytes},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "y" * 1024},
        "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000})
open(work + "/small.json", "w").write(log(1024))
open(work + "/large.json", "w").write(log(1440 * 1000))
PY

# start_daemon <cloud-port>: a fresh daemon on the 29xxx ports; sets DPID.
start_daemon() {
  TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
    SAAS_SERVER_PORT=$1 GENERIC_LOG_HTTP_SERVICE_PORT=29004 DP_SERVER_PORT=29101 DP_PROFILER_PORT=29110 \
    EXT_AUTHZ_HTTP_SERVICE_PORT=29002 GRPC_LOG_SERVER_PORT=29003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=29006 \
    EXT_ACL_NGINX_HTTP_SERVICE_PORT=29007 OTLP_TRACE_PORT=29009 ACL_AWS_HTTP_SERVICE_PORT=29008 \
    ENVOY_METRICS_SERVICE_PORT=29005 "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
  DPID=$!
  for _ in $(seq 100); do curl -s -o /dev/null -X POST localhost:29101/dp-status && break; sleep 0.1; done
}
count() { cat "$work/cloud.count" 2>/dev/null || echo 0; }
stat_sum() { curl -s -X POST localhost:29101/dp-debugstats | python3 -c "
import json, sys
def find(o, k, acc):
    if isinstance(o, dict):
        for kk, v in o.items():
            if kk == k and isinstance(v, (int, float)): acc.append(v)
            find(v, k, acc)
    elif isinstance(o, list):
        for v in o: find(v, k, acc)
    return acc
s = json.load(sys.stdin)
print(' '.join('%s=%d' % (k, sum(find(s, k, []))) for k in sys.argv[1:]))" "$@"; }
peak() { awk '/VmHWM/ {print $2 " " $3}' /proc/$DPID/status; }
rss() { awk '/VmRSS/ {print $2 " " $3}' /proc/$DPID/status; }
answered() { awk '/^status codes:/ {print $3}' "$1"; }
# Waits until the cloud count stops growing for 3 s, at most $1 s.
settle() {
  local last=-1 same=0
  for _ in $(seq $(( $1 * 2 ))); do
    local n; n=$(count)
    if [ "$n" = "$last" ]; then same=$((same + 1)); [ $same -ge 6 ] && return; else same=0; fi
    last=$n; sleep 0.5
  done
}
stop_daemon() { kill -TERM $DPID; wait $DPID || true; }

echo "== burst: 20,000 logs, healthy cloud"
start_daemon "$CLOUD"
echo "resident memory before: $(rss)"
before=$(count)
h2load --h1 -n 20000 -c 50 -d "$work/small.json" -H 'Content-Type: application/json' \
  http://127.0.0.1:29004/mergedlog > "$work/h2.out"
settle 60
echo "answered 2xx: $(answered "$work/h2.out") of 20000; delivered: $(( $(count) - before ))"
echo "counted: $(stat_sum CulledQueueMsgCount QueueFullCount SendLogsFailed MsgLostEnvMissing)"
echo "logged culls: $(grep -o 'culled the oldest [0-9]*' "$work/dorrik.log" | awk '{s += $4} END {print s + 0}')"
echo "resident memory after: $(rss); peak: $(peak)"
stop_daemon

echo "== outage: 10,000 logs, cloud down, then SIGTERM"
dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_daemon "$dead"
echo "resident memory before: $(rss)"
h2load --h1 -n 10000 -c 50 -d "$work/small.json" -H 'Content-Type: application/json' \
  http://127.0.0.1:29004/mergedlog > "$work/h2.out"
sleep 2
echo "answered 2xx: $(answered "$work/h2.out") of 10000"
echo "counted: $(stat_sum CulledQueueMsgCount QueueFullCount SendLogsFailed)"
echo "resident memory after: $(rss); peak: $(peak)"
t0=$(date +%s.%N)
kill -TERM $DPID; status=0; wait $DPID || status=$?
echo "exit status $status after $(python3 -c "print(round($(date +%s.%N) - $t0, 1))") s"
grep -o 'MAIN: exiting with.*' "$work/dorrik.log" || echo "no exit report line"

echo "== bodies: 1,200 posts of 1.44 MB"
start_daemon "$CLOUD"
echo "resident memory before: $(rss)"
before=$(count)
h2load --h1 -n 1200 -c 50 -d "$work/large.json" -H 'Content-Type: application/json' \
  http://127.0.0.1:29004/mergedlog > "$work/h2.out"
settle 60
echo "answered 2xx: $(answered "$work/h2.out") of 1200; delivered: $(( $(count) - before ))"
echo "counted: $(stat_sum QueueFullCount CulledQueueMsgCount SendLogsFailed)"
echo "resident memory after: $(rss); peak: $(peak) (log queue budget 256 MiB)"
stop_daemon

echo "== held: 400 connections to :9004, 1.44 MB declared, 1 MB sent, then stalled"
start_daemon "$CLOUD"
echo "resident memory before: $(rss)"
python3 - "$DPID" <<'PY'
import resource, socket, sys, time
pid = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"): return line.split(None, 1)[1].strip()
head = (b"POST /mergedlog HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: 1440000\r\n\r\n")
part = b"x" * 1000000
socks = []
for _ in range(400):
    s = socket.create_connection(("127.0.0.1", 29004))
    s.setblocking(False)
    s.send(head)
    socks.append([s, 0, b""])
deadline = time.time() + 20
while time.time() < deadline and any(sent < len(part) and b"HTTP/1.1" not in got for _, sent, got in socks):
    for e in socks:
        s, sent, got = e
        if sent < len(part) and b"HTTP/1.1" not in got:
            try: e[1] += s.send(part[sent:sent + 65536])
            except (BlockingIOError, BrokenPipeError, ConnectionResetError): pass
        try: e[2] += s.recv(4096)
        except (BlockingIOError, ConnectionResetError): pass
    time.sleep(0.01)
time.sleep(1.5)  # the refusals of the bodies that waited for room
for e in socks:
    try: e[2] += e[0].recv(4096)
    except (BlockingIOError, ConnectionResetError): pass
refused = sum(1 for e in socks if e[2].startswith(b"HTTP/1.1 503"))
held = sum(1 for e in socks if not e[2])
print("held unfinished: %d, answered 503: %d, other: %d; resident memory while held: %s"
      % (held, refused, len(socks) - held - refused, rss()))
for e in socks: e[0].close()
PY
sleep 1
echo "logged refusals: $(grep -o 'refused [0-9]* requests' "$work/dorrik.log" | awk '{s += $2} END {print s + 0}')"
echo "resident memory after: $(rss); peak: $(peak) (request body budget 256 MiB)"
stop_daemon

echo "== silent: 3,000 connections to :9006 that send nothing"
start_daemon "$CLOUD"
echo "resident memory before: $(rss)"
python3 - <<'PY'
import resource, socket, subprocess, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
socks = []
for _ in range(3000):
    s = socket.create_connection(("127.0.0.1", 29006))
    s.setblocking(False)
    socks.append(s)
t = time.time()
code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                       "http://127.0.0.1:29006/auth", "-H", "X-Req-Url: http://h/p", "-H", "X-Method: GET"],
                      capture_output=True, text=True).stdout
print("with 3000 silent sockets open, /auth answered %s in %.2f s" % (code, time.time() - t))
start, closed, deadline = time.time(), set(), time.time() + 45
while len(closed) < len(socks) and time.time() < deadline:
    for i, s in enumerate(socks):
        if i in closed: continue
        try:
            if s.recv(1) == b"": closed.add(i)
        except BlockingIOError: pass
        except OSError: closed.add(i)
    time.sleep(0.5)
print("closed by the daemon: %d of %d, the last after %.1f s" % (len(closed), len(socks), time.time() - start))
PY
echo "resident memory after: $(rss); peak: $(peak)"
stop_daemon
touch "$work/stop"
