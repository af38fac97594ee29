"""The in-line checks from outside: Envoy ext_authz on its h2c (or HTTP/1)
port and the NGINX auth route, with their verdicts, the response-log half
and the counters they move."""

import base64
import gzip
import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

DENY = b"Unauthorized by Tervolan\n"

# Rules-filter policy: "/shop/..." belongs to an application whose action
# is Block, so the module chain denies its checks; other paths pass.
BLOCKING_POLICY = {
    "version": 1,
    "applications": ["global"],
    "global": {
        "version": 1,
        "localpolicydir": "policy/",
        "globalconfig": {"mode": "Detection"},
        "rule_filters": {
            "version": 2,
            "filters": [{"loc": "req.uri", "expr": ["/shop/*"], "application": "shopApp",
                         "action": "ModuleActionBlock"}],
        },
    },
    "app_domain_config": {},
}

NOLOGGING_POLICY = {
    "version": 1,
    "applications": ["global"],
    "global": {"version": 1, "localpolicydir": "policy/", "globalconfig": {"mode": "Detection"}},
    "app_domain_config": {"version": 1, "domain1": {"sensor-logging-level": "nologging"}},
}


def curl(*args):
    """Answers (status, lower-cased headers, body) of one curl call."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def h2(port, path, *args):
    return curl("--http2-prior-knowledge", *args, "http://127.0.0.1:%d%s" % (port, path))


class InlineTest(unittest.TestCase):
    def start(self, cloud, extra=None, policy=None):
        env = dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2")
        env.update(extra or {})
        d = Daemon(env=env)
        self.envoy, self.nginx, self.rest = d.inline_port, d.nginx_auth_port, d.rest_port
        if policy is not None:
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump(policy, f)
        d.start()
        wait_port(self.envoy)
        wait_port(self.nginx)
        wait_port(self.rest)
        return d

    def stats(self):
        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest],
                             capture_output=True, check=True, timeout=20).stdout
        return json.loads(out)

    def test_envoy_check_over_h2c(self):
        with FakeCloud() as cloud:
            d = self.start(cloud)
            try:
                # The port probe of start() was one connection.
                self.assertEqual(self.stats()["ListnerStats"].get("EnvoyDownStreamConnections"), 1)
                status, headers, body = h2(self.envoy, "/kong", "-H", "X-Request-Id: e-1")
                self.assertEqual((status, body), (200, b"OK"), d.lines()[-20:])
                self.assertEqual(headers.get("x-qz-logging-level"), "default")
                self.assertNotIn("x-content-type-options", headers)
                # HTTP/1 is not served in HTTP/2 mode, but its connection
                # was accepted and counts.
                out = subprocess.run(["curl", "-s", "--max-time", "3", "http://127.0.0.1:%d/" % self.envoy],
                                     capture_output=True)
                self.assertNotEqual(out.stdout, b"OK")
                h2(self.envoy, "/other")
                stats = self.stats()
                self.assertEqual(stats["ListnerStats"]["EnvoyDownStreamConnections"], 4)
                self.assertEqual(stats["TrafficStats"]["DownstreamReqMessages"], 2)
                self.assertNotIn("DownstreamAuthzFail", stats["TrafficStats"])  # zero counters are left out
            finally:
                d.stop()

    def test_envoy_check_over_http1_when_h2_is_off(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, {"DISABLE_HTTP2_LISTENERS": "TRUE"})
            try:
                d.wait_for_line("DISABLE_HTTP2_LISTENERS is set to true")
                status, _, body = curl("http://127.0.0.1:%d/any/path" % self.envoy)
                self.assertEqual((status, body), (200, b"OK"))
                # Only HTTP/2 connections are counted.
                self.assertEqual(self.stats()["ListnerStats"].get("EnvoyDownStreamConnections", 0), 0)
            finally:
                d.stop()

    def test_module_block_denies_envoy_and_nginx_checks(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, policy=BLOCKING_POLICY)
            try:
                d.wait_for_line("rulesFilterPolicyUpdate: filters:{Version:2}")
                status, headers, body = h2(self.envoy, "/shop/cart", "-H", "X-Request-Id: deny-1")
                self.assertEqual((status, body), (401, DENY), d.lines()[-20:])
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                self.assertEqual(headers.get("x-qz-logging-level"), "default")
                status, _, body = h2(self.envoy, "/shopping", "-H", "X-Request-Id: allow-1")
                self.assertEqual((status, body), (200, b"OK"))

                # The same application through NGINX's control headers.
                nginx = ["-X", "POST", "-H", "X-Method: GET", "-H", "X-Client-Addr: 10.0.0.5:5000"]
                status, headers, body = curl(*nginx, "-H", "X-Request-Id: n-deny",
                                             "-H", "X-Req-Url: http://10.1.2.3:8080/Shop//items?x=1",
                                             "http://127.0.0.1:%d/auth" % self.nginx)
                self.assertEqual((status, body), (401, DENY))
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                status, _, body = curl(*nginx, "-H", "X-Request-Id: n-allow",
                                       "-H", "X-Req-Url: http://10.1.2.3:8080/api/items",
                                       "http://127.0.0.1:%d/auth" % self.nginx)
                self.assertEqual((status, body), (200, b"OK"))
                traffic = self.stats()["TrafficStats"]
                self.assertEqual(traffic["DownstreamAuthzFail"], 2)
                self.assertEqual(traffic["DownstreamReqMessages"], 4)
            finally:
                d.stop()

    def test_nologging_mode_refuses_the_health_check(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, policy=NOLOGGING_POLICY)
            try:
                status, headers, body = h2(self.envoy, "/dp-health")
                self.assertEqual((status, body), (403, b"Sensor should not be logging\n"), d.lines()[-20:])
                self.assertEqual(headers.get("x-qz-logging-level"), "nologging")
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                # Only the exact path.
                status, headers, body = h2(self.envoy, "/dp-health/")
                self.assertEqual((status, body), (200, b"OK"))
                self.assertEqual(headers.get("x-qz-logging-level"), "nologging")
            finally:
                d.stop()

    def test_check_and_response_log_merge_into_one_upload(self):
        with FakeCloud() as cloud:
            d = self.start(cloud)
            try:
                status, _, body = h2(self.envoy, "/api/Orders//7?full=1", "-H", "X-Request-Id: m-1",
                                     "-H", "User-Agent: it")
                self.assertEqual((status, body), (200, b"OK"))
                resp = gzip.compress(b'{"id":7}')
                # The gzip body goes through a file: curl sends it byte for byte.
                path = os.path.join(d.tmp, "resp.gz")
                with open(path, "wb") as f:
                    f.write(resp)
                status, _, body = h2(self.envoy, "/api/Orders//7?full=1", "-X", "POST",
                                     "-H", "X-Qz-Sensor: envoy", "-H", "X-Request-Id: m-1",
                                     "-H", "X-Qz-Status: 201", "-H", "Content-Type: application/json",
                                     "-H", "Content-Encoding: gzip",
                                     "-H", "X-Qz-Content-Length: %d" % len(resp), "--data-binary", "@" + path)
                self.assertEqual((status, body), (200, b"OK"))
                recs = cloud.wait_for_records(1)
                self.assertEqual(len(recs), 1, d.lines()[-30:])
                r = recs[0]
                self.assertEqual(r["Id"], "m-1")
                self.assertEqual(r["HTTPReq.Uri"], "/api/Orders//7")
                self.assertEqual(r["HTTPReq.Query"], "full=1")
                self.assertEqual(r["Req.Header.user-agent"], "it")
                self.assertEqual(r["HTTPResp.ResponseCode"], 201)
                # The response body arrives decoded, its framing header restored.
                self.assertEqual(base64.b64decode(r["HTTPResp.Body"]), b'{"id":7}')
                self.assertEqual(r["Resp.Header.content-length"], len(resp))
                self.assertEqual(r["Resp.Header.content-type"], "application/json")
                traffic = self.stats()["TrafficStats"]
                self.assertEqual(traffic["AccessLogMessagesCounter"], 1)
                self.assertEqual(traffic["DownstreamReqMessages"], 1)
            finally:
                d.stop()

    def test_nginx_auth(self):
        with FakeCloud() as cloud:
            d = self.start(cloud)
            try:
                status, headers, body = curl("-X", "POST", "-H", "X-Request-Id: n-1", "-H", "X-Method: GET",
                                             "-H", "X-Req-Url: http://10.1.2.3:8080/api/Users//42?x=1",
                                             "-H", "X-Client-Addr: 10.0.0.5:5000",
                                             "http://127.0.0.1:%d/auth" % self.nginx)
                self.assertEqual((status, body), (200, b"OK"), d.lines()[-20:])
                self.assertEqual(headers.get("x-qz-logging-level"), "default")
                status, _, _ = curl("http://127.0.0.1:%d/not-a-route" % self.nginx)
                # The catch-all "/" of the shared table is the Envoy check.
                self.assertEqual(status, 200)
                self.assertEqual(self.stats()["TrafficStats"]["DownstreamReqMessages"], 2)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
