#!/usr/bin/env bash
# CPU per CEF datagram of the UDP syslog intake beside rsyslog forwarding
# the same datagrams, in one run, on loopback only:
#   - rsyslog (Debian's package, installed through apt when missing, with
#     rsyslog-elasticsearch): imudp with a 16 MB receive buffer, then
#     omelasticsearch in bulk mode to a loopback nginx that answers every
#     post {"errors":false,"items":[]};
#   - the daemon (one or more builds): the CEF UDP intake, its records
#     uploaded to the fake cloud.
# Each in turn runs alone on core CPU (default 7), the sender on SENDER
# (default 5), nginx and the fake cloud on SIDE (default 6). The sender
# offers COUNT (default 200,000) CEF datagrams at RATE (default 20,000) a
# second. The CPU of each is its user and system time from just before the
# first datagram to the end of its drain (no upload or forward for two
# seconds). Prints, for each run: datagrams sent, received (read off the
# socket), uploaded (records at the fake cloud; documents rsyslog sent to
# nginx and was answered for), dropped by the kernel (the socket's own
# count in /proc/net/udp) and by a queue (the daemon's CEFLogDropped,
# rsyslog's main queue discards), the CPU microseconds per received
# datagram and per uploaded record; then, over ROUNDS (default 3) rounds
# that alternate the runs, the median of each and the ratio of each
# daemon's CPU per uploaded record to rsyslog's.
#
#   bench/syslog_rsyslog.sh [name=daemon-binary ...]
#
# Default: one daemon, build/dorrik. Give several to alternate them, as in
#   bench/syslog_rsyslog.sh base=../wt-base/build/dorrik main=build/dorrik
# ENV_name="VAR=value ..." adds settings to that daemon's environment.
# Environment: ROUNDS, COUNT, RATE, CPU, SENDER, SIDE as above; LOCK=file
# takes flock on that file for each round (and lets go between rounds);
# PERF_OUT=prefix records a perf profile of each daemon over its load of
# the first round, as prefix.NAME (PERF_ARGS, default
# "--call-graph dwarf -F 300"); COSTS=yes prints each daemon's CPU and
# context switches per record by thread kind; RSYSLOG=no runs the daemons
# alone; LOGS=dir keeps each daemon's log there as NAME.ROUND.log.
# CALLGRIND=yes runs each daemon under valgrind's callgrind instead (this
# machine's processor counters may not be readable) and prints the
# instructions it ran per uploaded record over the load and its drain, in
# all and under the reader, the syslog workers and the connector tasks;
# its CPU figures then mean nothing, so take a low RATE (say 200) and
# COUNT (say 4000), and RSYSLOG=no; with LOGS, the profile is kept there as
# NAME.ROUND.callgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-200000}
RATE=${RATE:-20000}
CPU=${CPU:-7}
SENDER=${SENDER:-5}
SIDE=${SIDE:-6}
RSYSLOG=${RSYSLOG:-yes}
[ $# -gt 0 ] || set -- "daemon=build/dorrik"
declare -A BIN
NAMES=()
for a in "$@"; do
  n=${a%%=*} b=${a#*=}
  [ -x "$b" ] || { echo "$b: no such daemon binary"; exit 1; }
  BIN[$n]=$(realpath "$b")
  NAMES+=("$n")
done
for t in taskset python3 curl; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
if [ "$RSYSLOG" != no ]; then
  command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
  if [ ! -x /usr/sbin/rsyslogd ] || [ ! -e /usr/lib/x86_64-linux-gnu/rsyslog/omelasticsearch.so ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      rsyslog rsyslog-elasticsearch > /dev/null
  fi
  NAMES=(rsyslog "${NAMES[@]}")
fi
. bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
CLOUDPID=$(jobs -p | head -1)
taskset -pc "$SIDE" "$CLOUDPID" > /dev/null 2>&1 || true

# Free loopback ports, asked for all at once.
read -r UDP1 UDP2 ES REST KONG P1 P2 P3 P4 P5 < <(python3 -c '
import socket
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)] + [socket.socket() for _ in range(8)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The drop count of the UDP socket bound to 127.0.0.1:$1 (0 when none).
udp_drops() {
  awk -v p="$(printf '0100007F:%04X' "$1")" '$2 == p {d = $NF} END {print d + 0}' /proc/net/udp
}

# The sender: COUNT CEF datagrams (each with its own flow id) at RATE a
# second, paced every millisecond; prints how many it sent and in how long.
cat > "$work/send.py" <<'PY'
import socket, sys, time
port, count, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"
def cef(i):
    return ("<14>Dec 15 10:00:00 gigavue CEF:0|Gigamon|GigaVUE-HC|6.5|1001|HTTP metadata|1|src=10.10.1.%d "
            "dst=172.16.4.9 spt=53122 dpt=443 GigamonFlowID=f%d GigamonMdataSeqNum=1 GigamonMdata_http_method=POST "
            "GigamonMdata_http_uri_raw=/api/v2/orders/%d?page=2 GigamonMdata_http_host=shop.example.com "
            "GigamonMdata_http_code=201 GigamonMdata_http_version=1.1 GigamonMdata_http_user_agent=%s "
            "GigamonMdata_http_content_type=application/json GigamonMdata_http_content_len=512" % (i % 250, i, i % 50, ua)
            ).encode()
pool = [cef(i) for i in range(min(count, 50000))]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
s.connect(("127.0.0.1", port))
start = time.monotonic()
n = 0
while n < count:
    due = min(count, int((time.monotonic() - start) * rate) + 1)
    while n < due:
        s.send(pool[n % len(pool)])
        n += 1
    time.sleep(0.001)
print(n, "%.2f" % (time.monotonic() - start))
PY

# nginx standing in for Elasticsearch, on SIDE.
if [ "$RSYSLOG" != no ]; then
  mkdir -p "$work/nginx" "$work/rs"
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  client_max_body_size 0;
  client_body_buffer_size 16m;
  server {
    listen 127.0.0.1:$ES;
    location / {
      default_type application/json;
      return 200 '{"errors":false,"items":[]}';
    }
  }
}
EOF
  taskset -c "$SIDE" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  # An operator forwarding CEF keeps the device's time, host and text.
  cat > "$work/rs/rsyslog.conf" <<EOF
global(workDirectory="$work/rs")
module(load="impstats" interval="1" format="json" resetCounters="off" log.syslog="off" log.file="$work/rs/stats.json")
module(load="imudp" threads="1")
input(type="imudp" address="127.0.0.1" port="$UDP1" rcvbufSize="16m")
module(load="omelasticsearch")
template(name="cefdoc" type="list" option.json="on") {
  constant(value="{\"@timestamp\":\"") property(name="timereported" dateFormat="rfc3339")
  constant(value="\",\"host\":\"") property(name="hostname")
  constant(value="\",\"message\":\"") property(name="msg")
  constant(value="\"}")
}
action(name="es" type="omelasticsearch" server="127.0.0.1" serverport="$ES" bulkmode="on"
       template="cefdoc" searchIndex="cef")
EOF
fi

# The last impstats figures of rsyslog: received, queue drops, uploaded.
rs_figures() {
  python3 - "$work/rs/stats.json" <<'PY'
import json, sys
last = {}
for line in open(sys.argv[1]):
    line = line[line.find("{"):].strip()  # after the time stamp
    if not line:
        continue
    try:
        d = json.loads(line)
    except ValueError:
        continue
    last[d.get("name")] = d
recv = sum(d.get("submitted", 0) for n, d in last.items() if d.get("origin") == "imudp")
q = last.get("main Q", {})
drops = q.get("discarded.full", 0) + q.get("discarded.nf", 0)
act = last.get("es", {})
print(recv, drops, act.get("processed", 0) - act.get("failed", 0))
PY
}

declare -A CPUREC CPUDGRAM
record_result() {  # name sent received uploaded kernel queue ticks
  local name=$1 sent=$2 recv=$3 up=$4 kern=$5 queue=$6 t=$7
  local us_d us_r
  us_d=$(python3 -c "print('%.1f' % ($t / $hz * 1e6 / max($recv, 1)))")
  us_r=$(python3 -c "print('%.1f' % ($t / $hz * 1e6 / max($up, 1)))")
  printf '%-8s sent %7d received %7d uploaded %7d dropped: kernel %6d queue %6d; CPU %5.2f s, %6s us a datagram, %6s us a record\n' \
    "$name" "$sent" "$recv" "$up" "$kern" "$queue" "$(python3 -c "print($t / $hz)")" "$us_d" "$us_r"
  CPUREC[$name]+="$us_r " CPUDGRAM[$name]+="$us_d "
}

# Waits until $1 (a command printing a number) stops growing for two
# seconds, at most 60 s.
drain() {
  local last now same=0
  last=$($1)
  for _ in $(seq 120); do
    sleep 0.5
    now=$($1)
    if [ "$now" = "$last" ]; then same=$((same + 1)); [ $same -ge 4 ] && return 0; else same=0; fi
    last=$now
  done
}

run_rsyslog() {
  rm -f "$work/rs/stats.json" "$work/rs/pid"
  taskset -c "$CPU" /usr/sbin/rsyslogd -n -f "$work/rs/rsyslog.conf" -i "$work/rs/pid" > "$work/rs/out.log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do [ -s "$work/rs/stats.json" ] && break; sleep 0.1; done
  [ -s "$work/rs/stats.json" ] || { echo "rsyslog did not start"; cat "$work/rs/out.log"; exit 1; }
  sleep 1
  local k0 c0 c1 sent
  k0=$(udp_drops "$UDP1")
  c0=$(ticks $pid)
  sent=$(taskset -c "$SENDER" python3 "$work/send.py" "$UDP1" "$COUNT" "$RATE")
  drain "rs_uploaded"
  c1=$(ticks $pid)
  local kern=$(($(udp_drops "$UDP1") - k0))
  kill -TERM $pid; wait $pid || true
  read -r recv queue up < <(rs_figures)
  record_result rsyslog "${sent% *}" "$recv" "$up" "$kern" "$queue" $((c1 - c0))
}
rs_uploaded() { rs_figures | awk '{print $3}'; }

GRIND="" SLOW=1
if [ "${CALLGRIND:-no}" != no ]; then
  for t in valgrind callgrind_control callgrind_annotate; do command -v $t >/dev/null || { echo "$t is not installed"; exit 1; }; done
  GRIND="valgrind --tool=callgrind --dump-instr=no" SLOW=20
fi
# The instructions of the last callgrind dump per uploaded record: name records.
declare -A INSREC
grind_result() {
  local f
  f=$(ls -t "$work/cg.$1".* | head -1)
  [ -z "${LOGS:-}" ] || cp "$f" "$LOGS/$1.$ROUND.callgrind"
  callgrind_annotate --inclusive=yes --threshold=100 "$f" 2> /dev/null | python3 -c '
import re, sys
name, up = sys.argv[1], max(int(sys.argv[2]), 1)
kinds = {"reader": "SyslogReceiver::ReadBatch", "workers": "SyslogWorkerPool::Run", "connector": "RunConnectorTask"}
got = {"all": 0}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) \(", line)
    if not m:
        continue
    n = int(m.group(1).replace(",", ""))
    if "PROGRAM TOTALS" in line:
        got["all"] = n
    for k, fn in kinds.items():
        if fn + "(" in line and k not in got:
            got[k] = n
print("%s: instructions an uploaded record: %d in all; reader %d, syslog workers %d, connector tasks %d" % (
    name, got["all"] / up, got.get("reader", 0) / up, got.get("workers", 0) / up, got.get("connector", 0) / up))
print(round(got["all"] / up), file=sys.stderr)' "$1" "$2" 2> "$work/grind.total"
  INSREC[$1]+="$(cat "$work/grind.total") "
}

cloud_count() { cat "$work/cloud.count"; }
run_daemon() {
  local name=$1 bin=${BIN[$1]}
  rm -rf "$work/policy" && mkdir -p "$work/policy" && cp -r policy/. "$work/policy/"
  TERVOLAN_POLICY_DIR="$work/policy/" TENANT_ID=t INTERNAL_KRN_ID=k SAAS_PROTOCOL=http \
    SAAS_SERVER_NAME=127.0.0.1 SAAS_SERVER_PORT=$CLOUD GENERIC_LOG_HTTP_SERVICE_PORT=$KONG DP_SERVER_PORT=$REST \
    DP_PROFILER_PORT=$P1 EXT_AUTHZ_HTTP_SERVICE_PORT=$P2 GRPC_LOG_SERVER_PORT=$P3 \
    EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT=$P4 EXT_ACL_NGINX_HTTP_SERVICE_PORT=$P5 \
    CEF_UDP_LISTEN_ADDRESS=127.0.0.1 CEF_UDP_LISTEN_PORT=$UDP2 env $(v=ENV_$name; echo "${!v:-}") \
    taskset -c "$CPU" ${GRIND:+$GRIND --callgrind-out-file=$work/cg.$name} "$bin" > "$work/$name.log" 2>&1 &
  local pid=$!
  for _ in $(seq $((200 * ${SLOW:-1}))); do grep -q "CEF: Starting UDP listener" "$work/$name.log" && break; sleep 0.1; done
  for _ in $(seq $((100 * ${SLOW:-1}))); do curl -s -o /dev/null -X POST "localhost:$REST/dp-debugstats" && break; sleep 0.1; done
  sleep ${SLOW:-1}
  [ -z "$GRIND" ] || callgrind_control -z $pid > /dev/null
  kill -0 $pid 2>/dev/null || { echo "$name: the daemon stopped"; tail "$work/$name.log"; exit 1; }
  local k0 u0 c0 c1 sent perf=""
  k0=$(udp_drops "$UDP2")
  u0=$(cloud_count)
  if [ -n "${PERF_OUT:-}" ] && [ "$ROUND" = 1 ]; then
    perf record -q ${PERF_ARGS:---call-graph dwarf -F 300} -p $pid -o "$PERF_OUT.$name" > /dev/null 2>&1 &
    perf=$!
  fi
  [ "${COSTS:-no}" = no ] || python3 bench/thread_cpu.py snap $pid "$work/threads.0"
  c0=$(ticks $pid)
  local f0=$(awk '{print $10}' /proc/$pid/stat) r0=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  local s0=$(ticks $CLOUDPID) sampler=""
  if [ "${SAMPLE:-no}" != no ]; then
    ( while :; do
        echo -n "$(($(cloud_count) - u0)) " >> "$work/queue.samples"
        echo -n "$(ticks $pid) " >> "$work/queue.ticks"
        sleep 0.25
      done ) &
    sampler=$!
  fi
  sent=$(taskset -c "$SENDER" python3 "$work/send.py" "$UDP2" "$COUNT" "$RATE")
  local rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  drain cloud_count
  c1=$(ticks $pid)
  [ -z "$GRIND" ] || callgrind_control -d $pid > /dev/null
  local f1=$(awk '{print $10}' /proc/$pid/stat)
  local s1=$(ticks $CLOUDPID)
  if [ -n "$sampler" ]; then
    kill $sampler; wait $sampler 2> /dev/null || true
    echo "$name: records at the cloud every 0.25 s: $(cat "$work/queue.samples")"
    echo "$name: the daemon's CPU ticks every 0.25 s: $(cat "$work/queue.ticks")"
    rm -f "$work/queue.samples" "$work/queue.ticks"
  fi
  [ -z "$perf" ] || { kill -INT $perf; wait $perf || true; }
  [ "${COSTS:-no}" = no ] || python3 bench/thread_cpu.py snap $pid "$work/threads.1"
  local kern=$(($(udp_drops "$UDP2") - k0)) up=$(($(cloud_count) - u0))
  curl -s -X POST "localhost:$REST/dp-debugstats" > "$work/stats.json" || true
  kill -TERM $pid; wait $pid || true
  [ -z "${LOGS:-}" ] || cp "$work/$name.log" "$LOGS/$name.$ROUND.log"
  [ -z "${LOGS:-}" ] || cp "$work/stats.json" "$LOGS/$name.$ROUND.stats.json"
  read -r msgs queue kstat < <(python3 -c '
import json, sys
try:
    t = json.load(open(sys.argv[1])).get("TrafficStats", {})
except Exception:
    t = {}
print(t.get("CEFLogMessages", 0), t.get("CEFLogDropped", 0), t.get("SyslogKernelDrops", "-"))' "$work/stats.json")
  record_result "$name" "${sent% *}" $((msgs + queue)) "$up" "$kern" "$queue" $((c1 - c0))
  [ -z "$GRIND" ] || grind_result "$name" "$up"
  [ "$kstat" = "-" ] || [ "$kstat" = "$kern" ] || echo "$name: SyslogKernelDrops $kstat"
  echo "$name: the fake cloud's CPU $(python3 -c "print(($s1 - $s0) / $hz)") s; resident memory $r0 kB before the load, $rss kB at its end; $(python3 -c "print('%.2f' % (($f1 - $f0) / $COUNT))") page faults a datagram;" $(python3 bench/loss_counters.py "$work/stats.json" | tr '\n' ' ')
  if [ "${COSTS:-no}" != no ]; then
    echo "$name: per uploaded record, by thread kind:"
    python3 bench/thread_cpu.py diff "$work/threads.0" "$work/threads.1" "$up" | sed 's/^/  /'
  fi
}

echo "$COUNT datagrams at $RATE a second; each on core $CPU, the sender on $SENDER, nginx and the cloud on $SIDE"
for ROUND in $(seq "$ROUNDS"); do
  [ -z "${LOCK:-}" ] || { exec 9> "$LOCK"; flock 9; }
  echo "round $ROUND (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for n in "${NAMES[@]}"; do
    if [ "$n" = rsyslog ]; then run_rsyslog; else run_daemon "$n"; fi
  done
  [ -z "${LOCK:-}" ] || exec 9>&-
done
touch "$work/stop"

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "medians over $ROUNDS rounds (CPU microseconds):"
for n in "${NAMES[@]}"; do
  r=$(echo "${CPUREC[$n]}" | median) d=$(echo "${CPUDGRAM[$n]}" | median)
  line=$(printf '%-8s %6s a received datagram, %6s an uploaded record' "$n" "$d" "$r")
  [ -z "${INSREC[$n]:-}" ] || line+=", $(echo "${INSREC[$n]}" | median) instructions a record"
  if [ "$RSYSLOG" != no ] && [ "$n" != rsyslog ]; then
    line+=$(python3 -c "print(', %.2f times rsyslog\'s' % ($r / $(echo "${CPUREC[rsyslog]}" | median)))")
  fi
  echo "$line"
done
