#!/usr/bin/env bash
# Load benchmark of the Kong log intake: wrk posts a typical Kong log (1 KiB
# request and response bodies) to :9004 for DURATION seconds while a cloud
# side on loopback receives the uploads; then, in the same run and with the
# same wrk settings, wrk asks a one-worker nginx for a fixed "OK", the
# floor to compare the daemon with. Prints answered requests per second,
# uploaded records per second, the daemon's CPU time per uploaded record
# (user + system from /proc over the load and the drain after it), its
# allocations per uploaded record (the memory command's count), its
# resident memory, the nginx rate and the ratio of the two rates.
#
#   bench/kong_load.sh [build-dir] [duration-seconds] [connections] [policy-tree] [cloud]
#
# policy-tree (default policy/) is the tree the daemon loads; when it holds
# a file kong-log.json, that Kong log is posted instead of the built-in one.
# cloud: "fake" (default; our counting fake cloud), "nginx" (nginx on
# loopback answering 200 "{}", so the cloud side costs next to nothing), or
# host:port of a plain-HTTP cloud side that is already running. Uploaded
# records are counted by the daemon's own SaasNormalizedLogs counter, so
# every kind of cloud side is measured the same way.
#
# Environment: WRK_THREADS (default min(connections, 4)); PERF_OUT=file
# records a perf profile (call graphs) of the daemon over the load;
# PERF_EVENTS="-e page-faults" (for example) samples those events instead.
# RATE=n paces the load instead: h2load (HTTP/1.1, one request in flight
# per connection) posts n logs a second in all over the connections, so
# runs below the upload capacity compare CPU per record with nothing
# culled; the daemon's idle CPU is measured before the load and the CPU
# per record is also given net of it; the nginx floor is skipped.
# DORRIK=path runs that binary instead of build-dir/dorrik; DAEMON_CPUS
# (a taskset list, e.g. 5-7) pins the daemon and the nginx floor there. Every run also
# prints the daemon's page faults (minor and major, from /proc) and context
# switches (all its threads) and batches posted per record over the load
# and the drain, and its resident memory every 10 s of the load. COSTS=yes
# adds the CPU and context switches per record of each thread kind
# (bench/thread_cpu.py). TRACE_OUT=file counts the daemon's system calls
# (bench/syscall_counts.py, the kernel's exact counts) over TRACE_SECS
# (default 5) seconds in the middle of the load and prints them per post by
# thread kind, EAGAIN reads and futex wakes and waits apart; the posts are
# the daemon's own count of Kong posts over that span.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CONNS=${3:-32}
TREE=${4:-policy}
CLOUD_SIDE=${5:-fake}
THREADS=${WRK_THREADS:-$(( CONNS < 4 ? CONNS : 4 ))}
RATE=${RATE:-}
ON_DAEMON=${DAEMON_CPUS:+taskset -c $DAEMON_CPUS}
if [ -n "$RATE" ]; then
  command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)"; exit 1; }
else
  command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
fi
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed (make build installs it)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ "$CLOUD_SIDE" = fake ]; then
  . bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
  CLOUD_HOST=127.0.0.1
else
  work=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
fi
# Free loopback ports, asked for all at once (a Python start is slow on a busy machine).
read -r OK_PORT SINK_PORT LOG_PORT DP_PORT P1 P2 P3 P4 P5 < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(9)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# One nginx, one worker: the fixed-"OK" server, and the cloud sink when asked for.
mkdir -p "$work/nginx/logs"
sink_server=""
[ "$CLOUD_SIDE" = nginx ] && sink_server="server { listen 127.0.0.1:$SINK_PORT; client_max_body_size 0; location / { return 200 \"{}\"; } }"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$OK_PORT; location / { return 200 "OK"; } }
  $sink_server
}
EOF
$ON_DAEMON "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
case "$CLOUD_SIDE" in
  fake) ;;
  nginx) CLOUD_HOST=127.0.0.1; CLOUD=$SINK_PORT ;;
  *:*) CLOUD_HOST=${CLOUD_SIDE%:*}; CLOUD=${CLOUD_SIDE##*:} ;;
  *) echo "cloud must be fake, nginx or host:port"; exit 1 ;;
esac

body=$(python3 bench/kong_log.py)
[ -f "$TREE/kong-log.json" ] && body=$(cat "$TREE/kong-log.json")
printf '%s' "$body" > "$work/body.json"
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$body" > "$work/post.lua"

mkdir -p "$work/policy" && cp -r "$TREE"/. "$work/policy/"
TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=$CLOUD_HOST \
  SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$LOG_PORT DP_SERVER_PORT=$DP_PORT \
  DP_PROFILER_PORT=$P1 EXT_AUTHZ_HTTP_SERVICE_PORT=$P2 GRPC_LOG_SERVER_PORT=$P3 \
  EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P4 EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P5 \
  $ON_DAEMON "${DORRIK:-$BUILD/dorrik}" > "$work/dorrik.log" 2>&1 &
DPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "localhost:$LOG_PORT/kong" -d '{}' && break; sleep 0.1; done
for _ in $(seq 100); do curl -s -o /dev/null "localhost:$OK_PORT/" && break; sleep 0.1; done
for _ in $(seq 100); do curl -s -o /dev/null -X POST "localhost:$DP_PORT/dp-debugstats" && break; sleep 0.1; done

# The daemon's count of records the cloud side accepted.
uploaded() {
  curl -s -X POST "localhost:$DP_PORT/dp-debugstats" > "$work/stats.json" || true
  local n
  n=$(grep -o '"SaasNormalizedLogsCounter":[0-9]*' "$work/stats.json" | head -1 | cut -d: -f2)
  echo "${n:-0}"
}
# Batches the cloud side accepted, from the last statistics read by uploaded().
posts() {
  local n
  n=$(grep -o '"SaasNormalizedMsgCounter":[0-9]*' "$work/stats.json" | head -1 | cut -d: -f2)
  echo "${n:-0}"
}
rss_kib() { awk '/VmRSS/ {print $2}' /proc/$DPID/status; }
# The daemon's count of allocations since its start (0 when not counted).
mallocs() {
  local n
  n=$(curl -s -X POST "localhost:$DP_PORT/dp-memstatsshow" | grep -o '"Mallocs":[0-9]*' | head -1 | cut -d: -f2)
  echo "${n:-0}"
}

