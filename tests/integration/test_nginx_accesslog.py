"""The NGINX access-log listener seen from outside: a real nginx guards a
location with auth_request to the daemon's auth route and logs every answer
to its access-log route; curl posts what nginx cannot (response bodies,
broken bodies, Kong-format logs, worker statistics). One daemon serves the
cases; a second, with the unified listener and no policy, shows where the
routes go then."""

import base64
import gzip
import json
import os
import signal
import subprocess
import tempfile
import shutil
import time
import unittest
import urllib.error
import urllib.request

from dorrik_process import SOURCE_DIR, Daemon, free_port, wait_port
from fake_cloud import FakeCloud

NGINX_CONF = os.path.join(SOURCE_DIR, "tests", "support", "nginx", "auth_and_log.conf")


def request(port, path, body=None, headers=None, method=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, headers=headers or {},
                                 method=method or ("POST" if body is not None else "GET"))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Nginx:
    """nginx in the foreground from the support config, on free loopback
    ports, stopped by its pid."""

    def __init__(self, auth_port, log_port, conf_file=NGINX_CONF):
        self.tmp = tempfile.mkdtemp(prefix="dorrik-nginx-")
        self.port = free_port()
        with open(conf_file) as f:
            conf = f.read()
        for k, v in (("@PREFIX@", self.tmp), ("@LISTEN@", str(self.port)), ("@AUTH@", str(auth_port)),
                     ("@LOG@", str(log_port))):
            conf = conf.replace(k, v)
        self.conf = os.path.join(self.tmp, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.err = open(os.path.join(self.tmp, "nginx.err"), "wb")
        self.proc = subprocess.Popen(["nginx", "-p", self.tmp, "-c", self.conf], stdout=self.err, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.err.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class NginxAccessLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        env = cls.cloud.daemon_env()
        cls.auth, cls.log, cls.dp, cls.kong = free_port(), free_port(), free_port(), free_port()
        env.update({"EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(cls.auth), "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(cls.log),
                    "DP_SERVER_PORT": str(cls.dp), "GENERIC_LOG_HTTP_SERVICE_PORT": str(cls.kong),
                    "DP_PROFILER_PORT": str(free_port()), "EXT_AUTHZ_HTTP_SERVICE_PORT": str(free_port()),
                    "GRPC_LOG_SERVER_PORT": str(free_port()), "SAAS_CONNECTOR_LIMIT": "2"})
        cls.daemon = Daemon(env=env).start()
        cls.daemon.wait_for_line("init_nginx_accesslog: starting http service on")
        for port in (cls.auth, cls.log, cls.dp):
            wait_port(port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def traffic_stats(self):
        status, _, body = request(self.dp, "/dp-debugstats", b"")
        self.assertEqual(status, 200)
        return json.loads(body)["TrafficStats"]

    def records(self, key, value, timeout=10):
        """The uploaded records whose `key` is `value`, once there is one."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            recs = [r for r in self.cloud.records() if r[key] == value]
            if recs:
                return recs
            time.sleep(0.05)
        self.fail("no record with %s %r in the cloud; log:\n%s" % (key, value, "\n".join(self.daemon.lines()[-30:])))

    def wait_stat(self, name, want, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.traffic_stats().get(name, 0)
            if got >= want:
                return got
            time.sleep(0.05)
        self.fail("%s stayed at %s, wanted %s" % (name, got, want))

    def log_post(self, headers, body=b"", query=""):
        status, hdrs, answer = request(self.log, "/nginxlog" + query, body, headers)
        self.assertEqual((status, answer), (200, b"OK"))
        self.assertEqual(hdrs.get("Content-Length"), "2")
        self.assertEqual(hdrs.get("X-Qz-Logging-Level"), "default")

    def test_nginx_auth_and_log_merge_into_one_record(self):
        nginx = Nginx(self.auth, self.log)
        try:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                  "http://127.0.0.1:%d/api/Items//1?q=1" % nginx.port],
                                 capture_output=True, text=True, timeout=10)
            self.assertEqual(out.stdout, "201")
            # The upload carries the path as sent; the record's normalized
            # path ('/api/items/1') is the API the modules see.
            merged = self.records("HTTPReq.Uri", "/api/Items//1")
        finally:
            nginx.stop()
        self.assertEqual(len(merged), 1)
        r = merged[0]
        self.assertEqual(r["SrcInfo.Source"], 3)  # merged
        self.assertEqual(r["HTTPReq.Method"], "GET")
        self.assertEqual(r["Req.Header.host"], "127.0.0.1")
        self.assertEqual(r["HTTPResp.ResponseCode"], 201)
        self.assertEqual(r["Resp.Header.content-type"], "text/plain")
        self.assertEqual(len(r["Id"]), 32)  # nginx's $request_id, from both halves
        self.assertEqual(r["HTTPReq.Query"], "q=1")

    def test_halves_of_two_hosts_with_one_request_id_stay_two_records(self):
        # An /auth check for the bank, then a log for the shop that reuses its
        # X-Request-Id: neither half rewrites the other's record.
        status, _, body = request(self.auth, "/auth", b"", {
            "X-Request-Id": "xhost-1", "X-Method": "POST", "X-Req-Uri": "/transfer?to=9",
            "X-Req-Host": "bank.example", "X-Client-Addr": "10.0.0.5:5000"})
        self.assertEqual((status, body), (200, b"OK"))
        self.log_post({"X-Request-Id": "xhost-1", "X-Method": "GET", "X-Req-Uri": "/cart",
                       "X-Req-Host": "shop.example", "X-Status": "500", "X-Client-Addr": "10.0.0.6:6000"})
        shop = self.records("HTTPReq.Uri", "/cart")
        bank = self.records("HTTPReq.Uri", "/transfer")  # alone, once its transaction expires
        self.assertEqual(len(shop), 1)
        self.assertEqual(len(bank), 1)
        self.assertEqual(shop[0]["SrcInfo.Source"], 2)  # the response half, unmerged
        self.assertEqual(shop[0]["HTTPResp.ResponseCode"], 500)
        self.assertEqual(bank[0]["SrcInfo.Source"], 1)  # the request half, unmerged
        self.assertEqual(bank[0]["Req.Header.host"], "bank.example")
        self.assertEqual(bank[0]["HTTPReq.Method"], "POST")
        self.assertFalse([r for r in self.cloud.records() if r.get("Id") == "xhost-1" and r["SrcInfo.Source"] == 3])
        status, _, body = request(self.dp, "/dp-debugstats", b"")
        self.assertEqual(json.loads(body)["RequestResponseMergeStats"].get("HostMismatch"), 1)

    def test_response_bodies(self):
        before = self.traffic_stats()
        body = b'{"items":[1,2,3]}'
        # Without an id: never held for a request half, uploaded at once.
        req = {"X-Req-Host": "shop.example"}
        self.log_post(dict(req, **{"X-Status": "200 OK", "X-Req-Uri": "/gz", "Content-Encoding": "gzip"}),
                      gzip.compress(body))
        self.log_post(dict(req, **{"X-Status": "200", "X-Req-Uri": "/br", "Content-Encoding": "br"}),
                      b"\xff\xff\xff\xff not brotli")
        self.log_post(dict(req, **{"X-Req-Uri": "/cs", "X-Req-Time": "1700000000123", "X-Client-Sent": "0"}))
        gz, br = self.records("HTTPReq.Uri", "/gz")[0], self.records("HTTPReq.Uri", "/br")[0]
        self.assertEqual(gz["Id"], "Not available")
        self.assertEqual(base64.b64decode(gz["HTTPResp.Body"]), body)
        self.assertEqual(gz["HTTPResp.BodyLength"], len(body))
        self.assertEqual(gz["HTTPResp.ResponseCode"], 200)
        self.assertIn("RespUnzipFailure", br["MetaDataMap"])
        self.assertEqual(br["HTTPResp.BodyLength"], 0)
        self.records("HTTPReq.Uri", "/cs")
        after = self.traffic_stats()
        self.assertEqual(after["RespLogBodyUnzipped"], before.get("RespLogBodyUnzipped", 0) + 1)
        self.assertEqual(after["RespLogBodyUnzipFailure"], before.get("RespLogBodyUnzipFailure", 0) + 1)
        self.assertEqual(after["InvalidRespTime"], before.get("InvalidRespTime", 0) + 1)

    def test_kong_format_posts(self):
        before = self.traffic_stats().get("KongLogMessagesErrorUMCounter", 0)
        self.log_post({}, b"", "?sensor=kong")
        self.wait_stat("KongLogMessagesErrorUMCounter", before + 1)
        log = {"request": {"uri": "/kong/Orders", "method": "GET", "headers": {"X-Request-Id": "kr-%d",
                                                                              "host": "shop.example"}},
               "response": {"status": 204, "headers": {"content-type": "application/json"}},
               "client_ip": "203.0.113.9", "started_at": 1700000000000}
        logs = [json.loads(json.dumps(log).replace("kr-%d", "kr-%d" % i)) for i in range(3)]
        self.log_post({}, json.dumps(logs).encode(), "?sensor=kong&cap=hb")
        for i in range(3):
            r = self.records("Id", "kr-%d" % i)[0]
            self.assertEqual(r["HTTPResp.ResponseCode"], 204)
            self.assertEqual(r["MetaDataMap"]["dp_worker_queue_num"], "0")

    def test_worker_statistics(self):
        status, _, body = request(self.log, "/nginxstats",
                                  json.dumps({"worker": {"pid": 4711, "id": "w1"}, "auth": {"allowed": 3}}).encode())
        self.assertEqual((status, body), (200, b"OK"))
        _, _, dump = request(self.dp, "/dp-remotestatsdump", b"")
        nginx = json.loads(dump)["nginx"]
        self.assertEqual(nginx["4711:w1"]["stats"]["auth"], {"allowed": 3})
        before = self.traffic_stats().get("InvalidNGINXStatsMsg", 0)
        status, _, body = request(self.log, "/nginxstats", json.dumps({"auth": {"allowed": 3}}).encode())
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(self.traffic_stats()["InvalidNGINXStatsMsg"], before + 1)

    def test_probes_and_sensor_routes(self):
        self.assertEqual(request(self.log, "/dp-health")[::2], (200, b"OK"))
        self.assertEqual(request(self.log, "/dp-ready")[::2], (200, b"OK"))
        status, _, body = request(self.log, "/tervolan/heartbeat/v1", b"")
        self.assertEqual(status, 200)
        self.assertIsInstance(json.loads(body), list)


class UnifiedListenerTest(unittest.TestCase):
    def test_routes_on_the_other_listeners_and_readiness_before_a_policy(self):
        kong, acl = free_port(), free_port()
        d = Daemon(env={"UNIFIED_NGINX_LISTENER": "true", "GENERIC_LOG_HTTP_SERVICE_PORT": str(kong),
                        "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(acl), "DP_SERVER_PORT": str(free_port()),
                        "DP_PROFILER_PORT": str(free_port()), "EXT_AUTHZ_HTTP_SERVICE_PORT": str(free_port()),
                        "GRPC_LOG_SERVER_PORT": str(free_port()),
                        "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port())})
        os.remove(os.path.join(d.policy_dir, "policy.json"))
        with d:
            d.wait_for_line("init_kong_downstream: starting http service on")
            wait_port(kong)
            d.wait_for_line("Listen on different port is: false")
            status, headers, body = request(kong, "/dp-ready")
            self.assertEqual((status, body), (503, b"Policy not available\n"))
            self.assertEqual(headers.get("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
            self.assertEqual(request(kong, "/nginxlog", b"", {"X-Request-Id": "u-1"})[::2], (200, b"OK"))
            with self.assertRaises(OSError):
                urllib.request.urlopen("http://127.0.0.1:%d/nginxlog" % acl, timeout=2)
            self.assertFalse(any("init_nginx_accesslog: starting http service" in l for l in d.lines()))


if __name__ == "__main__":
    unittest.main()
