"""Clients and meters of bench/hostile_load.sh, one subcommand each:

  probe STOPFILE PORT...      every 0.25 s asks each port for an answer (HTTP/1
                              for the HTTP/1 ports, the HTTP/2 preface for the
                              gRPC ones and the Envoy check port) until STOPFILE
                              appears, then prints how
                              many probes took over 100 ms or got no answer
  otlp-proto FILE MB          writes one gRPC-framed OTLP export of about MB MiB
  otlp-json FILE MB           the same request as OTLP JSON
  grpc-idle PID N SECS PORT:PATH...
                              opens N connections to each port, each sending the
                              HTTP/2 preface and the HEADERS of one call, then
                              nothing; prints the daemon's threads and how many
                              connections the daemon closed within SECS
  silent PID N SECS PORT      N connections that send nothing; /auth on PORT is
                              asked meanwhile; how many the daemon closed
  udp PORT COUNT BYTES        sends COUNT CEF datagrams of about BYTES each as
                              fast as it can, then one more after a pause (the
                              kernel says its drops with the next datagram)
  bad-http PORT COUNT         COUNT connections each sending a request line that
                              is not HTTP
  logged LOG PREFIX...        occurrences each line prefix stands for in LOG (a
                              summed line says "(N times since the last line)")
"""
import os
import re
import resource
import socket
import struct
import sys
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def threads(pid):
    for line in open("/proc/%s/status" % pid):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


# --- probes -----------------------------------------------------------------

HTTP_PROBES = {
    "29004": b"POST /mergedlog HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
             b"Connection: close\r\n\r\n{}",
    "29006": b"GET /auth HTTP/1.1\r\nHost: x\r\nX-Req-Url: http://h/p\r\nX-Method: GET\r\nConnection: close\r\n\r\n",
    "29007": b"GET /dp-health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    "29008": b"GET /awslog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    "29009": b"POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
             b"Connection: close\r\n\r\n{}",
    "29101": b"POST /dp-status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
    "29110": b"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
}


def probe_once(port):
    """Seconds to the first answer bytes; None when there was none in 2 s.
    The probe is another client than the floods: it comes from 127.0.0.2."""
    t = time.time()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.2", 0))
        s.settimeout(2)
        s.connect(("127.0.0.1", int(port)))
    except OSError:
        s.close()
        return None
    try:
        s.settimeout(max(0.01, 2 - (time.time() - t)))
        if port in HTTP_PROBES:
            s.sendall(HTTP_PROBES[port])
            ok = s.recv(16).startswith(b"HTTP/1.")
        else:
            s.sendall(H2_PREFACE + SETTINGS)
            head = s.recv(9)
            ok = len(head) >= 4 and head[3] == 4  # the server's SETTINGS
        return time.time() - t if ok else None
    except OSError:
        return None
    finally:
        s.close()


def probe(stop, ports):
    stats = {p: [0, 0, 0.0] for p in ports}  # probes, late, worst
    while not os.path.exists(stop):
        for p in ports:
            d = probe_once(p)
            st = stats[p]
            st[0] += 1
            if d is None or d > 0.1:
                st[1] += 1
            st[2] = max(st[2], 2.0 if d is None else d)
        time.sleep(0.25)
    late = ["%s: %d of %d late, worst %s" % (p, st[1], st[0], ">2 s" if st[2] >= 2 else "%.2f s" % st[2])
            for p, st in stats.items() if st[1]]
    total = sum(st[0] for st in stats.values())
    print("other ports within 100 ms: " + ("yes (%d probes of %d ports)" % (total, len(ports)) if not late
                                          else "no; " + "; ".join(late)))


# --- OTLP -------------------------------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    if wire == 1:
        return key + struct.pack("<Q", payload)
    return key + varint(len(payload)) + payload


def span(i):
    return (field(1, 2, struct.pack(">QQ", 1, i)) + field(2, 2, struct.pack(">Q", i + 1)) + field(5, 2, b"op") +
            field(6, 0, 2) + field(7, 1, 1_700_000_000_000_000_000) + field(8, 1, 1_700_000_000_001_000_000))