sleep 2  # the warm-up record's batch goes out
ticks() { awk '{print $14 + $15}' /proc/$DPID/stat; }
# Minor plus major page faults of the whole process (every thread).
faults() { awk '{print $10 + $12}' /proc/$DPID/stat; }
# Voluntary plus involuntary context switches summed over the threads alive now.
switches() { cat /proc/$DPID/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
if [ -n "$RATE" ]; then
  idle0=$(ticks); sleep 3; idle1=$(ticks)
fi
before=$(uploaded)
posts0=$(posts)
culled0=$(python3 bench/loss_counters.py "$work/stats.json" | awk '/CulledQueueMsgCount|QueueFullCount/ {n += $2} END {print n + 0}')
mallocs0=$(mallocs)
[ "${COSTS:-no}" = yes ] && python3 bench/thread_cpu.py snap $DPID "$work/threads.0"
faults0=$(faults); switches0=$(switches)
cpu0=$(ticks); t0=$(date +%s.%N)
if [ -n "${PERF_OUT:-}" ]; then
  # shellcheck disable=SC2086
  perf record -q -g ${PERF_EVENTS:-} -p $DPID -o "$PERF_OUT" -- sleep "$DURATION" > /dev/null 2>&1 &
fi
( sleep $(( DURATION / 4 + 1 )); rss_kib > "$work/rss.early" ) &
if [ -n "${TRACE_OUT:-}" ]; then
  TRACE_SECS=${TRACE_SECS:-5}
  (
    sleep $(( (DURATION - TRACE_SECS) / 2 > 0 ? (DURATION - TRACE_SECS) / 2 : 0 ))
    # The daemon's count of Kong posts taken.
    python3 bench/syscall_counts.py count $DPID "$TRACE_SECS" "$TRACE_OUT" \
      "curl -s -X POST localhost:$DP_PORT/dp-debugstats | grep -o '\"KongLogMessages\":[0-9]*' | head -1 | cut -d: -f2" || true
  ) &
  TRACER=$!
fi
( for _ in $(seq $(( DURATION / 10 ))); do sleep 10; rss_kib; done > "$work/rss.samples" 2>/dev/null ) &
RSS_SAMPLER=$!
if [ -n "$RATE" ]; then
  h2load --h1 -c "$CONNS" -m 1 --rps "$(calc %.3f "$RATE / $CONNS")" -D "$DURATION" -d "$work/body.json" \
    -H 'Content-Type: application/json' "http://127.0.0.1:$LOG_PORT/mergedlog" > "$work/h2load.out"
else
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -s "$work/post.lua" "http://127.0.0.1:$LOG_PORT/mergedlog" > "$work/wrk.out"
fi
rss_end=$(rss_kib)
# Let the last batches arrive: until the count stops growing (at most 10 s).
after=$(uploaded)
for _ in $(seq 10); do
  sleep 1
  now=$(uploaded)
  [ "$now" = "$after" ] && break
  after=$now
done
posts1=$(posts)
cpu1=$(ticks); t1=$(date +%s.%N)
faults1=$(faults); switches1=$(switches)
[ "${COSTS:-no}" = yes ] && python3 bench/thread_cpu.py snap $DPID "$work/threads.1"
wait $RSS_SAMPLER 2>/dev/null || true
[ -n "${TRACE_OUT:-}" ] && { wait $TRACER 2>/dev/null || true; }
mallocs1=$(mallocs)
hwm=$(awk '/VmHWM/ {print $2}' /proc/$DPID/status)
kill -TERM $DPID; wait $DPID || true
[ -f "$work/stop" ] || touch "$work/stop"
per_record_costs() {
  local n=$(( records > 0 ? records : 1 ))
  echo "daemon page faults per record: $(calc %.3f "($faults1 - $faults0) / $n")"
  echo "daemon context switches per record (all threads): $(calc %.2f "($switches1 - $switches0) / $n")"
  echo "uploads (batches posted) per record: $(calc %.4f "($posts1 - $posts0) / $n")"
  echo "daemon resident memory every 10 s of the load: $(tr '\n' ' ' < "$work/rss.samples")kB"
  if [ "${COSTS:-no}" = yes ]; then
    echo "per record, by thread kind (load and drain):"
    python3 bench/thread_cpu.py diff "$work/threads.0" "$work/threads.1" "$n" | sed 's/^/  /'
  fi
  if [ -n "${TRACE_OUT:-}" ] && [ -s "$TRACE_OUT" ]; then
    echo "system calls per post over ${TRACE_SECS}s of the load ($(cat "$TRACE_OUT.units") posts), by thread kind:"
    python3 bench/syscall_counts.py show "$TRACE_OUT" | sed 's/^/  /'
  fi
}
culled1=$(python3 bench/loss_counters.py "$work/stats.json" | awk '/CulledQueueMsgCount|QueueFullCount/ {n += $2} END {print n + 0}')

if [ -n "$RATE" ]; then
  kill $NGINX_PID 2>/dev/null; wait $NGINX_PID 2>/dev/null || true
  total=$(awk '/^requests:/ {print $2}' "$work/h2load.out")
  ok=$(awk '/^status codes:/ {print $3}' "$work/h2load.out")
  records=$((after - before))
  hz=$(getconf CLK_TCK)
  cpusec=$(calc %.2f "($cpu1 - $cpu0) / $hz")
  idle_rate=$(calc %.4f "($idle1 - $idle0) / $hz / 3")
  echo "cloud side: $CLOUD_SIDE; h2load --h1 -c$CONNS -m1 at $RATE logs/s for ${DURATION}s"
  echo "posted: $total, answered 2xx: $ok"
  echo "uploaded records: $records of $total ($(calc %.0f "$records / $DURATION")/s); culled or dropped: $((culled1 - culled0))"
  echo "daemon CPU: ${cpusec}s; idle CPU $(calc %.1f "$idle_rate * 100")% of a core"
  echo "daemon CPU per record: $(calc %.1f "$cpusec * 1e6 / ($records > 0 ? $records : 1)") us"
  # The idle share over the measured span (the load and the drain after it).
  echo "daemon CPU per record net of idle: $(calc %.1f "($cpusec - $idle_rate * ($t1 - $t0)) * 1e6 / ($records > 0 ? $records : 1)") us"
  echo "daemon allocations per record: $(calc %.1f "($mallocs1 - $mallocs0) / ($records > 0 ? $records : 1)")"
  echo "daemon peak resident memory: $hwm kB"
  per_record_costs
  python3 bench/loss_counters.py "$work/stats.json"
  exit 0
fi

# The floor: nginx's fixed "OK" with the same wrk settings, the daemon stopped.
wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$OK_PORT/" > "$work/nginx.out"
kill $NGINX_PID 2>/dev/null; wait $NGINX_PID 2>/dev/null || true

answered=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
nginx_rate=$(awk '/Requests\/sec/ {print $2}' "$work/nginx.out")
records=$((after - before))
cpusec=$(calc %.2f "($cpu1 - $cpu0) / $(getconf CLK_TCK)")
echo "cloud side: $CLOUD_SIDE; wrk -t$THREADS -c$CONNS -d${DURATION}s"
echo "answered requests/s: $answered ($total requests in ${DURATION}s)"
echo "uploaded records: $records of $total ($(calc %.0f "$records / $DURATION")/s)"
echo "daemon CPU: ${cpusec}s; records per CPU-second: $(calc %.0f "$records / ($cpusec > 0 ? $cpusec : 1e-9)")"
echo "daemon CPU per record: $(calc %.1f "$cpusec * 1e6 / ($records > 0 ? $records : 1)") us"
echo "daemon allocations per record: $(calc %.1f "($mallocs1 - $mallocs0) / ($records > 0 ? $records : 1)")"
echo "daemon peak resident memory: $hwm kB"
echo "daemon resident memory: $(cat "$work/rss.early" 2>/dev/null || echo '?') kB at a quarter of the load, $rss_end kB at its end"
per_record_costs
echo "nginx fixed-OK requests/s: $nginx_rate (one worker, same wrk settings)"
echo "answered / nginx: $(calc %.3f "$answered / ($nginx_rate > 0 ? $nginx_rate : 1e-9)")"
python3 bench/loss_counters.py "$work/stats.json"
