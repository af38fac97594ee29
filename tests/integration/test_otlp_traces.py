"""The OpenTelemetry trace receiver, driven by the OpenTelemetry SDK's own
exporters (gRPC and HTTP/JSON on one port) and by curl."""

import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud

OTEL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "otel")


def curl(port, path, body=None, method="POST"):
    cmd = ["curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (port, path)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


def export(transport, url):
    """Exports one server span with the SDK; answers its span id."""
    r = subprocess.run(["node", os.path.join(OTEL_DIR, "export_span.js"), transport, url],
                       capture_output=True, timeout=60, cwd=OTEL_DIR)
    if r.returncode != 0:
        raise AssertionError("export over %s failed: %s" % (transport, r.stderr.decode()[-2000:]))
    return r.stdout.decode().strip()


@unittest.skipUnless(os.path.isdir(os.path.join(OTEL_DIR, "node_modules")),
                     "the OpenTelemetry SDK is not installed (make test runs npm ci in tests/support/otel)")
class OtlpTraceReceiverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.port = free_port()
        cls.dp = free_port()
        env = cls.cloud.daemon_env()
        env.update({k: str(free_port()) for k in (
            "GENERIC_LOG_HTTP_SERVICE_PORT", "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT",
            "GRPC_LOG_SERVER_PORT", "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
        env.update({"OTLP_TRACE_PORT": str(cls.port), "DP_SERVER_PORT": str(cls.dp), "SAAS_CONNECTOR_LIMIT": "2"})
        cls.daemon = Daemon(env=env)
        # At trace level the normalized record is logged whole: the fields
        # that the upload does not carry show there.
        with open(os.path.join(cls.daemon.policy_dir, "debug", "log.yaml"), "w") as f:
            f.write("level: trace\ninterval: 0\n")
        cls.daemon.start()
        try:
            cls.daemon.wait_for_line("otlp_trace_handler: starting gRPC+HTTP/JSON server on:")
            wait_port(cls.port)
        except BaseException:
            # tearDownClass does not run when this fails.
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def stats(self):
        wait_port(self.dp)
        code, text = curl(self.dp, "/dp-debugstats")
        self.assertEqual(code, 200)
        return json.loads(text).get("TrafficStats", {})

    def test_sdk_exports_over_both_transports(self):
        before = len(self.cloud.records())
        ids = [export("grpc", "http://127.0.0.1:%d" % self.port),
               export("http", "http://127.0.0.1:%d/v1/traces" % self.port)]
        self.assertEqual(len(set(ids)), 2)
        recs = self.cloud.wait_for_records(before + 2)
        by_id = {r["Id"]: r for r in recs[before:]}
        self.assertEqual(sorted(by_id), sorted(ids), self.daemon.lines()[-30:])
        for span_id in ids:
            r = by_id[span_id]
            self.assertEqual(r["SrcInfo.Source"], 3)
            self.assertEqual(r["HTTPResp.ResponseCode"], 404)
            self.assertEqual(r["HTTPReq.Uri"], "/Api//Items/")  # the upload carries the raw path
            self.assertEqual(r["HTTPReq.Query"], "q=1")
            self.assertEqual(r["HTTPReq.Method"], "GET")
            self.assertEqual(r["DownstreamL3L4.SourcePort"], 8080)
            self.assertEqual(r["DownstreamL3L4.SourceIP"], "10.0.0.7")
            extra = json.loads(r["Resp.Header.extra"])
            # The sensor registry takes the instance header off the record.
            self.assertNotIn("X-Qz-Sensor-Instance", extra)
            self.assertEqual(extra["X-Request-Id"], span_id)
            dumps = [l for l in self.daemon.lines() if "OTLP trace normalized msg: " in l and span_id in l]
            self.assertEqual(len(dumps), 1)
            self.assertIn('"SensorType":"otlp"', dumps[0])
            self.assertIn('"/api/items"', dumps[0])

    def test_json_route_answers(self):
        self.assertEqual(curl(self.port, "/v1/traces", method="GET"), (405, "method not allowed\n"))
        self.assertEqual(curl(self.port, "/v1/traces", body='{"resourceSpans":[],"unknownMember":1}'),
                         (400, "invalid OTLP JSON payload\n"))
        self.assertEqual(curl(self.port, "/v1/other", body="{}")[0], 404)

    def test_span_without_target_is_dropped_quietly(self):
        before = self.stats().get("OtlpTraceEmptyUrl", 0)
        body = json.dumps({"resourceSpans": [{"scopeSpans": [{"spans": [{
            "spanId": "0a1b2c3d4e5f6071", "name": "no target",
            "attributes": [{"key": "http.method", "value": {"stringValue": "GET"}}]}]}]}]})
        self.assertEqual(curl(self.port, "/v1/traces", body=body), (200, "{}"))
        self.assertEqual(self.stats().get("OtlpTraceEmptyUrl", 0), before + 1)


if __name__ == "__main__":
    unittest.main()
