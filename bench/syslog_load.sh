#!/usr/bin/env bash
# Load benchmark of the UDP syslog intake: a sender of ours blasts
# pre-built datagrams (round robin over the chosen formats) at 127.0.0.1
# for DURATION seconds, at most COUNT datagrams, while a fake cloud on
# loopback receives the uploads. Prints datagrams sent, records uploaded
# per second and per daemon CPU-second, the drop and parse counters and
# the daemon's resident memory.
#
#   bench/syslog_load.sh [build-dir] [duration-seconds] [count] [formats]
#
# formats: comma list of cef, asm, fortiweb, leef, json, junk. "json"
# needs SYSLOG_ORIGIN, which sends every datagram but LEEF and FortiWeb to
# the JSON parser, so do not mix it with cef or asm. "junk" sends random
# bytes: every one must be counted as a parse failure or a drop, and the
# resident memory must stay flat.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
COUNT=${3:-5000000}
FORMATS=${4:-cef,asm,fortiweb,leef}
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
ORIGIN=()
case ",$FORMATS," in *,json,*) ORIGIN=(SYSLOG_ORIGIN=fortinet) ;; esac

mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
env "${ORIGIN[@]}" TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http \
  SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 \
  DP_PROFILER_PORT=19110 EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 \
  CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=19514 "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do grep -q "CEF: Starting UDP listener" "$work/dorrik.log" && break; sleep 0.1; done
sleep 1
cpu() { awk '{print $14 + $15}' /proc/$DPID/stat; }
rss() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
before=$(cat "$work/cloud.count" 2>/dev/null || echo 0)
cpu0=$(cpu); rss0=$(rss)
sent=$(python3 - "$DURATION" "$COUNT" "$FORMATS" <<'PY'
import os, random, socket, sys, time
duration, count, formats = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(",")
ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"
def cef(i):
    return ("<14>Dec 15 10:00:00 gigavue CEF:0|Gigamon|GigaVUE-HC|6.5|1001|HTTP metadata|1|src=10.10.1.%d "
            "dst=172.16.4.9 spt=53122 dpt=443 GigamonFlowID=f%d GigamonMdataSeqNum=1 GigamonMdata_http_method=POST "
            "GigamonMdata_http_uri_raw=/api/v2/orders/%d?page=2 GigamonMdata_http_host=shop.example.com "
            "GigamonMdata_http_code=201 GigamonMdata_http_version=1.1 GigamonMdata_http_user_agent=%s "
            "GigamonMdata_http_content_type=application/json GigamonMdata_http_content_len=512" % (i % 250, i, i % 50, ua))
def asm(i):
    body = '{"items":[' + "1" * 600 + "]}"
    req = ("POST /api/v2/orders/%d HTTP/1.1\\r\\nHost: shop.example.com\\r\\nUser-Agent: %s\\r\\n"
           "Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n%s" % (i % 50, ua, len(body), body))
    return ("<134>Dec 15 10:00:00 bigip ASM:CEF:0|F5|ASM|16.1.0|200021069|Request|5|dvchost=bigip1 src=10.10.2.%d "
            "spt=53122 dst=172.16.4.9 dpt=443 cn1=200 cs3=%s" % (i % 250, req))
def fortiweb(i):
    return ("<189>Dec 15 10:00:00 fweb CEF:0|Fortinet|FortiWeb|7.4.0|30001|traffic|5|cs2=w%d src=10.10.3.%d "
            "dst=172.16.4.9 dpt=443 dhost=shop.example.com requestMethod=get request=/api/v2/items/%d?page=2 "
            "requestClientApplication=%s cn1=200" % (i, i % 250, i % 50, ua))
def leef(i):
    return ("LEEF:1.0|Fortinet|FortiWeb|7.4.0|30248|messageID=l%d\tsrc=10.10.4.%d\tdst=172.16.4.9\tdstPort=443\t"
            "requestMethod=get\turl=/api/v2/carts/%d?page=2\tdomain=shop.example.com\thttpAgent=%s\t"
            "httpResponseCode=200" % (i, i % 250, i % 50, ua))
def json_(i):
    return ('<13>Dec 15 10:00:00 fgt {"src":"10.10.5.%d","dst":"172.16.4.9","dst_port":"443","http_method":"get",'
            '"http_url":"/api/v2/users/%d?page=2","http_host":"shop.example.com","http_agent":"%s",'
            '"http_retcode":"200","msg_id":"j%d"}' % (i % 250, i % 50, ua, i))
rnd = random.Random(7)
def junk(i):
    return bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 600)))
makers = {"cef": cef, "asm": asm, "fortiweb": fortiweb, "leef": leef, "json": json_, "junk": junk}
pool = []
for i in range(2000):
    d = makers[formats[i % len(formats)]](i)
    pool.append(d if isinstance(d, bytes) else d.encode())
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
addr = ("127.0.0.1", 19514)
end = time.time() + duration
n = 0
while n < count and time.time() < end:
    for d in pool[:500]:
        s.sendto(d, addr)
    pool = pool[500:] + pool[:500]
    n += 500
print(n)
PY
)
sleep 5  # let the workers and the last batches finish
after=$(cat "$work/cloud.count")
cpu1=$(cpu); rss1=$(rss)
hz=$(getconf CLK_TCK)
curl -s -X POST localhost:19101/dp-debugstats > "$work/stats.json" || true
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"
recs=$((after - before))
python3 - "$work/stats.json" "$sent" "$recs" "$DURATION" "$cpu0" "$cpu1" "$hz" "$rss0" "$rss1" <<'PY'
import json, sys
stats, sent, recs, dur, c0, c1, hz, r0, r1 = sys.argv[1:]
sent, recs, dur, hz = int(sent), int(recs), float(dur), int(hz)
cpu = (int(c1) - int(c0)) / hz
print("datagrams sent: %d (%d/s)" % (sent, sent / dur))
print("records uploaded: %d (%d/s)" % (recs, recs / dur))
print("daemon CPU seconds: %.1f; records per daemon CPU-second: %d" % (cpu, recs / cpu if cpu else 0))
print("daemon resident memory: %s kB before, %s kB after" % (r0, r1))
try:
    t = json.load(open(stats)).get("TrafficStats", {})
except Exception:
    t = {}
for k in ("DownstreamReqMessages", "CEFLogMessages", "CEFLogParseFailed", "CEFLogDropped", "FortiwebCEFLogMessages",
          "FortiwebCEFParseFailed", "LEEFLogMessages", "LEEFLogParseFailed", "CEFStringNotFound"):
    print("%s: %d" % (k, t.get(k, 0)))
PY
