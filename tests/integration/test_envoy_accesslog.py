"""Envoy's access-log service from outside: our gRPC client streams v2 and
v3 messages to the daemon's port, the entries pair with the ext_authz
checks of the same request ids, and the stream ends move their counters."""

import base64
import json
import os
import subprocess
import time
import unittest

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

CLIENT = os.environ.get("ALS_CLIENT", os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests",
                                                   "als_client"))


def entry(request_id="als-1", path="/Api//Items/?q=1", **extra):
    e = {
        "commonProperties": {
            "downstreamRemoteAddress": {"socketAddress": {"address": "10.0.0.9", "portValue": 51000}},
            "downstreamLocalAddress": {"socketAddress": {"address": "10.0.0.1", "portValue": 8080}},
            "startTime": "2023-11-14T22:13:20Z",
        },
        "protocolVersion": "HTTP2",
        "request": {"requestMethod": "GET", "path": path, "requestId": request_id, "authority": "shop.example"},
        "response": {"responseCode": 200, "responseBodyBytes": "5",
                     "responseHeaders": {"tervolan-body": "aGVsbG8=", "content-type": "text/plain"}},
    }
    e.update(extra)
    return e


def http_logs(*entries):
    return {"httpLogs": {"logEntry": list(entries)}}


class AccessLogTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud().__enter__()
        self.d = Daemon(env=dict(self.cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2")).start()
        self.envoy, self.als, self.rest = self.d.inline_port, self.d.als_port, self.d.rest_port
        wait_port(self.envoy)
        wait_port(self.als)
        wait_port(self.rest)

    def tearDown(self):
        self.d.stop()
        self.cloud.__exit__(None, None, None)

    def stream(self, messages, version="v3", end="close"):
        """Sends the messages (dicts, or raw "!..." lines) on one stream; answers the status line."""
        lines = "\n".join(m if isinstance(m, str) else json.dumps(m) for m in messages) + "\n"
        out = subprocess.run([CLIENT, "--target", "127.0.0.1:%d" % self.als, "--version", version, "--end", end],
                             input=lines.encode(), capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode().strip()

    def traffic(self):
        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest],
                             capture_output=True, check=True, timeout=20).stdout
        return json.loads(out).get("TrafficStats", {})

    def wait_traffic(self, key, value, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            t = self.traffic()
            if t.get(key, 0) >= value:
                return t
            time.sleep(0.1)
        return self.traffic()

    def check(self, request_id, path="/Api//Items/?q=1"):
        out = subprocess.run(["curl", "-s", "--max-time", "10", "--http2-prior-knowledge", "-H",
                              "X-Request-Id: " + request_id, "http://127.0.0.1:%d%s" % (self.envoy, path)],
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"OK")

    def assert_merged(self, rec, request_id):
        self.assertEqual(rec["Id"], request_id)
        # The upload carries the path as sent; the record's normalized Uri
        # ("/api/items") is what the modules matched on.
        self.assertEqual(rec["HTTPReq.Uri"], "/Api//Items/")
        self.assertEqual(rec["HTTPReq.Query"], "q=1")
        self.assertEqual((rec["DownstreamL3L4.SourceIP"], rec["DownstreamL3L4.SourcePort"]), ("10.0.0.9", 51000))
        self.assertEqual(rec["L7Protocol"], "HTTP2")
        self.assertEqual(base64.b64decode(rec["HTTPResp.Body"]), b"hello")
        self.assertEqual(rec["HTTPResp.ResponseCode"], 200)

    def test_v3_and_v2_entries_pair_with_their_checks(self):
        self.check("als-1")
        self.assertEqual(self.stream([http_logs(entry())]), "status=0")
        recs = self.cloud.wait_for_records(1)
        self.assertEqual(len(recs), 1, self.d.lines()[-30:])
        self.assert_merged(recs[0], "als-1")

        # A v2 client on the same port is served alike.
        self.check("als-2")
        self.assertEqual(self.stream([http_logs(entry("als-2"))], version="v2"), "status=0")
        recs = self.cloud.wait_for_records(2)
        self.assertEqual(len(recs), 2, self.d.lines()[-30:])
        self.assert_merged(recs[1], "als-2")
        t = self.traffic()
        self.assertEqual(t["AccessLogMessagesCounter"], 2)
        self.assertEqual(t["AccessLogCounter"], 2)
        self.assertEqual(t["AccessLogReceiveErrorEOF"], 2)
        self.assertNotIn("AccessLogReceiveErrorGen", t)

    def test_tcp_and_pathless_entries_give_no_record(self):
        self.assertEqual(self.stream([{"tcpLogs": {}}]), "status=0")
        t = self.wait_traffic("AccessLogReceiveErrorEOF", 1)
        self.assertEqual(t["AccessLogMessagesCounter"], 1)
        self.assertNotIn("AccessLogCounter", t)
        no_path = entry("als-3")
        del no_path["request"]["path"]
        self.assertEqual(self.stream([http_logs(no_path)]), "status=0")
        t = self.wait_traffic("AccessLogReceiveErrorEOF", 2)
        self.assertEqual(t["AccessLogCounter"], 1)
        self.assertEqual(t["EnvoyEmptyUrl"], 1)
        time.sleep(1)
        self.assertEqual(self.cloud.records(), [])

    def test_stream_failures_end_only_their_stream(self):
        # A cancel after one entry: the entry is kept, the cancel counted.
        status = self.stream([http_logs(entry("", path="/cancelled"))], end="cancel")
        self.assertTrue(status.startswith("status=1 "), status)
        self.wait_traffic("AccessLogReceiveErrorGen", 1)
        # A frame of random bytes: that stream alone ends with an error.
        status = self.stream(["!garbage", http_logs(entry("", path="/after-garbage"))])
        self.assertFalse(status.startswith("status=0"), status)
        t = self.wait_traffic("AccessLogReceiveErrorGen", 2)
        # A frame over the receive cap is refused by gRPC.
        status = self.stream(["!big %d" % ((32 << 20) + 16)])
        self.assertFalse(status.startswith("status=0"), status)
        t = self.wait_traffic("AccessLogReceiveErrorGen", 3)
        self.assertEqual(t["AccessLogReceiveErrorGen"], 3)
        self.assertEqual(t.get("AccessLogMessagesCounter"), 1)
        # The server goes on: a clean stream afterwards is served.
        self.assertEqual(self.stream([http_logs(entry("", path="/later"))]), "status=0")
        t = self.wait_traffic("AccessLogReceiveErrorEOF", 1)
        self.assertEqual(t["AccessLogReceiveErrorEOF"], 1)
        recs = self.cloud.wait_for_records(2)
        self.assertEqual(sorted(r["HTTPReq.Uri"] for r in recs), ["/cancelled", "/later"])
        lines = "\n".join(self.d.lines())
        self.assertIn("StreamAccessLogs err: the peer cancelled the stream", lines)
        self.assertIn("StreamAccessLogs err: the peer ended the stream", lines)


if __name__ == "__main__":
    unittest.main()
