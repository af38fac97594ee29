"""The sniffer socket from outside: length-prefixed HttpTransaction
datagrams, made by protoc from text, sent with Python's socket to a daemon
that processes them locally, or relays them to a second daemon acting as the
remote controller."""

import json
import os
import socket
import stat
import struct
import subprocess
import time
import unittest

from dorrik_process import SOURCE_DIR, Daemon, free_port, wait_port
from fake_cloud import FakeCloud

PROTO_DIR = os.path.join(SOURCE_DIR, "intake", "proto", "src")


def transaction(flow_id=7, tx_id=3, uri="/api/items?x=1", body64="eyJhIjoxfQ=="):
    return """
flow_id: %d
tx_id: %d
src_ip: "192.0.2.10"
src_port: 41000
dst_ip: "192.0.2.20"
dst_port: 8080
response_latency: 12000
request {
  method: "POST"
  uri: "%s"
  http_version: "HTTP/1.1"
  headers { name: "Host" value: "shop.example" }
  headers { name: "Content-Type" value: "application/json" }
  body: "%s"
}
response {
  status_code: 201
  headers { name: "Content-Type" value: "application/json" }
  body: "eyJvayI6dHJ1ZX0="
}
""" % (flow_id, tx_id, uri, body64)


NOLOGGING_POLICY = {
    "version": 1,
    "applications": ["global"],
    "global": {"version": 1, "localpolicydir": "policy/", "globalconfig": {"mode": "Detection"}},
    "app_domain_config": {"version": 1, "domain1": {"sensor-logging-level": "nologging"}},
}


def encode(text):
    return subprocess.run(["protoc", "--proto_path=" + PROTO_DIR, "--encode=suricata.HttpTransaction", "http.proto"],
                          input=text.encode(), capture_output=True, check=True, timeout=20).stdout


def frame(msg, length=None):
    return struct.pack("<I", len(msg) if length is None else length) + msg


def command(port, name):
    out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (port, name)],
                         capture_output=True, check=True, timeout=20).stdout
    return json.loads(out)


