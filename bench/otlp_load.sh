#!/usr/bin/env bash
# Load benchmark of the OpenTelemetry trace receiver against the Kong log
# intake, in one run on one daemon: h2load posts a typical Kong log to
# :9004, then a pre-encoded gRPC Export of 50 server spans to the receiver,
# then the same export as OTLP JSON to "/v1/traces",
# DURATION seconds each, while a fake cloud on loopback counts the uploaded
# records. Prints per phase the records uploaded, the daemon's CPU seconds,
# records per CPU-second and the ratio against the Kong phase, and the
# daemon's resident memory after each phase; last, malformed JSON exports
# for 10 s and the memory after them. Each phase offers the same number of
# records per second (h2load --rps), below what the fake cloud takes, so
# that no record is culled and every one costs its whole path.
#
#   bench/otlp_load.sh [build-dir] [duration-seconds] [records-per-second]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
RATE=${3:-4000}  # records per second offered by each phase
for tool in wrk h2load protoc; do  # wrk for the malformed posts
  command -v $tool >/dev/null || { echo "$tool is not installed (apt-get install wrk nghttp2-client protobuf-compiler)"; exit 1; }
done
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD

# The three bodies: a Kong log, the export as protobuf text (encoded and
# framed for gRPC below) and as OTLP JSON.
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
kong = {"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
                    "headers": {"host": "shop.example", "user-agent": "wrk", "content-type": "application/json"},
                    "body": "x" * 1024},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "y" * 1024},
        "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}
open(os.path.join(work, "kong.json"), "w").write(json.dumps(kong))
attrs = [("http.method", "GET"), ("http.target", "/api/items?q=1"), ("http.response.status_code", 200),
         ("net.peer.ip", "10.0.0.7"), ("net.peer.port", 8080), ("http.user_agent", "load")]
text, spans = [], []
for i in range(50):
    tid, sid = "%032x" % (0xabc000 + i), "%016x" % (0x5100 + i)
    esc = lambda h: "".join("\\x" + h[j:j + 2] for j in range(0, len(h), 2))
    a = "".join('attributes { key: "%s" value { %s } } ' % (k, ('int_value: %d' % v) if isinstance(v, int)
                                                            else 'string_value: "%s"' % v) for k, v in attrs)
    text.append('spans { trace_id: "%s" span_id: "%s" name: "GET /api/items" kind: SPAN_KIND_SERVER '
                'start_time_unix_nano: 1700000000000000000 end_time_unix_nano: 1700000000003000000 %s}'
                % (esc(tid), esc(sid), a))
    spans.append({"traceId": tid, "spanId": sid, "name": "GET /api/items", "kind": 2,
                  "startTimeUnixNano": "1700000000000000000", "endTimeUnixNano": "1700000000003000000",
                  "attributes": [{"key": k, "value": {"intValue": str(v)} if isinstance(v, int)
                                  else {"stringValue": v}} for k, v in attrs]})
res = ('resource { attributes { key: "service.name" value { string_value: "shop" } } '
       'attributes { key: "process.pid" value { int_value: 42 } } }')
open(os.path.join(work, "export.txt"), "w").write(
    "resource_spans { %s scope_spans { %s } }\n" % (res, " ".join(text)))
export = {"resourceSpans": [{"resource": {"attributes": [
    {"key": "service.name", "value": {"stringValue": "shop"}},
    {"key": "process.pid", "value": {"intValue": "42"}}]}, "scopeSpans": [{"spans": spans}]}]}
open(os.path.join(work, "export.json"), "w").write(json.dumps(export))
open(os.path.join(work, "bad.lua"), "w").write(
    'wrk.method = "POST"\nwrk.body = [[{"resourceSpans": [{"bogus": 1}]]]\n'
    'wrk.headers["Content-Type"] = "application/json"\n')
PY
protoc -I intake/proto/src --encode=opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest \
  opentelemetry/proto/collector/trace/v1/trace_service.proto < "$work/export.txt" > "$work/export.pb"
