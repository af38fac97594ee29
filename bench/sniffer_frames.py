"""Pre-encoded sniffer datagrams for bench/sniffer_load.sh: a 4-byte
little-endian length and one HttpTransaction (1 KiB request and response
bodies as base64), written with a small protobuf encoder of our own so the
load needs no protobuf module. Also the junk kinds of the bad-input run,
and a Kong-format list of 32 equivalent logs for the comparison on :9004.

    python3 bench/sniffer_frames.py good N      > frames   (length-prefixed records)
    python3 bench/sniffer_frames.py send PATH SECONDS FILE [junk|good [INDEX [RATE]]]
        (junk: SECONDS is the number of datagrams; FILE then holds the total
        and, after it, how many of each kind were sent: short, oversize,
        truncated, bad UTF-8)
    python3 bench/sniffer_frames.py konglist    > list.json
"""
import base64
import json
import socket
import struct
import sys
import time


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    tag = varint(num << 3 | wire)
    if wire == 0:
        return tag + varint(payload)
    return tag + varint(len(payload)) + payload


def header(name, value):
    return field(1, 2, name.encode()) + field(2, 2, value.encode())


REQ_BODY = base64.b64encode(b'{"order":"' + b"x" * 1010 + b'"}')
RESP_BODY = base64.b64encode(b'{"ok":"' + b"y" * 1013 + b'"}')


def transaction(flow, tx, uri=b"/api/v1/orders?expand=items"):
    rq = (field(1, 2, b"POST") + field(2, 2, uri) + field(3, 2, b"HTTP/1.1") +
          field(4, 2, header("Host", "shop.example")) + field(4, 2, header("User-Agent", "bench")) +
          field(4, 2, header("Content-Type", "application/json")) + field(5, 2, REQ_BODY))
    rs = (field(1, 0, 200) + field(4, 2, header("Content-Type", "application/json")) + field(5, 2, RESP_BODY))
    return (field(1, 2, rq) + field(2, 2, rs) + field(3, 0, flow) + field(4, 2, b"203.0.113.7") +
            field(5, 0, 40000 + tx % 20000) + field(6, 2, b"10.0.0.2") + field(7, 0, 8080) + field(9, 0, 3000) +
            field(11, 0, tx))


def frame(msg, length=None):
    return struct.pack("<I", len(msg) if length is None else length) + msg


def junk(i):
    good = transaction(1, i)
    kind = i % 4
    if kind == 0:
        return b"ab"                                   # shorter than the length field
    if kind == 1:
        return frame(good, 10_000_000)                 # length above the limit
    if kind == 2:
        return frame(good, len(good) + 100)            # truncated
    return frame(good.replace(b"/api/v1/orders", b"/api/v1/\x80rders"))  # uri not UTF-8


def main():
    mode = sys.argv[1]
    if mode == "konglist":
        log = {"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
                           "headers": {"host": "shop.example", "user-agent": "bench",
                                       "content-type": "application/json"},
                           "body64": REQ_BODY.decode()},
               "response": {"status": 200, "headers": {"content-type": "application/json"},
                            "body64": RESP_BODY.decode()},
               "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}
        print(json.dumps([log] * 32))
        return
    if mode == "send":
        path, seconds = sys.argv[2], float(sys.argv[3])
        bad = len(sys.argv) > 5 and sys.argv[5] == "junk"
        count_file = sys.argv[4]
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # Offset by the sender's number, so parallel senders' records differ.
        base = int(sys.argv[6]) * 4096 if len(sys.argv) > 6 else 0
        frames = ([junk(i) for i in range(400)] if bad else
                  [frame(transaction((base + i) // 64 + 1, base + i)) for i in range(4096)])
        sent = 0
        limit = int(seconds) if bad else None  # junk: a count, not a time
        n = len(frames)
        rate = float(sys.argv[7]) if len(sys.argv) > 7 else 0  # records/s; 0: as fast as it can
        # The frames are made: the load starts now (the load script waits
        # for this file before it starts profiling).
        open(count_file + ".go", "w").close()
        start = time.time()
        end = start + (1e9 if bad else seconds)
        while time.time() < end:
            if rate:
                ahead = sent / rate - (time.time() - start)
                if ahead > 0:
                    time.sleep(ahead)
            for _ in range(64 if rate else 256):
                s.sendto(frames[sent % n], path)
                sent += 1
                if limit is not None and sent >= limit:
                    end = 0
                    break
        if bad:
            kinds = [sum(1 for i in range(sent) if i % len(frames) % 4 == k) for k in range(4)]
            open(count_file, "w").write(" ".join(str(n) for n in [sent] + kinds))
        else:
            open(count_file, "w").write(str(sent))
        return
    raise SystemExit("unknown mode " + mode)


main()
