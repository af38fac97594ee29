"""The listeners' limits seen from outside: one client address holds at most
its share of a listener's connections and of the request-body budget, the
others are still served, and "dp-debugstats" counts what was turned away."""

import json
import select
import socket
import time
import unittest

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def connect(port, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read(s, seconds):
    """What the daemon sends within `seconds`, and whether it closed."""
    out, deadline = b"", time.time() + seconds
    while time.time() < deadline:
        r, _, _ = select.select([s], [], [], 0.02)
        if r:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out, True
            if not chunk:
                return out, True
            out += chunk
    return out, False


def exchange(port, data, source="127.0.0.1", seconds=5):
    s = connect(port, source)
    try:
        s.sendall(data)
        got, _ = read(s, seconds)
        return got
    finally:
        s.close()


def post_head(length, path="/mergedlog"):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
            % (path, length)).encode()


class ListenerLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        env = dict(cls.cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2",
                   MAX_LISTENER_CONNECTIONS="50", MAX_LISTENER_CONNECTIONS_PER_PEER="3",
                   MAX_BUFFERED_REQUEST_BYTES_PER_PEER="100000")
        cls.daemon = Daemon(env=env).start()
        cls.kong = cls.daemon.kong_port
        cls.dp = cls.daemon.rest_port
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(cls.kong)
        wait_port(cls.dp)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def stats(self):
        got = exchange(self.dp, b"POST /dp-debugstats HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                b"Connection: close\r\n\r\n", source="127.0.0.9")
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), got[:200])
        return json.loads(body)["HTTPListenerStats"]

    def test_one_peer_holds_at_most_its_share_of_the_connections(self):
        before = self.stats().get("PeerConnectionsRefused", 0)
        held = [connect(self.kong, "127.0.0.2") for _ in range(3)]
        try:
            for s in held:
                self.assertEqual(read(s, 0.05), (b"", False))
            over = connect(self.kong, "127.0.0.2")
            over.sendall(b"GET /dp-health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read(over, 3), (b"", True))
            over.close()
            got = exchange(self.kong, b"GET /dp-health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           source="127.0.0.3")
            self.assertTrue(got.startswith(b"HTTP/1.1 "), got)
            self.assertEqual(self.stats().get("PeerConnectionsRefused", 0), before + 1)
            self.daemon.wait_for_line("new connections of peers at their share of 3")
        finally:
            for s in held:
                s.close()

    def test_the_metrics_sink_holds_one_peer_to_its_share(self):
        # The metrics port's gRPC connections count like any other port's:
        # a fourth from one address is closed at once, counted, while
        # another address is still answered with the server's settings.
        port = self.daemon.port("ENVOY_METRICS_SERVICE_PORT")
        wait_port(port)
        before = self.stats().get("PeerConnectionsRefused", 0)
        held = []
        try:
            for _ in range(3):
                s = connect(port, "127.0.0.6")
                s.sendall(H2_PREFACE + EMPTY_SETTINGS)
                got, closed = read(s, 1)
                self.assertTrue(got[3:4] == b"\x04" and not closed, got)  # the server's SETTINGS
                held.append(s)
            over = connect(port, "127.0.0.6")
            over.sendall(H2_PREFACE + EMPTY_SETTINGS)
            self.assertEqual(read(over, 3), (b"", True))
            over.close()
            got = exchange(port, H2_PREFACE + EMPTY_SETTINGS, source="127.0.0.7", seconds=1)
            self.assertEqual(got[3:4], b"\x04", got)
            self.assertEqual(self.stats().get("PeerConnectionsRefused", 0), before + 1)
        finally:
            for s in held:
                s.close()
        # Once the server has closed them, the address is served again.
        deadline = time.time() + 5
        while time.time() < deadline:
            got = exchange(port, H2_PREFACE + EMPTY_SETTINGS, source="127.0.0.6", seconds=0.5)
            if got[3:4] == b"\x04":
                break
        self.assertEqual(got[3:4], b"\x04", got)

    def test_one_peer_is_held_to_its_ceiling_of_unfinished_bodies(self):
        before = self.stats().get("BodyPeerCeilingRefused", 0)
        first = connect(self.kong, "127.0.0.4")
        try:
            # 80,000 bytes declared, 10 sent: the peer's only body.
            first.sendall(post_head(80000) + b"[" + b" " * 9)
            time.sleep(0.2)
            got = exchange(self.kong, post_head(80000) + b"[" + b" " * 79998 + b"]", source="127.0.0.4")
            self.assertTrue(got.startswith(b"HTTP/1.1 503 "), got[:200])
            got = exchange(self.kong, post_head(80000) + b"[" + b" " * 79998 + b"]", source="127.0.0.5")
            self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
            first.sendall(b" " * 79989 + b"]")
            got, _ = read(first, 5)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
        finally:
            first.close()
        self.assertEqual(self.stats().get("BodyPeerCeilingRefused", 0), before + 1)


if __name__ == "__main__":
    unittest.main()
