#!/usr/bin/env bash
# The threads the daemon starts, by kind, when it may use a given set of
# processors: for each taskset list given, starts the daemon pinned there
# (loopback ports of its own, a cloud side that is never reached), waits
# until its listeners answer and its connectors have started, and prints
# the processor count it logged, its thread count and the threads of each
# kind (the thread's name without its "-index").
#
#   bench/thread_census.sh [daemon-binary] [cpu-list ...]     (default: 5 5-6 0-7)
#
# CPU seconds the idle daemon spends over IDLE_SECS (default 5) after the
# start are printed beside the count.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/dorrik}")
shift || true
[ $# -gt 0 ] || set -- 5 5-6 0-7
IDLE=${IDLE_SECS:-5}
hz=$(getconf CLK_TCK)
for cpus in "$@"; do
  work=$(mktemp -d)
  read -r LOG DP P1 P2 P3 P4 P5 P6 < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(8)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
  cp -r policy "$work/policy"
  TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http SAAS_SERVER_NAME=127.0.0.1 \
    SAAS_SERVER_PORT=$P6 GENERIC_LOG_HTTP_SERVICE_PORT=$LOG DP_SERVER_PORT=$DP DP_PROFILER_PORT=$P1 \
    EXT_AUTHZ_HTTP_SERVICE_PORT=$P2 GRPC_LOG_SERVER_PORT=$P3 EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P4 \
    EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P5 taskset -c "$cpus" "$BIN" > "$work/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "localhost:$LOG/kong" -d '{}' && break; sleep 0.1; done
  for _ in $(seq 100); do curl -s -o /dev/null -X POST "localhost:$DP/dp-debugstats" && break; sleep 0.1; done
  sleep 2
  c0=$(awk '{print $14 + $15}' /proc/$pid/stat)
  sleep "$IDLE"
  c1=$(awk '{print $14 + $15}' /proc/$pid/stat)
  n=$(ls /proc/$pid/task | wc -l)
  kinds=$(for t in /proc/$pid/task/*; do sed 's/-[0-9]*$//' "$t/comm"; done | sort | uniq -c | sort -rn |
    awk '{printf "%s %s, ", $2, $1}')
  count=$(grep -o 'LOG PROCESS WORKER COUNT:[0-9]*' "$work/out.log" | head -1 | cut -d: -f2)
  echo "cpus $cpus: processor count ${count:-?}, $n threads, idle CPU $(awk -v t=$((c1 - c0)) -v hz=$hz -v s=$IDLE \
    'BEGIN {printf "%.2f%%", 100 * t / hz / s}') of a core"
  echo "  ${kinds%, }"
  kill -TERM $pid; wait $pid 2>/dev/null || true
  rm -rf "$work"
done
