#!/usr/bin/env bash
# Load benchmark of the firewall module in the real daemon: the Core Rule
# Set at paranoia level 1 loaded by the module, the daemon pinned to one
# core, then
#   1. wrk posting a Kong log of a small browser GET to :19004 (fake cloud
#      on loopback receiving the uploads),
#   2. h2load sending the same GET as Envoy ext_authz checks to :19002,
# and, in the same run on the same core, the engine alone on that request
# (bench/firewall_bench's BM_EngineSmallGet). Prints records per daemon
# CPU-second beside the engine's transactions per second, the records
# uploaded, and the resident memory after each load (steady memory shows
# as equal figures).
#
#   bench/firewall_load.sh [build-dir] [duration-seconds] [cpu]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CPU=${3:-0}
CRS=${DORRIK_SHARED_DIR:-../shared}/crs
for t in wrk h2load taskset; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
cmake --build "$BUILD" --target dorrik firewall_bench >/dev/null
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD

# The rule directory (D) and the policy tree naming its files (P).
mkdir -p "$work/waf4" "$work/policy/waf/rules"
cat > "$work/waf4/modsecurity.conf" <<'EOF'
SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
SecResponseBodyMimeType text/plain text/html text/xml application/json
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyLimit 524288
SecRule REQUEST_HEADERS:Content-Type "^(?:application(?:/soap\+|/)|text/)xml" "id:200000,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML"
SecRule REQUEST_HEADERS:Content-Type "^application/json" "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecAction "id:900000,phase:1,pass,t:none,nolog,setvar:tx.blocking_paranoia_level=1"
EOF
cp "$CRS/crs-setup.conf.example" "$work/waf4/crs-setup.conf"
cp -r "$CRS/rules" "$work/waf4/rules"
echo 1 > "$work/policy/waf/version.txt"
for f in "$CRS"/rules/*.conf; do : > "$work/policy/waf/rules/$(basename "$f")"; done
python3 - "$work/policy/" <<'PY'
import json, sys
pd = sys.argv[1]
json.dump({"version": 1, "applications": ["global", "shop"],
           "global": {"version": 1, "localpolicydir": pd, "globalconfig": {"mode": "Detection"},
                      "waf": {"enabled": "yes", "waffilesdir": "waf/", "blocking-rules": ["^942100$"],
                              "logging-rules": ["^9[0-9]{5}$"]},
                      "rule_filters": {"version": 2, "filters": [
                          {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "ModuleActionLog"}]}},
           "shop": {"version": 1, "globalconfig": {}, "waf": {"enabled": "yes"}},
           "app_domain_config": {}}, open(pd + "policy.json", "w"))
PY

body=$(python3 -c '
import json
h = {"host": "shop.example.com", "user-agent": "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
     "accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "accept-language": "en-US,en;q=0.5",
     "accept-encoding": "gzip, deflate, br", "cookie": "session=4f2a9c1e7b3d5a60; theme=dark"}
print(json.dumps({"request": {"uri": "/catalog/item.php?id=42&lang=en", "method": "GET", "headers": h},
  "response": {"status": 200, "headers": {"content-type": "text/html"}, "body": "<p>ok</p>"},
  "client_ip": "192.0.2.10", "started_at": 1700000000000}))')
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body" > "$work/post.lua"

TERVOLAN_POLICY_DIR="$work/policy/" BRACKWIN_WAF_DIR="$work/waf4/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http \
  SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=19004 DP_SERVER_PORT=19101 \
  DP_PROFILER_PORT=19110 EXT_AUTHZ_HTTP_SERVICE_PORT=19002 GRPC_LOG_SERVER_PORT=19003 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 \
  taskset -c "$CPU" "./$BUILD/dorrik" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 300); do grep -q "Created WAF object" "$work/dorrik.log" && break; sleep 0.1; done
grep -q "Created WAF object" "$work/dorrik.log" || { echo "the daemon did not load the rules"; tail "$work/dorrik.log"; exit 1; }
for _ in $(seq 100); do curl -s -o /dev/null localhost:19004/kong -d '{}' && break; sleep 0.1; done
sleep 1
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' /proc/$DPID/stat; }
rss() { awk '/VmRSS/ {print $2 " " $3}' /proc/$DPID/status; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory after the rule load: $(rss)"

before=$(cat "$work/cloud.count")
c0=$(ticks)
wrk -t2 -c16 -d"${DURATION}s" -s "$work/post.lua" http://127.0.0.1:19004/mergedlog > "$work/wrk.out"
c1=$(ticks)
for _ in $(seq 20); do sleep 0.5; done  # the last batches
after=$(cat "$work/cloud.count")
total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
echo "kong logs: $total posted, $((after - before)) uploaded; resident memory $(rss)"
python3 -c "print('kong logs: %.0f records per daemon CPU-second' % ($total / max(($c1 - $c0) / $hz, 1e-9)))"

c0=$(ticks)
h2load -c 16 -m 1 -D "$DURATION" -H 'x-request-id: fwbench' \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0' \
  -H 'accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' \
  -H 'cookie: session=4f2a9c1e7b3d5a60; theme=dark' \
  "http://127.0.0.1:19002/catalog/item.php?id=42&lang=en" > "$work/h2load.out"
c1=$(ticks)
checks=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
grep -E '^requests:|^status codes:' "$work/h2load.out"
echo "in-line checks: resident memory $(rss)"
python3 -c "print('in-line checks: %.0f records per daemon CPU-second' % ($checks / max(($c1 - $c0) / $hz, 1e-9)))"
kill -TERM $DPID; wait $DPID || true
touch "$work/stop"

taskset -c "$CPU" "./$BUILD/bench/firewall_bench" --benchmark_filter='BM_(Engine|Module)SmallGet' \
  --benchmark_min_time=3 2>/dev/null | grep -E '^BM_'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
