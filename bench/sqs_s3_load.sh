#!/usr/bin/env bash
# Load benchmark of the SQS/S3 WAF-event intake: the loopback fakes of SQS,
# S3 and STS (tests/support/fake_aws.py) serve OBJECTS gzip objects of
# EVENTS events each, one notification per object, plus three bad inputs (a
# truncated gzip object, an object with a mistyped field and a junk
# notification), while a fake cloud receives the uploads. Prints events per
# second, events per daemon CPU-second (the consumer is one task), the bad
# input counters and the daemon's peak resident memory.
#
#   bench/sqs_s3_load.sh [build-dir] [objects] [events-per-object]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OBJECTS=${2:-200}
EVENTS=${3:-1000}
work=$(mktemp -d)
trap 'touch "$work/stop"; kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" "$OBJECTS" "$EVENTS" <<'PY' &
import gzip, json, os, sys, time
sys.path.insert(0, "tests/support")
from fake_aws import FakeAws
from fake_cloud import FakeCloud
work, objects, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def ev(o, i):
    return {"domain": "shop.example.com", "websiteId": 17, "client": "10.20.%d.%d" % (o % 250, i % 250),
            "method": "get" if i % 3 else "post", "uri": "/api/v2/orders/%d?page=%d" % (i % 50, i % 7),
            "date": "2026-12-15 10:00:00", "inputByte": 512, "outputByte": 2048, "timeTaken": 2500 + i,
            "responseCode": 200 if i % 10 else 404,
            "requestHeader": json.dumps({"Host": "shop.example.com", "User-Agent": "Mozilla/5.0 (X11; Linux)",
                                         "Accept": "application/json", "X-Request-Id": "r-%d-%d" % (o, i)}),
            "responseHeader": json.dumps({"Content-Type": "application/json", "Content-Length": 2048}),
            "uniqueId": "o%d-e%d" % (o, i), "tlsVersion": "TLSv1.3", "protocol": "HTTP/1.1", "country": "India",
            "deployment": "cloud", "saasBlock": "no", "saasMachine": "waf-node-%d" % (o % 4), "alias": "shop",
            "countryCode": "IN", "sid": "", "sidValue": "", "userAgent": "Mozilla/5.0 (X11; Linux)",
            "parsedTimeStamp": "2026-12-15T10:00:00.123Z", "bot": 0, "botScore": 0, "apiId": "", "host": "shop.example.com"}
with FakeCloud(count_only=True) as cloud, FakeAws() as aws:
    for o in range(objects):
        aws.put_object("waf-logs", "o%d.json.gz" % o, gzip.compress(json.dumps([ev(o, i) for i in range(events)]).encode(), 6))
    aws.put_object("waf-logs", "trunc.gz", gzip.compress(json.dumps([ev(0, 0)]).encode())[:-12])
    bad = ev(0, 1)
    bad["responseCode"] = "200"
    aws.put_object("waf-logs", "typed.json", json.dumps([bad]).encode())
    env = aws.daemon_env()
    env.update({"CLOUD_PORT": str(cloud.port), "SQS_S3_WAIT_TIME_SECS": "1"})
    with open(os.path.join(work, "env.tmp"), "w") as f:
        f.write("\n".join("%s=%s" % kv for kv in env.items()) + "\n")
    os.replace(os.path.join(work, "env.tmp"), os.path.join(work, "env"))
    while not os.path.exists(os.path.join(work, "go")):
        time.sleep(0.05)
    aws.send("junk notification")
    aws.send_notification([("waf-logs", "trunc.gz"), ("waf-logs", "typed.json")])
    for o in range(objects):
        aws.send_notification([("waf-logs", "o%d.json.gz" % o)])
    while not os.path.exists(os.path.join(work, "stop")):
        with aws.lock:
            deleted, bad_sig = len(aws.deleted), len(aws.bad_signatures)
        with open(os.path.join(work, "state.tmp"), "w") as f:
            f.write("%d %d %d\n" % (deleted, cloud.counted, bad_sig))
        os.replace(os.path.join(work, "state.tmp"), os.path.join(work, "state"))
        time.sleep(0.1)
PY
while [ ! -s "$work/env" ]; do sleep 0.2; done
mapfile -t AWSENV < "$work/env"
CLOUD=$(grep CLOUD_PORT "$work/env" | cut -d= -f2)
mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
env -u AWS_PROFILE "${AWSENV[@]}" HOME=/nonexistent TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k \
  SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 \
  DP_SERVER_PORT=19101 DP_PROFILER_PORT=19110 EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 CEF_UDP_LISTEN_ADDRESS=127.0.0.1 \
  CEF_UDP_LISTEN_PORT=19514 OTLP_TRACE_PORT=19009 "$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do grep -q "init_sqs_s3_log_consumer: started" "$work/dorrik.log" && break; sleep 0.1; done
sleep 1
cpu() { awk '{print $14 + $15}' /proc/$DPID/stat; }
cpu0=$(cpu); rss0=$(awk '/VmRSS/ {print $2}' /proc/$DPID/status)
t0=$(date +%s.%N)
touch "$work/go"
want=$((OBJECTS + 1))  # the bad pair's message is deleted too; the junk one stays
while :; do
  [ -s "$work/state" ] || { sleep 0.1; continue; }
  read -r deleted counted badsig < "$work/state" || true
  [ "${deleted:-0}" -ge "$want" ] && break
  sleep 0.1
done
t1=$(date +%s.%N)
cpu1=$(cpu)
total=$((OBJECTS * EVENTS))
for _ in $(seq 300); do read -r deleted counted badsig < "$work/state"; [ "$counted" -ge "$total" ] && break; sleep 0.1; done
hz=$(getconf CLK_TCK)
secs=$(python3 -c "print(round($t1 - $t0, 2))")
cpusec=$(python3 -c "print(round(($cpu1 - $cpu0) / $hz, 2))")
stats=$(curl -s -X POST http://127.0.0.1:19101/dp-debugstats)
echo "events: $total in $OBJECTS objects, processed in ${secs}s: $(python3 -c "print(round($total / ($t1 - $t0)))") events/s"
echo "daemon CPU: ${cpusec}s; events per CPU-second: $(python3 -c "print(round($total / max($cpusec, 1e-9)))")"
echo "uploaded records: $counted; signatures refused by the fakes: $badsig"
echo "$stats" | python3 -c "
import json, sys
t = json.load(sys.stdin)['TrafficStats']
print('counters:', {k: t.get(k, 0) for k in ('IndusfaceSQSMessages', 'IndusfaceLogMessages', 'IndusfaceS3InvalidEvent',
      'IndusfaceLogParseFailed', 'IndusfaceS3DownloadFailed', 'IndusfaceSQSDeleteFailed')})"
echo "daemon resident memory: ${rss0} kB at start, peak $(awk '/VmHWM/ {print $2, $3}' /proc/$DPID/status)"
kill $DPID
