#!/usr/bin/env bash
# The floor under the relaying sniffer's cost per record on this host: what
# the kernel alone costs for what the relay does, with no daemon at all.
#   reader:  a bare C reader on the same socket type (AF_UNIX datagrams,
#            recvmmsg of 16 slots of 2 x the largest message, a 1 s receive
#            time-out), fed by bench/sniffer_frames.py as sniffer_load.sh
#            feeds the daemon; once as it is (it sleeps on an empty queue),
#            once napping NAP_US between reads that did not fill its queue;
#   posts:   one kept-alive connection to Debian's nginx on loopback, posts
#            of one relay batch's size (117,345 bytes) paced as the relay
#            posts at RATE records/s (RATE / 32 posts/s): once as one
#            writev and a blocking read (the kernel's part), once through
#            libcurl set as the daemon's client sets it.
# Prints CPU microseconds per datagram and per post, and per record.
#
#   bench/sniffer_floor.sh [seconds] [RATE]
#
# Run it under the benchmark lock on cores 5-7, like the load scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
RATE=${2:-16000}
NAP_US=${NAP_US:-500}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/reader.c" <<'EOF'
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  size_t slot = strtoul(argv[2], 0, 10);
  long nap_us = atol(argv[3]);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  unlink(argv[1]);
  if (bind(fd, (void*)&a, sizeof a)) { perror("bind"); return 1; }
  struct timeval tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char* buf = malloc(slot * 16);
  struct iovec iov[16];
  struct mmsghdr m[16];
  long n = 0, calls = 0, idle = 0, started = 0;
  struct rusage r0, r1;
  for (;;) {
    for (int i = 0; i < 16; i++) {
      iov[i].iov_base = buf + i * slot; iov[i].iov_len = slot;
      memset(&m[i], 0, sizeof m[i]);
      m[i].msg_hdr.msg_iov = &iov[i]; m[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(fd, m, 16, MSG_WAITFORONE, 0);
    if (got < 0) { if (started && ++idle >= 2) break; continue; }
    if (!started) { started = 1; getrusage(RUSAGE_SELF, &r0); }
    idle = 0; n += got; calls++;
    // A read that found the queue short of full (the kernel queues 11):
    // nap so the next one finds more.
    if (nap_us && got < 11) { struct timespec ts = {0, nap_us * 1000}; nanosleep(&ts, 0); }
  }
  getrusage(RUSAGE_SELF, &r1);
  double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
               ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
  printf("%ld datagrams, %.1f per read: %.2f us CPU per datagram, %.3f voluntary switches per datagram\n",
         n, (double)n / calls, cpu * 1e6 / n, (double)(r1.ru_nvcsw - r0.ru_nvcsw) / n);
  return 0;
}
EOF
cat > "$work/poster.c" <<'EOF'
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static size_t sink(char* d, size_t s, size_t n, void* u) { (void)d; (void)u; return s * n; }
int main(int argc, char** argv) {
  int port = atoi(argv[1]); long n = atol(argv[2]); size_t len = strtoul(argv[3], 0, 10);
  double rate = atof(argv[4]); int curl = argv[5][0] == 'c';
  char* body = malloc(len); memset(body, 'x', len);
  char url[128]; snprintf(url, sizeof url, "http://127.0.0.1:%d/mergedlog", port);
  CURL* c = 0; int fd = -1; char hdr[256]; int hl = 0;
  if (curl) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl_slist_append(0, "Expect:"));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)len);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 131072L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(0x7f000001);
    if (connect(fd, (void*)&a, sizeof a)) { perror("connect"); return 1; }
    int one = 1; setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    hl = snprintf(hdr, sizeof hdr, "POST /mergedlog HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\n"
                  "Content-Length: %zu\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n", port, len);
  }
  char in[16384];
  struct rusage r0, r1; getrusage(RUSAGE_SELF, &r0);
  double t0 = now();
  for (long i = 0; i < n; i++) {
    double ahead = i / rate - (now() - t0);
    if (ahead > 0) { struct timespec ts = {0, (long)(ahead * 1e9)}; nanosleep(&ts, 0); }
    if (curl) { if (curl_easy_perform(c) != CURLE_OK) { fprintf(stderr, "post failed\n"); return 1; } continue; }
    struct iovec v[2] = {{hdr, (size_t)hl}, {body, len}};
    if (writev(fd, v, 2) != (ssize_t)(hl + len)) { perror("writev"); return 1; }
    // nginx's answer to these posts is one short segment
    size_t got = 0;
    while (!(got > 4 && memmem(in, got, "\r\n\r\n", 4) && memmem(in, got, "{}", 2))) {
      ssize_t r = read(fd, in + got, sizeof in - got);
      if (r <= 0) { perror("read"); return 1; }
      got += (size_t)r;
    }
  }
  getrusage(RUSAGE_SELF, &r1);
  double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
               ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
  printf("%ld posts of %zu bytes: %.1f us CPU per post (%.2f per record of 32), %.2f voluntary switches per post\n",
         n, len, cpu * 1e6 / n, cpu * 1e6 / n / 32, (double)(r1.ru_nvcsw - r0.ru_nvcsw) / n);
  return 0;
}
EOF
cc -O2 -o "$work/reader" "$work/reader.c"
cc -O2 -o "$work/poster" "$work/poster.c" -lcurl

for nap in 0 "$NAP_US"; do
  "$work/reader" "$work/r.sock" $((2 * 272384)) "$nap" > "$work/reader.out" &
  rp=$!
  for _ in $(seq 50); do [ -S "$work/r.sock" ] && break; sleep 0.1; done
  python3 bench/sniffer_frames.py send "$work/r.sock" "$SECS" "$work/sent" good 1 "$RATE"
  wait $rp
  echo "reader$([ "$nap" = 0 ] || echo ", napping $nap us"): $(cat "$work/reader.out")"
done

mkdir -p "$work/nginx/logs"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 64; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; client_max_body_size 0; location / { return 200 "{}"; } } }
EOF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
for _ in $(seq 50); do curl -s -o /dev/null "localhost:$port/" && break; sleep 0.1; done
posts=$(python3 -c "print(int($RATE / 32 * $SECS))")
echo "posts, one writev: $("$work/poster" "$port" "$posts" 117345 "$(python3 -c "print($RATE / 32)")" raw)"
echo "posts, libcurl:    $("$work/poster" "$port" "$posts" 117345 "$(python3 -c "print($RATE / 32)")" curl)"
