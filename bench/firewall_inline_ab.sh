#!/usr/bin/env bash
#!/usr/bin/env bash
# Two daemon builds side by side on one core, in-line checks only: starts
# A and B (the firewall module loading the Core Rule Set at paranoia level
# 1, as bench/firewall_load.sh does), then alternates h2load runs of the
# small GET between them, ROUNDS times, and prints for each run the
# answered checks per daemon CPU-second and the load average. Each run
# of one build sits between two of the other, so a drift of the machine
# load shows as a drift, not as a difference of the builds.
#
#   bench/firewall_inline_ab.sh A-binary B-binary [duration-seconds] [cpu]
#
# Environment: ROUNDS (default 4); WAF=no for the firewall off; ENV_A and
# ENV_B, extra environment for one build (say GLIBC_TUNABLES=...).
set -euo pipefail
cd "$(dirname "$0")/.."
A=$(realpath "$1"); B=$(realpath "$2")
DURATION=${3:-10}
CPU=${4:-0}
WAF=${WAF:-yes}
CRS=${CRS_DIR:-../shared/crs}
for t in h2load taskset; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
# Free loopback ports, asked for all at once (other runs may hold fixed ones).
read -r -a PORTS < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(14)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

# The rule directory (D) and the policy tree naming its files (P).
. bench/firewall_policy.sh

# start NAME BINARY PORT-OFFSET EXTRA-ENV: the daemon NAME on PORTS[offset..+6].
start() {
  local o=$3
  env $4 TERVOLAN_POLICY_DIR="$work/policy/" BRACKWIN_WAF_DIR="$work/waf4/" TENANT_ID=t INTERNAL_KRN_ID=k \
    SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD \
    GENERIC_LOG_HTTP_SERVICE_PORT=${PORTS[o]} EXT_AUTHZ_HTTP_SERVICE_PORT=${PORTS[o+1]} DP_SERVER_PORT=${PORTS[o+2]} \
    DP_PROFILER_PORT=${PORTS[o+3]} GRPC_LOG_SERVER_PORT=${PORTS[o+4]} EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=${PORTS[o+5]} \
    EXT_ACL_NGINX_HTTP_SERVICE_PORT=${PORTS[o+6]} taskset -c "$CPU" "$2" > "$work/dorrik.$1.log" 2>&1 &
  eval "PID_$1=$!"
  eval "ENVOY_$1=${PORTS[o+1]}"
}
start A "$A" 0 "${ENV_A:-}"
start B "$B" 7 "${ENV_B:-}"
for d in A B; do
  for _ in $(seq 1200); do grep -q "Created WAF object" "$work/dorrik.$d.log" && break; sleep 0.1; done
  grep -q "Created WAF object" "$work/dorrik.$d.log" || { echo "daemon $d did not load the rules"; tail "$work/dorrik.$d.log"; exit 1; }
done
sleep 1
hz=$(getconf CLK_TCK)
echo "A: $A ${ENV_A:-}"
echo "B: $B ${ENV_B:-}"
echo "firewall for the application: $WAF; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# run NAME: one h2load run against daemon NAME; prints its checks per CPU-second.
run() {
  local pid port c0 c1 f0 f1 checks
  eval "pid=\$PID_$1; port=\$ENVOY_$1"
  c0=$(awk '{print $14 + $15}' /proc/$pid/stat)
  f0=$(awk '{print $10}' /proc/$pid/stat)
  h2load -c 16 -m 1 -D "$DURATION" -H 'x-request-id: fwbench' \
    -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0' \
    -H 'accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' \
    -H 'cookie: session=4f2a9c1e7b3d5a60; theme=dark' \
    "http://127.0.0.1:$port/catalog/item.php?id=42&lang=en" > "$work/h2load.out"
  sleep 2  # the uploads of the run
  c1=$(awk '{print $14 + $15}' /proc/$pid/stat)
  f1=$(awk '{print $10}' /proc/$pid/stat)
  checks=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
  python3 -c "print('%s %6.0f checks per CPU-second (%d checks, %.2f page faults each), load %s' % ('$1', $checks / max(($c1 - $c0) / $hz, 1e-9), $checks, ($f1 - $f0) / max($checks, 1), open('/proc/loadavg').read().split()[0]))" | tee -a "$work/runs"
}
for r in $(seq "${ROUNDS:-4}"); do
  if [ $((r % 2)) = 1 ]; then run A; run B; else run B; run A; fi
done
python3 - "$work/runs" <<'PY'
import sys, statistics
runs = {}
for line in open(sys.argv[1]):
    f = line.split()
    runs.setdefault(f[0], []).append(float(f[1]))
a, b = statistics.median(runs["A"]), statistics.median(runs["B"])
print("median checks per CPU-second: A %.0f, B %.0f, B/A %.3f" % (a, b, b / a))
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -TERM $PID_A $PID_B; wait $PID_A $PID_B || true
touch "$work/stop"