python3 - "$work" <<'PY'
import os, struct, sys
work = sys.argv[1]
pb = open(os.path.join(work, "export.pb"), "rb").read()
open(os.path.join(work, "export.grpc"), "wb").write(b"\0" + struct.pack(">I", len(pb)) + pb)
PY

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 DP_PROFILER_PORT=19110 \
  EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 \
  EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 OTLP_TRACE_PORT=19009 "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null localhost:19004/kong -d '{}' && curl -s -o /dev/null localhost:19009/ && break; sleep 0.1; done

cpu() { awk '{print $14 + $15}' /proc/$DPID/stat; }
count() { cat "$work/cloud.count" 2>/dev/null || echo 0; }
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
kong_rate=0
phase() {  # name, records per request, command...
  local name=$1 per=$2; shift 2
  local before cpu0 cpu1 after
  before=$(count); cpu0=$(cpu)
  "$@" > "$work/$name.out" 2>&1
  sleep 5  # let the last batches arrive
  after=$(count); cpu1=$(cpu)
  python3 - "$name" "$before" "$after" "$cpu0" "$cpu1" "$(getconf CLK_TCK)" "$kong_rate" "$(rss)" "$DURATION" \
    "$per" "$work/$name.out" <<'PY'
import re, sys
name, before, after, c0, c1, tck, kong, rss, dur, per, out = sys.argv[1:]
text = open(out).read()
m = re.search(r"(\d+) succeeded", text)
taken = int(m.group(1)) * int(per) if m else 0
recs = int(after) - int(before)
cpus = (float(c1) - float(c0)) / float(tck)
rate = recs / max(cpus, 1e-9)
ratio = "" if float(kong) == 0 else "  ratio vs 9004: %.2fx" % (rate / float(kong))
print("%-5s records sent %8d, uploaded %8d  daemon CPU %6.1fs  records per CPU-second %7.0f%s"
      "  RSS %s kB" % (name, taken, recs, cpus, rate, ratio, rss))
open("/dev/shm/otlp_load_rate", "w").write(str(rate))
PY
}
phase kong 1 h2load --h1 -D "$DURATION" -c4 --rps=$((RATE / 4)) -d "$work/kong.json" \
  -H "content-type: application/json" http://127.0.0.1:19004/mergedlog
kong_rate=$(cat /dev/shm/otlp_load_rate)
phase grpc 50 h2load -D "$DURATION" -c4 -m1 --rps=$((RATE / 200)) -d "$work/export.grpc" \
  -H "content-type: application/grpc" -H "te: trailers" \
  http://127.0.0.1:19009/opentelemetry.proto.collector.trace.v1.TraceService/Export
phase json 50 h2load -D "$DURATION" -c4 -m1 --rps=$((RATE / 200)) -d "$work/export.json" \
  -H "content-type: application/json" http://127.0.0.1:19009/v1/traces
rm -f /dev/shm/otlp_load_rate
grep -E 'status codes' "$work/grpc.out" || true
# What was taken in arrives once the queues drain, less what the upload
# queue culled when the cloud fell behind (counted below).
sent=$(python3 - "$work" <<'PY'
import re, sys
w = sys.argv[1]
kong = int(re.search(r"(\d+) succeeded", open(w + "/kong.out").read()).group(1))
grpc = int(re.search(r"(\d+) succeeded", open(w + "/grpc.out").read()).group(1))
js = int(re.search(r"(\d+) succeeded", open(w + "/json.out").read()).group(1))
print(kong + 50 * (grpc + js))
PY
)
last=-1
while [ "$(count)" != "$last" ]; do last=$(count); sleep 3; done
echo "records sent $sent, uploaded after the queues drained $(count)"
curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
python3 bench/loss_counters.py "$work/stats.json"

# Malformed exports: every one answered 400, memory flat.
rss0=$(rss)
wrk -t2 -c8 -d10s -s "$work/bad.lua" http://127.0.0.1:19009/v1/traces > "$work/bad.out" 2>&1 || true
bad=$(awk '/requests in/ {print $1}' "$work/bad.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/bad.out")
echo "malformed exports: $bad sent, ${non2xx:-0} answered non-2xx; RSS $rss0 kB -> $(rss) kB"
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"
