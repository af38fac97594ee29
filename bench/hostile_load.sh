#!/usr/bin/env bash
# Hostile-input load of the daemon on loopback, bounded in count and time
# (about eight minutes). Each run starts a fresh daemon and prints what was
# answered, delivered to the fake cloud, dropped as counted (the daemon's
# counters) and as logged (summed lines counted for what they stand for),
# the daemon's resident memory before, at its peak and after the load, and
# whether every other port answered within 100 ms while it lasted:
#
#   burst     20,000 Kong logs posted as fast as 50 connections go, healthy
#             cloud: delivered whole, or culled with a log line saying so
#   outage    10,000 Kong logs with the cloud down, then SIGTERM: the exit
#             is bounded, status 0, and says how many records it left
#   bodies    1,200 posts of 1.44 MB to :9004: the log workers' queues
#             stay within MAX_LOG_WORKER_QUEUE_BYTES, the rest counted
#   held      400 connections to :9004 from one address that declare 1.44 MB
#             bodies, send 1 MB of each and stall: the bodies being read stay
#             within MAX_BUFFERED_REQUEST_BYTES, the rest answered 503
#   silent    10,100 connections to :9006 from one address that send nothing:
#             /auth still answers, and they are closed
#   otlp      12 gRPC exports of 30 MiB (six at once) and 16 OTLP JSON posts
#             of 16 MiB (all at once) to :9009
#   idle      3,000 gRPC calls opened and left idle on each of :9003 and :9009
#   udp       200,000 CEF datagrams as fast as one sender goes, then 20,000
#             of 64 KB: every datagram delivered or counted, none lost unseen
#   bad       100,000 bad sniffer frames, 5,000 Kong posts that do not parse,
#             5,000 requests that are not HTTP, 2,000 hits of the profiler's
#             "/": each counted, the lines summed
#
#   bench/hostile_load.sh [build-dir] [policy-tree] [runs]
#
# runs: a comma list of the names above (default all). DORRIK=binary runs
# another daemon binary than the build's. The script reads whatever the
# daemon counts: a counter that a build lacks shows as 0.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TREE=${2:-policy}
RUNS=${3:-burst,outage,bodies,held,silent,otlp,idle,udp,bad}
DORRIK=${DORRIK:-$BUILD/dorrik}
HL="python3 bench/hostile_load.py"
want() { case ",$RUNS," in *,$1,*) return 0 ;; esac; return 1; }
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

ALL_PORTS="29002 29003 29004 29005 29006 29007 29008 29009 29101 29110"
# start_daemon <cloud-port>: a fresh daemon on the 29xxx ports, every TCP
# listener accepting; sets DPID.
start_daemon() {
  TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
    SAAS_SERVER_PORT=$1 GENERIC_LOG_HTTP_SERVICE_PORT=29004 DP_SERVER_PORT=29101 DP_PROFILER_PORT=29110 \
    EXT_AUTHZ_HTTP_SERVICE_PORT=29002 GRPC_LOG_SERVER_PORT=29003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=29006 \
    EXT_ACL_NGINX_HTTP_SERVICE_PORT=29007 OTLP_TRACE_PORT=29009 ACL_AWS_HTTP_SERVICE_PORT=29008 \
    ENVOY_METRICS_SERVICE_PORT=29005 CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=29514 \
    SNIFFER_SOCKET_PATH="$work/sniffer.socket" "$DORRIK" > "$work/dorrik.log" 2>&1 &
  DPID=$!
  for _ in $(seq 100); do curl -s -o /dev/null -X POST localhost:29101/dp-status && break; sleep 0.1; done
  # The command port answers before every listener is up: a flood sent then
  # would meet a closed port and read as a daemon that answered nothing.
  local p
  for p in $ALL_PORTS; do
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
  done
  if ! kill -0 "$DPID" 2>/dev/null; then
    echo "the daemon did not start; its log:" >&2
    tail -20 "$work/dorrik.log" >&2
    exit 1
  fi
  }
# probes_start <flooded port...>: probes every other port until probes_stop.
probes_start() {
  local ports="" p
  for p in $ALL_PORTS; do case " $* " in *" $p "*) ;; *) ports="$ports $p" ;; esac; done
  rm -f "$work/probe.stop"
  $HL probe "$work/probe.stop" $ports > "$work/probe.out" &
  PROBE=$!
}
probes_stop() { touch "$work/probe.stop"; wait $PROBE || true; cat "$work/probe.out"; }
after_load() { echo "resident memory after: $(rss); peak: $(peak)${1:+ ($1)}"; }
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

# stats_during <seconds> <keys...>: the counters once the daemon is done,
# after the cloud count settled.
logged() { $HL logged "$work/dorrik.log" "$@"; }

