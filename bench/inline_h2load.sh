#!/bin/sh
# Latency of the Envoy ext_authz check path at a fixed rate over h2c.
#
#   bench/inline_h2load.sh [daemon-binary] [rate] [seconds]
#
# Starts the daemon on loopback (no cloud) with the repository's policy and
# a rules filter that identifies the checked path's application, sends
# `rate` checks a second (default 5000) for `seconds` (default 30) on 10
# connections, one stream in flight on each, and prints p50, p99 and
# p99.9 of the request latency and the daemon's CPU use (its idle CPU,
# measured before the load, is printed beside it).
#
# When nginx is installed, the daemon is stopped and the same load is then
# sent to an nginx that answers a fixed "OK" over h2c: the floor that the
# client, the loopback and the machine's current load give by themselves. Loaded machines
# shift both lines; compare them with each other.
#
# The machine's cores may be shared out, so that the load client does not
# take the daemon's: DAEMON_CPUS runs the daemon and the nginx floor on
# those cores (taskset lists, e.g. 5-6), CLIENT_CPUS h2load. The floor then
# has the same client on the same cores as the daemon.
#
# The load client is build/bench/inline_load (beside the daemon binary),
# which paces like h2load and gives every check a request id of its own, as
# gateways do. REQUEST_IDS=same gives every check the same one instead, as
# h2load can only do: then each check displaces the previous check waiting
# for its response log and releases it through the second stage on the
# spot, and the I/O threads contend on that one transaction, which real
# traffic does not.
#
# LOG_DIR=dir keeps each load's per-request lines there (daemon.log and
# nginx.log: start time in microseconds since the epoch, status, latency in
# microseconds), to see whether a p99 comes from a few stalls that all
# connections share or from checks slow on their own.
set -eu
BIN=$(realpath "${1:-build/dorrik}")
RATE=${2:-5000}
SECS=${3:-30}
CLIENTS=10
CLIENT=$(dirname "$BIN")/bench/inline_load
[ -x "$CLIENT" ] || { echo "no load client at $CLIENT (cmake --build $(dirname "$BIN") --target inline_load)"; exit 1; }
case "${REQUEST_IDS:-distinct}" in
  distinct) ID_ARGS="--id x-request-id" ;;
  same) ID_ARGS="-H x-request-id:bench" ;;
  *) echo "REQUEST_IDS must be distinct or same"; exit 1 ;;
esac
ON_DAEMON=${DAEMON_CPUS:+taskset -c $DAEMON_CPUS}
ON_CLIENT=${CLIENT_CPUS:+taskset -c $CLIENT_CPUS}
PORT=19002
NGINX_PORT=19902
SRC=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pid=
ngx=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  if [ -n "$ngx" ]; then kill "$ngx" 2>/dev/null && wait "$ngx" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$SRC/policy" "$work/policy"
python3 - "$work/policy/policy.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p["global"]["rule_filters"] = {"version": 1, "filters": [
    {"loc": "req.uri", "expr": ["/api/v1/*"], "application": "benchApp", "action": "Detection"},
    {"loc": "req.uri", "expr": ["/admin/*", "/internal"], "application": "adminApp", "action": "ModuleActionBlock"}]}
json.dump(p, open(sys.argv[1], "w"))
PY

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The load against port $1 (named $2); prints "p50 p99 p99.9" in
# microseconds.
load() {
  rm -f "$work/req.log"
  $ON_CLIENT "$CLIENT" -c $CLIENTS --rps $((RATE / CLIENTS)) -D "$SECS" \
    $ID_ARGS -H 'user-agent: h2load' --log-file "$work/req.log" \
    "http://127.0.0.1:$1/api/v1/items?page=2" | grep -E 'requests:|status codes:|finished in' >&2
  if [ -n "${LOG_DIR:-}" ]; then mkdir -p "$LOG_DIR" && cp "$work/req.log" "$LOG_DIR/$2.log"; fi
  python3 - "$work/req.log" <<'PY'
import sys
lat = sorted(int(l.split()[2]) for l in open(sys.argv[1]) if l.strip())
def p(q): return lat[min(len(lat) - 1, int(q * len(lat)))]
print(len(lat), p(0.5), p(0.99), p(0.999))
PY
}

(cd "$work" && EXT_AUTHZ_HTTP_SERVICE_PORT=$PORT TERVOLAN_POLICY_DIR="$work/policy/" \
   GENERIC_LOG_HTTP_SERVICE_PORT=19004 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=19006 DP_SERVER_PORT=19101 \
   DP_PROFILER_PORT=19110 GRPC_LOG_SERVER_PORT=19003 EXT_ACL_NGINX_HTTP_SERVICE_PORT=19007 \
   exec $ON_DAEMON "$BIN" >"$work/out.log" 2>&1) &
pid=$!
for i in $(seq 50); do
  if curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$PORT/"; then break; fi
  sleep 0.1
done
hz=$(getconf CLK_TCK)
echo "request ids: ${REQUEST_IDS:-distinct}; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
i0=$(ticks $pid); sleep 5; i1=$(ticks $pid)
t0=$(ticks $pid)
set -- $(load $PORT daemon)
t1=$(ticks $pid)
awk -v n="$1" -v a="$2" -v b="$3" -v c="$4" -v t="$((t1 - t0))" -v idle="$((i1 - i0))" -v hz="$hz" -v s="$SECS" 'BEGIN {
  printf "dorrik: requests %d  p50 %d us  p99 %d us  p99.9 %d us  CPU %.1f%% of one core (idle %.1f%%)\n",
         n, a, b, c, 100 * t / hz / s, 100 * idle / hz / 5 }'

# The daemon stops first: it goes on working for seconds after its checks
# (the held request halves time out), on the same cores as the floor.
kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
pid=

if command -v nginx >/dev/null 2>&1; then
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$NGINX_PORT http2; location / { return 200 "OK"; } }
}
EOF
  $ON_DAEMON nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  ngx=$!
  for i in $(seq 50); do
    if curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$NGINX_PORT/"; then break; fi
    sleep 0.1
  done
  set -- $(load $NGINX_PORT nginx)
  echo "nginx floor: requests $1  p50 $2 us  p99 $3 us  p99.9 $4 us"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
