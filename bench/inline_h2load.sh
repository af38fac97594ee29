#!/bin/sh
# Latency of the Envoy ext_authz check path at a fixed rate over h2c.
#
#   bench/inline_h2load.sh [daemon-binary] [rate] [seconds]
#
# Starts the daemon on loopback (no cloud), sends `rate` checks a second
# (default 5000) for `seconds` (default 30) with h2load, and prints p50,
# p99 and p99.9 of the request latency and the daemon's CPU use.
set -eu
BIN=${1:-build/dorrik}
RATE=${2:-5000}
SECS=${3:-30}
CLIENTS=10
PORT=19002
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/policy"
(cd "$work" && EXT_AUTHZ_HTTP_SERVICE_PORT=$PORT TERVOLAN_POLICY_DIR="$work/policy" \
   GENERIC_LOG_HTTP_SERVICE_PORT=19004 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 DP_SERVER_PORT=19101 \
   DP_PROFILER_PORT=19110 GRPC_LOG_SERVER_PORT=19003 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 \
   exec "$OLDPWD/$BIN" >"$work/out.log" 2>&1) &
pid=$!
for i in $(seq 50); do
  if curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$PORT/"; then break; fi
  sleep 0.1
done
ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
t0=$(ticks)
h2load -c $CLIENTS -m 4 --rps $((RATE / CLIENTS)) -D $SECS \
  -H 'x-request-id: bench' -H 'user-agent: h2load' --log-file="$work/req.log" \
  "http://127.0.0.1:$PORT/api/v1/items?page=2" | grep -E 'requests:|status codes:|finished in'
t1=$(ticks)
hz=$(getconf CLK_TCK)
python3 - "$work/req.log" "$t0" "$t1" "$hz" "$SECS" <<'PY'
import sys
lat = sorted(int(l.split()[2]) for l in open(sys.argv[1]) if l.strip())
def p(q): return lat[min(len(lat) - 1, int(q * len(lat)))]
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) / float(sys.argv[5])
print("requests %d  p50 %d us  p99 %d us  p99.9 %d us  daemon CPU %.1f%% of one core" %
      (len(lat), p(0.5), p(0.99), p(0.999), cpu * 100))
PY