if want burst; then
  echo "== burst: 20,000 logs, healthy cloud"
  start_daemon "$CLOUD"
  probes_start 29004
  before=$(count)
  h2load --h1 -n 20000 -c 50 -d "$work/small.json" -H 'Content-Type: application/json' \
    http://127.0.0.1:29004/mergedlog > "$work/h2.out"
  settle 60
  probes_stop
  echo "answered 2xx: $(answered "$work/h2.out") of 20000; delivered: $(( $(count) - before ))"
  echo "counted: $(stat_sum CulledQueueMsgCount ByteCulledQueueMsgCount QueueFullCount SendLogsFailed MsgLostEnvMissing)"
  echo "logged culls: $(grep -o 'culled the oldest [0-9]*' "$work/dorrik.log" | awk '{s += $4} END {print s + 0}')"
  after_load
  stop_daemon
fi

if want outage; then
  echo "== outage: 10,000 logs, cloud down, then SIGTERM"
  dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start_daemon "$dead"
  probes_start 29004
  h2load --h1 -n 10000 -c 50 -d "$work/small.json" -H 'Content-Type: application/json' \
    http://127.0.0.1:29004/mergedlog > "$work/h2.out"
  sleep 2
  probes_stop
  echo "answered 2xx: $(answered "$work/h2.out") of 10000; delivered: 0 (no cloud)"
  echo "counted: $(stat_sum CulledQueueMsgCount QueueFullCount SendMsgFailed SendLogsFailed)"
  after_load
  t0=$(date +%s.%N)
  kill -TERM $DPID; status=0; wait $DPID || status=$?
  echo "exit status $status after $(python3 -c "print(round($(date +%s.%N) - $t0, 1))") s"
  grep -o 'MAIN: exiting with.*' "$work/dorrik.log" || echo "no exit report line"
  echo "logged dropped batches: $(grep -c 'dropped\|gave up\|given up' "$work/dorrik.log" || true) lines"
fi

if want bodies; then
  echo "== bodies: 1,200 posts of 1.44 MB"
  start_daemon "$CLOUD"
  probes_start 29004
  before=$(count)
  h2load --h1 -n 1200 -c 50 -d "$work/large.json" -H 'Content-Type: application/json' \
    http://127.0.0.1:29004/mergedlog > "$work/h2.out"
  settle 60
  probes_stop
  echo "answered 2xx: $(answered "$work/h2.out") of 1200; delivered: $(( $(count) - before ))"
  echo "counted: $(stat_sum QueueFullCount CulledQueueMsgCount ByteCulledQueueMsgCount SendLogsFailed ListenerUnavailable BodyBudgetRefused)"
  after_load "log queue budget 256 MiB, upload queue bound 128 MiB"
  stop_daemon
fi

if want held; then
  echo "== held: 400 connections to :9004 from one address, 1.44 MB declared, 1 MB sent, then stalled"
  start_daemon "$CLOUD"
  probes_start 29004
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
    try:
        s = socket.create_connection(("127.0.0.1", 29004))
    except OSError:
        continue
    s.setblocking(False)
    try: s.send(head)
    except OSError: pass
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
  probes_stop
  sleep 1
  echo "counted: $(stat_sum ListenerUnavailable BodyBudgetRefused BodyConnectionCeilingRefused BodyPeerCeilingRefused)"
  echo "logged refusals: $(grep -o 'refused [0-9]* requests' "$work/dorrik.log" | awk '{s += $2} END {print s + 0}')"
  after_load "request body budget 256 MiB"
  stop_daemon
fi

if want silent; then
  echo "== silent: 10,100 connections to :9006 from one address that send nothing"
  start_daemon "$CLOUD"
  probes_start 29006
  $HL silent "$DPID" 10100 45 29006
  probes_stop
  echo "counted: $(stat_sum ConnectionCapReached PeerConnectionsRefused)"
  logged "HTTP: " "init_nginx_downstream: "
  after_load
  stop_daemon
fi

