"""HTTP/1 framing seen from a raw socket: codings the listeners do not undo,
broken chunked bodies and bodies that decode past their limit get their own
answers, and none of them becomes a record."""

import gzip
import json
import select
import socket
import time
import unittest

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def exchange(port, data, seconds=5):
    """Sends `data` on a new connection; answers what came back until the daemon closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(data)
        out, deadline = b"", time.time() + seconds
        while time.time() < deadline:
            r, _, _ = select.select([s], [], [], 0.02)
            if r:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
        return out
    finally:
        s.close()


def kong_log(rid):
    return json.dumps({"request": {"uri": "/api/framing", "method": "GET",
                                   "headers": {"X-Request-Id": rid, "host": "shop.example"}},
                       "response": {"status": 200, "headers": {}}}).encode()


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


class HttpFramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2")).start()
        cls.kong = cls.daemon.kong_port
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(cls.kong)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def test_framing_table(self):
        head = b"POST /mergedlog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        cases = [
            # (name, header fields, body, status)
            ("gzip, chunked", b"Transfer-Encoding: gzip, chunked\r\n", chunked(gzip.compress(kong_log("f-1"))), 501),
            ("gzip then chunked in two fields", b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
             chunked(gzip.compress(kong_log("f-2"))), 501),
            ("a bad chunk size", b"Transfer-Encoding: chunked\r\n", b"zz\r\n" + kong_log("f-3") + b"\r\n0\r\n\r\n", 400),
            ("a chunk size past 64 bits", b"Transfer-Encoding: chunked\r\n",
             b"1ffffffffffffffff\r\n" + kong_log("f-4") + b"\r\n0\r\n\r\n", 400),
            ("data longer than its chunk", b"Transfer-Encoding: chunked\r\n",
             b"3\r\n" + kong_log("f-5") + b"\r\n0\r\n\r\n", 400),
            ("chunked, whole", b"Transfer-Encoding: chunked\r\n", chunked(kong_log("f-ok")), 200),
        ]
        for name, fields, body, status in cases:
            with self.subTest(name):
                got = exchange(self.kong, head + fields + b"\r\n" + body)
                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got[:200])
                self.assertEqual(got.count(b"HTTP/1.1 "), 1, got)
        # Only the whole one became a record.
        recs = self.cloud.wait_for_records(1)
        time.sleep(0.5)
        ids = sorted(r["Id"] for r in self.cloud.records() if r["Id"].startswith("f-"))
        self.assertEqual(ids, ["f-ok"], self.daemon.lines()[-20:])

    def stats(self):
        got = exchange(self.daemon.rest_port, b"POST /dp-debugstats HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                              b"Connection: close\r\n\r\n")
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), got[:200])
        return json.loads(body)

    def test_gzip_posts_that_decode_past_the_limit_are_refused_as_too_large(self):
        # The log-post limit is 4 MiB with the default payload caps; 5 MiB of
        # blanks take about 5 KB in gzip.
        bomb = gzip.compress(b"[" + b" " * (5 << 20) + b"]")
        fits = gzip.compress(kong_log("g-ok"))
        nginx = self.daemon.port("EXT_ACL_NGINX_HTTP_SERVICE_PORT")
        cases = [
            # (name, port, path, body, status, listener counter)
            ("kong, too large", self.kong, "/mergedlog", bomb, 413, "KongDownStreamBodiesTooLarge"),
            ("nginx kong-format, too large", nginx, "/nginxlog?sensor=kong", bomb, 413, "NginxAccessLogBodiesTooLarge"),
            ("kong, within the limit", self.kong, "/mergedlog", fits, 200, None),
        ]
        for name, port, path, body, status, counter in cases:
            with self.subTest(name):
                before = self.stats()
                req = ("POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Encoding: gzip\r\n"
                       "Content-Length: %d\r\n\r\n" % (path, len(body))).encode() + body
                got = exchange(port, req)
                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got[:200])
                after = self.stats()
                self.assertEqual(after["TrafficStats"].get("KongLogMessagesErrorEOFCounter", 0),
                                 before["TrafficStats"].get("KongLogMessagesErrorEOFCounter", 0))
                if counter:
                    self.assertEqual(after["ListnerStats"].get(counter, 0), before["ListnerStats"].get(counter, 0) + 1)
        self.daemon.wait_for_line("gzip log posts that decode past their limit")


if __name__ == "__main__":
    unittest.main()