def wait_socket(path, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise AssertionError("no socket at " + path)


def wait_for(cond, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return cond()


def start(env, extra):
    env = dict(env)
    env.update({"SAAS_CONNECTOR_LIMIT": "2", "GENERIC_LOG_HTTP_SERVICE_PORT": str(free_port()),
                "DP_SERVER_PORT": str(free_port()), "DP_PROFILER_PORT": str(free_port()),
                "EXT_AUTHZ_HTTP_SERVICE_PORT": str(free_port()), "GRPC_LOG_SERVER_PORT": str(free_port()),
                "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port()),
                "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port())})
    env.update(extra)
    d = Daemon(env=env)
    return d


class Sender:
    def __init__(self, path):
        self.path = path
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)

    def send(self, datagram):
        self.s.sendto(datagram, self.path)

    def close(self):
        self.s.close()


class SnifferLocalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.d = start(cls.cloud.daemon_env(), {})
        cls.rest = int(cls.d.env["DP_SERVER_PORT"])
        cls.d.start()
        wait_socket(cls.d.sniffer_socket)
        wait_port(cls.rest)
        cls.sender = Sender(cls.d.sniffer_socket)

    @classmethod
    def tearDownClass(cls):
        cls.sender.close()
        cls.d.stop()
        cls.cloud.__exit__(None, None, None)

    def records_with(self, prefix, n):
        return wait_for(lambda: [r for r in self.cloud.records() if r["Id"].startswith(prefix)]
                        if len([r for r in self.cloud.records() if r["Id"].startswith(prefix)]) >= n else None)

    def test_socket_mode(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.d.sniffer_socket).st_mode), 0o660)

    def test_transaction_becomes_a_merged_record(self):
        self.sender.send(frame(encode(transaction(7, 3))))
        recs = self.records_with("7;txd=3", 1)
        self.assertTrue(recs, self.d.lines()[-30:])
        r = recs[0]
        self.assertEqual(r["Id"], "7;txd=3")
        self.assertEqual(r["SrcInfo.Source"], 3)
        self.assertEqual(r["HTTPReq.Uri"], "/api/items")
        self.assertEqual(r["HTTPResp.ResponseCode"], 201)

    def test_a_partial_batch_goes_after_a_second_of_silence(self):
        for i in range(31):
            self.sender.send(frame(encode(transaction(100, i))))
        recs = self.records_with("100;", 31)
        self.assertEqual(len(recs or []), 31)
        self.assertEqual(sorted(r["Id"] for r in recs), sorted("100;txd=%d" % i for i in range(31)))

    def test_bad_datagrams_are_logged(self):
        limit = 131072 + 131072 + 10240
        good = encode(transaction(9, 9, uri="/AAAA"))
        start = len(self.d.lines())
        self.sender.send(frame(good, limit + 1))
        self.d.wait_for_line("Invalid message size:", start=start)
        self.sender.send(b"abc")
        self.d.wait_for_line("Message too small, need at least 4 bytes for size field, got:", start=start)
        self.sender.send(frame(good.replace(b"/AAAA", b"/\x80AAA")))
        self.d.wait_for_line("Failed to unmarshal protobuf message:", start=start)
        self.sender.send(frame(good, len(good) + 10))
        self.d.wait_for_line("Incomplete message: expected", start=start)


class SnifferRelayTest(unittest.TestCase):
    """A relaying daemon and its remote controller, another daemon whose
    sensor logging level is "nologging"."""

    def test_relay_to_a_controller_that_turns_logging_off(self):
        with FakeCloud() as cloud:
            env = cloud.daemon_env()
            controller = start(env, {})
            port = int(controller.env["GENERIC_LOG_HTTP_SERVICE_PORT"])
            with open(os.path.join(controller.policy_dir, "policy.json"), "w") as f:
                json.dump(NOLOGGING_POLICY, f)
            controller.start()
            relay = None
            try:
                wait_port(port)
                relay_env = {k: v for k, v in env.items() if k not in ("TENANT_ID", "INTERNAL_KRN_ID")}
                relay = start(relay_env, {"REMOTE_CONTROLLER_SERVER_NAME": "127.0.0.1",
                                          "REMOTE_CONTROLLER_SERVER_PORT": str(port),
                                          # the counters read below stay across statistics periods
                                          "DISABLE_CLEAR_CONTROLLER_STATS_ON_SEND": "true"})
                rest = int(relay.env["DP_SERVER_PORT"])
                relay.start()
                wait_socket(relay.sniffer_socket)
                wait_port(rest)
                stats = lambda: command(rest, "dp-debugstats")
                sender = Sender(relay.sniffer_socket)
                for i in range(3):
                    sender.send(frame(encode(transaction(200, i))))
                # One batch, one post; the controller uploads its records.
                recs = wait_for(lambda: cloud.records() if len(cloud.records()) >= 3 else None)
                self.assertEqual(sorted(r["Id"] for r in recs or []), ["200;txd=0", "200;txd=1", "200;txd=2"],
                                 relay.lines()[-20:])
                s = wait_for(lambda: (lambda s: s if s["SaasStats"].get("RelayMsgSuccess") else None)(stats()))
                self.assertEqual(s["QueueStats"]["EnqueueRelayMsg"], 1)
                self.assertEqual(s["SaasStats"]["RelayMsgSuccess"], 1)
                # The reply named "nologging": the mode changed once.
                self.assertEqual(s["SensorStats"]["RelayMsgLogLevelChanged"], 1)
                for i in range(5):
                    sender.send(frame(encode(transaction(201, i))))
                sender.close()
                self.assertTrue(wait_for(lambda: stats()["TrafficStats"].get("TapSkippedNoLoggingMode") == 5))
                time.sleep(1.2)  # past a batch hand-over: nothing more is relayed
                s = stats()
                self.assertEqual(s["QueueStats"]["EnqueueRelayMsg"], 1)
                self.assertEqual(len(cloud.records()), 3)
            finally:
                if relay:
                    relay.stop()
                controller.stop()


class SnifferF5SimulationTest(unittest.TestCase):
    def test_each_record_is_posted_alone(self):
        with FakeCloud() as controller:
            env = {k: v for k, v in controller.daemon_env().items() if k not in ("TENANT_ID", "INTERNAL_KRN_ID")}
            d = start(env, {"REMOTE_CONTROLLER_SERVER_NAME": "127.0.0.1",
                            "REMOTE_CONTROLLER_SERVER_PORT": str(controller.port), "SIMULATION_MODE": "F5"})
            rest = int(d.env["DP_SERVER_PORT"])
            d.start()
            try:
                wait_socket(d.sniffer_socket)
                wait_port(rest)
                s = Sender(d.sniffer_socket)
                for i in range(3):
                    s.send(frame(encode(transaction(400, i))))
                s.close()
                posts = wait_for(lambda: [p for p in controller.posts if p[0] == "/mergedlog"]
                                 if len([p for p in controller.posts if p[0] == "/mergedlog"]) >= 3 else None)
                self.assertEqual(len(posts or []), 3, d.lines()[-20:])
                doc = posts[0][2]
                self.assertEqual(doc["source"]["key"], "8f14e45f-ceea-467f-a0e6-b2a5e3c1d2f4")
                self.assertEqual(doc["http"]["request"]["body"], '{"a":1}')
                self.assertEqual(doc["http"]["request"]["headers"]["host"], "shop.example")
                self.assertEqual(command(rest, "dp-debugstats")["QueueStats"]["SimEnqueueRelayMsg"], 3)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