if want otlp; then
  echo "== otlp: 12 gRPC exports of 30 MiB, six at once; 16 OTLP JSON posts of 16 MiB, all at once"
  spans=$($HL otlp-proto "$work/otlp.bin" 30)
  jspans=$($HL otlp-json "$work/otlp.json" 16)
  start_daemon "$CLOUD"
  probes_start 29009
  before=$(count)
  h2load -n 12 -c 6 -d "$work/otlp.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    http://127.0.0.1:29009/opentelemetry.proto.collector.trace.v1.TraceService/Export > "$work/h2.out" || true
  echo "gRPC: answered 2xx: $(answered "$work/h2.out") of 12 (of $spans spans each); peak so far: $(peak)"
  h2load --h1 -n 16 -c 16 -d "$work/otlp.json" -H 'Content-Type: application/json' \
    http://127.0.0.1:29009/v1/traces > "$work/h2j.out" || true
  sleep 2
  probes_stop
  echo "JSON: answered 2xx: $(answered "$work/h2j.out") of 16 (of $jspans spans each); $(grep '^status codes:' "$work/h2j.out")"
  echo "records at the cloud: $(( $(count) - before )) (the spans carry no HTTP call: none is a record)"
  echo "counted: $(stat_sum OtlpTraceEventCount OtlpTraceEmptyUrl OtlpTraceMessageNormalizeFailed GrpcCallsRefused BodyBudgetRefused BodyConnectionCeilingRefused BodyPeerCeilingRefused ListenerBodyTooLarge)"
  logged "handleOTLPHTTPJSON: " "HTTP: " "otlp_trace_handler: " "GRPC" "gRPC"
  after_load "request body budget 256 MiB"
  stop_daemon
fi

if want idle; then
  echo "== idle: 3,000 gRPC calls opened and left idle on each of :9003 and :9009"
  start_daemon "$CLOUD"
  probes_start 29003 29009
  $HL grpc-idle "$DPID" 3000 60 "29003:/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs" \
    "29009:/opentelemetry.proto.collector.trace.v1.TraceService/Export"
  probes_stop
  echo "counted: $(stat_sum GrpcCallsRefused)"
  after_load
  stop_daemon
fi

if want udp; then
  echo "== udp: 200,000 CEF datagrams as fast as one sender goes, then 20,000 of 64 KB"
  for spec in "200000 600" "20000 65000"; do
    set -- $spec
    start_daemon "$CLOUD"
    grep -o 'CEF: UDP receive buffer.*' "$work/dorrik.log" || echo "(no receive buffer line)"
    probes_start
    before=$(count)
    $HL udp 29514 "$1" "$2"
    settle 60
    probes_stop
    s=$(stat_sum CEFLogMessages CEFLogDropped SyslogKernelDrops CEFLogParseFailed)
    echo "counted: $s $(stat_sum CulledQueueMsgCount ByteCulledQueueMsgCount QueueFullCount SendLogsFailed)"
    echo "$s" | python3 -c "
import sys
v = dict(kv.split('=') for kv in sys.stdin.read().split())
sent = $1 + 1
seen = sum(int(v.get(k, 0)) for k in ('CEFLogMessages', 'CEFLogDropped', 'SyslogKernelDrops'))
print('sent %d; handled or counted as dropped: %d; lost unseen: %d' % (sent, seen, sent - seen))"
    echo "delivered: $(( $(count) - before ))"
    logged "CEF: Worker queue full" "CEF: the socket's receive buffer was full" "QUEUE: "
    after_load "syslog queue bound 64 MiB, upload queue bound 128 MiB"
    stop_daemon
  done
fi

if want bad; then
  echo "== bad: 100,000 bad sniffer frames, 5,000 Kong posts that do not parse, 5,000 requests that are not HTTP, 2,000 profiler hits"
  start_daemon "$CLOUD"
  probes_start 29004 29110
  for _ in $(seq 50); do [ -S "$work/sniffer.socket" ] && break; sleep 0.1; done
  python3 bench/sniffer_frames.py send "$work/sniffer.socket" 100000 "$work/junk.count" junk
  echo "sniffer frames sent (all, too small, too large, cut, bad text): $(cat "$work/junk.count")"
  echo '{"request": {"uri": "/x", "method": "GET"' > "$work/bad.json"
  h2load --h1 -n 5000 -c 20 -d "$work/bad.json" -H 'Content-Type: application/json' \
    http://127.0.0.1:29004/mergedlog > "$work/h2.out"
  echo "bad Kong posts answered 2xx: $(answered "$work/h2.out") of 5000"
  $HL bad-http 29004 5000
  h2load --h1 -n 2000 -c 10 http://127.0.0.1:29110/ > "$work/h2p.out"
  echo "profiler hits answered 2xx: $(answered "$work/h2p.out") of 2000"
  sleep 3  # a tick: the summed lines say what they held
  probes_stop
  echo "counted: $(stat_sum TapBadFrame TapInitialUnmarshalFail KongInitialUnmarshalError KongLogMessagesErrorUM ListenerBadRequest)"
  logged "Message too small" "Invalid message size" "Incomplete message" "Failed to unmarshal protobuf message" \
    "Initial unmarshal failed" "Error decoding kong log JSON" "HTTP: answered 400" "Triggering profiler"
  after_load
  stop_daemon
fi
touch "$work/stop"
