# Sourced by the load scripts, from the repository root, with CLOUD_SIDE
# set to the cloud side to upload to:
#   fake       our counting fake cloud (bench/fake_cloud.sh);
#   nginx      nginx on loopback answering 200 "{}", so the cloud side costs
#              next to nothing and never slows the daemon's uploads;
#   host:port  a plain-HTTP cloud side that is already running.
# Makes the scratch folder $work (removed at exit, with every background
# job stopped) and sets CLOUD_HOST and CLOUD. Also gives
#   free_ports N       N free loopback ports on one line
#   uploaded DP_PORT   the records the daemon whose command service is on
#                      DP_PORT has had accepted (its SaasNormalizedLogsCounter),
#                      so every kind of cloud side is counted the same way;
#                      its whole statistics reply stays in $work/stats.json.
case "${CLOUD_SIDE:-fake}" in
  fake)
    . bench/fake_cloud.sh  # $work, the fake cloud and CLOUD
    CLOUD_HOST=127.0.0.1
    ;;
  nginx)
    NGINX=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$NGINX" ] || { echo "nginx is not installed (make build installs it)"; exit 1; }
    work=$(mktemp -d)
    trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
    CLOUD=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    CLOUD_HOST=127.0.0.1
    mkdir -p "$work/nginx/logs"
    cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$CLOUD; client_max_body_size 0; location / { return 200 "{}"; } }
}
EOF
    "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    for _ in $(seq 100); do curl -s -o /dev/null "localhost:$CLOUD/" && break; sleep 0.1; done
    ;;
  *:*)
    work=$(mktemp -d)
    trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
    CLOUD_HOST=${CLOUD_SIDE%:*}
    CLOUD=${CLOUD_SIDE##*:}
    ;;
  *) echo "cloud must be fake, nginx or host:port"; exit 1 ;;
esac

free_ports() {
  python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])' "$1"
}

uploaded() {
  curl -s -X POST "localhost:$1/dp-debugstats" > "$work/stats.json" || true
  local n
  n=$(grep -o '"SaasNormalizedLogsCounter":[0-9]*' "$work/stats.json" | head -1 | cut -d: -f2)
  echo "${n:-0}"
}