def otlp_proto(path, mb):
    target = int(mb * 1024 * 1024)
    one = span(1)
    n = max(1, (target - 64) // (len(one) + 3))
    spans = b"".join(field(2, 2, span(i)) for i in range(n))
    req = field(1, 2, field(2, 2, spans))  # resource_spans { scope_spans { spans... } }
    with open(path, "wb") as f:
        f.write(b"\x00" + struct.pack(">I", len(req)) + req)
    print(n)


def otlp_json(path, mb):
    target = int(mb * 1024 * 1024)
    one = ('{"traceId":"%032x","spanId":"%016x","name":"op","kind":2,"startTimeUnixNano":"1700000000000000000",'
           '"endTimeUnixNano":"1700000000001000000"}')
    n = max(1, target // (len(one % (1, 1)) + 1))
    with open(path, "w") as f:
        f.write('{"resourceSpans":[{"scopeSpans":[{"spans":[')
        f.write(",".join(one % (i, i + 1) for i in range(n)))
        f.write("]}]}]}")
    print(n)


# --- idle gRPC and silent connections -----------------------------------------

def hpack_literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def grpc_headers(path):
    block = b"".join(hpack_literal(n, v) for n, v in (
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", path), (b":authority", b"x"),
        (b"content-type", b"application/grpc"), (b"te", b"trailers")))
    return struct.pack(">I", len(block))[1:] + b"\x01\x04" + struct.pack(">I", 1) + block


def watch_closed(socks, secs):
    start, closed = time.time(), set()
    while len(closed) < len(socks) and time.time() - start < secs:
        for i, s in enumerate(socks):
            if i in closed:
                continue
            try:
                while True:
                    if s.recv(65536) == b"":
                        closed.add(i)
                        break
            except BlockingIOError:
                pass
            except OSError:
                closed.add(i)
        time.sleep(0.5)
    return len(closed), time.time() - start


def grpc_idle(pid, n, secs, targets):
    raise_nofile()
    socks, refused = [], 0
    t0 = threads(pid)
    for target in targets:
        port, path = target.split(":", 1)
        hello = H2_PREFACE + SETTINGS + grpc_headers(path.encode())
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", int(port)), timeout=2)
                s.sendall(hello)
                s.setblocking(False)
                socks.append(s)
            except OSError:
                refused += 1
    time.sleep(2)
    print("opened %d idle calls (%d refused at connect); daemon threads %d before, %d with them open"
          % (len(socks), refused, t0, threads(pid)))
    closed, took = watch_closed(socks, secs)
    print("closed by the daemon: %d of %d within %.0f s; daemon threads after: %d" % (closed, len(socks), took,
                                                                                    threads(pid)))


def silent(pid, n, secs, port):
    raise_nofile()
    socks, refused = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", int(port)), timeout=2)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            refused += 1
    time.sleep(1)
    d = probe_once(port)
    print("%d silent connections from one address (%d refused at connect); /auth for another client meanwhile: %s"
          % (len(socks), refused, "no answer in 2 s" if d is None else "answered in %.3f s" % d))
    closed, took = watch_closed(socks, secs)
    print("closed by the daemon: %d of %d, the last after %.1f s" % (closed, len(socks), took))


# --- UDP and bad HTTP -----------------------------------------------------------

def udp(port, count, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    head = ("<14>Dec 15 10:00:00 gigavue CEF:0|Gigamon|GigaVUE-HC|6.5|1001|HTTP metadata|1|src=10.10.1.%d "
            "dst=172.16.4.9 spt=53122 dpt=443 GigamonFlowID=f%d GigamonMdataSeqNum=1 GigamonMdata_http_method=GET "
            "GigamonMdata_http_uri_raw=/api/v2/orders/%d GigamonMdata_http_host=shop.example.com "
            "GigamonMdata_http_code=200 GigamonMdata_http_user_agent=")
    dgrams = []
    for i in range(64):
        d = (head % (i, i, i)).encode()
        dgrams.append(d + b"x" * max(0, size - len(d)))
    t = time.time()
    for i in range(count):
        try:
            s.sendto(dgrams[i & 63], ("127.0.0.1", int(port)))
        except OSError:
            pass
    took = time.time() - t
    time.sleep(1)
    s.sendto(dgrams[0], ("127.0.0.1", int(port)))
    print("sent %d datagrams of %d bytes in %.2f s, then 1 more" % (count, len(dgrams[0]), took))


def bad_http(port, count):
    answered = 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", int(port)), timeout=2)
            s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            if s.recv(16).startswith(b"HTTP/1.1 400"):
                answered += 1
            s.close()
        except OSError:
            pass
    print("%d malformed requests, %d answered 400" % (count, answered))


def logged(path, prefixes):
    text = open(path, errors="replace").read().splitlines()
    for p in prefixes:
        lines = [l for l in text if ("msg=" + p) in l]
        n = 0
        for l in lines:
            m = re.search(r"\((\d+) (?:times|datagrams) since the last line\)", l)
            n += int(m.group(1)) if m else 1
        print("logged %r: %d in %d lines" % (p, n, len(lines)))


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "probe":
        probe(a[0], a[1:])
    elif cmd == "otlp-proto":
        otlp_proto(a[0], float(a[1]))
    elif cmd == "otlp-json":
        otlp_json(a[0], float(a[1]))
    elif cmd == "grpc-idle":
        grpc_idle(a[0], int(a[1]), float(a[2]), a[3:])
    elif cmd == "silent":
        silent(a[0], int(a[1]), float(a[2]), a[3])
    elif cmd == "udp":
        udp(a[0], int(a[1]), int(a[2]))
    elif cmd == "bad-http":
        bad_http(a[0], int(a[1]))
    elif cmd == "logged":
        logged(a[0], a[1:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
