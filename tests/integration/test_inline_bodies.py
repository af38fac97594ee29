"""Bodies over the listeners' caps, from outside, with the firewall on: an
in-line check larger than its port's cap (700 KiB on the Envoy port, 2 MiB
on the NGINX auth port) is still judged, on its first bytes, and gets 200 or
401 like any check; a log post over 2 MiB keeps its 413. Both are counted
per listener in the debug statistics and logged. A real nginx guarding a
2 MiB upload with auth_request lets it through, or stops it on an attack."""

import base64
import gzip
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import test_firewall as fw
from dorrik_process import SOURCE_DIR, Daemon, wait_port
from fake_cloud import FakeCloud
from test_nginx_accesslog import Nginx

UPLOAD_CONF = os.path.join(SOURCE_DIR, "tests", "support", "nginx", "auth_upload.conf")

DENY = b"Unauthorized by Tervolan\n"
KIB = 1024


def curl(*args):
    """(status, body) of one curl call."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args], capture_output=True, timeout=30)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):  # a 100 Continue before the answer
        head, _, body = body.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


class LargeBodiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(fw.CRS, "rules")):
            if os.environ.get("CI") == "true":
                raise AssertionError("CI=true needs the Core Rule Set at %s" % fw.CRS)
            raise unittest.SkipTest("no Core Rule Set at %s" % fw.CRS)
        cls.tmp = tempfile.mkdtemp(prefix="dorrik-bodies-")
        cls.files = {}
        for name, size in (("700k", 700 * KIB), ("2m", 2048 * KIB), ("2m+1", 2048 * KIB + 1)):
            path = os.path.join(cls.tmp, name)
            with open(path, "wb") as f:
                f.write(b'{"comment": "' + b"a" * (size - 16) + b'"}\n')
            cls.files[name] = path
        cls.cloud = FakeCloud().__enter__()
        d = Daemon(env={})
        rule_dir = os.path.join(d.tmp, "waf4") + "/"
        env = cls.cloud.daemon_env()
        env.update({"SAAS_CONNECTOR_LIMIT": "2", "TRANSACTION_FLUSH_WAIT": "0", "BRACKWIN_WAF_DIR": rule_dir})
        d.env.update(env)
        pd = d.policy_dir
        fw.write(os.path.join(pd, "policy.json"), json.dumps(fw.policy(pd)))
        fw.write(os.path.join(rule_dir, "modsecurity.conf"), fw.MODSECURITY_CONF)
        shutil.copyfile(os.path.join(fw.CRS, "crs-setup.conf.example"), os.path.join(rule_dir, "crs-setup.conf"))
        shutil.copytree(os.path.join(fw.CRS, "rules"), os.path.join(rule_dir, "rules"))
        fw.write(os.path.join(pd, "waf", "version.txt"), "4.0.0\n")
        for name in os.listdir(os.path.join(fw.CRS, "rules")):
            if name.endswith(".conf"):
                fw.write(os.path.join(pd, "waf", "rules", name), "")
        cls.daemon = d.start()
        d.wait_for_line("ModsecLoadRules: Created WAF object (was missing)", timeout=60)
        cls.envoy, cls.nginx, cls.kong = d.inline_port, d.nginx_auth_port, d.kong_port
        cls.nginx_log, cls.rest = d.port("EXT_ACL_NGINX_HTTP_SERVICE_PORT"), d.rest_port
        for port in (cls.envoy, cls.nginx, cls.kong, cls.nginx_log, cls.rest):
            wait_port(port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def listener_stats(self):
        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest],
                             capture_output=True, check=True, timeout=20).stdout
        return json.loads(out)["ListnerStats"]

    def envoy_check(self, path, body, *headers):
        args = []
        for h in headers:
            args += ["-H", h]
        return curl("--http2-prior-knowledge", *args, "-H", "Content-Type: application/json",
                    "--data-binary", "@" + self.files[body], "http://127.0.0.1:%d%s" % (self.envoy, path))

    def nginx_check(self, uri, body):
        return curl("-X", "POST", "-H", "X-Method: POST", "-H", "X-Req-Uri: " + uri, "-H", "X-Req-Host: shop.example",
                    "-H", "X-Client-Addr: 10.0.0.5:5000", "-H", "Content-Type: application/json",
                    "--data-binary", "@" + self.files[body], "http://127.0.0.1:%d/auth" % self.nginx)

    def test_checks_over_the_cap_are_judged_on_their_first_bytes(self):
        before = self.listener_stats()
        cases = [
            ("envoy, benign", lambda: self.envoy_check("/shop/item?id=42", "700k", "X-Request-Id: big-ok"), 200, b"OK"),
            ("envoy, attack", lambda: self.envoy_check(fw.SQLI, "700k", "X-Request-Id: big-sqli"), 401, DENY),
            ("envoy response log", lambda: self.envoy_check(
                "/shop/item?id=42", "700k", "X-Request-Id: big-ok", "X-Qz-Sensor: envoy", "X-Qz-Status: 200"),
             200, b"OK"),
            ("nginx, benign", lambda: self.nginx_check("/shop/item?id=42", "2m"), 200, b"OK"),
            ("nginx, attack", lambda: self.nginx_check(fw.SQLI, "2m"), 401, DENY),
        ]
        for name, call, status, body in cases:
            self.assertEqual(call(), (status, body), name)
        stats = self.listener_stats()
        grew = lambda key: stats.get(key, 0) - before.get(key, 0)
        self.assertEqual(grew("EnvoyDownStreamPartialBodies"), 3, stats)
        self.assertEqual(grew("NginxDownStreamPartialBodies"), 2, stats)
        self.assertEqual(grew("EnvoyDownStreamBodiesTooLarge"), 0, stats)
        self.assertEqual(grew("NginxDownStreamBodiesTooLarge"), 0, stats)
        self.daemon.wait_for_line("init_envoy_downstream: request bodies over the cap of 524288 bytes judged on their first bytes:")
        self.daemon.wait_for_line("init_nginx_downstream: request bodies over the cap of 1048576 bytes judged on their first bytes:")
        # The records went up as partial: their body is not uploaded.
        deadline = time.time() + 10
        ids = {}
        while time.time() < deadline and not {"big-ok", "big-sqli"} <= ids.keys():
            time.sleep(0.05)
            ids = {r.get("Id"): r for r in self.cloud.records()}
        self.assertIn("big-sqli", ids)
        self.assertNotIn("a" * 1000, json.dumps(ids["big-sqli"]))

    def test_other_checks_on_the_shared_routes_over_the_cap(self):
        # A Kong-format check carries the request in a JSON text whose body
        # comes last: cut at the cap, or compressed and inflating past the
        # post limit, it is read from the text before the cut. A Software AG check carries the client's body itself. Both
        # are judged like the NGINX check, on the ports serving the shared
        # routes, each with its own cap.
        def kong(port, uri):
            body = json.dumps({"request": {"uri": uri, "method": "POST",
                                           "headers": {"host": "shop.example", "content-type": "text/plain"},
                                           "body": "a" * (2048 * KIB)}})
            path = os.path.join(self.tmp, "kong-check")
            with open(path, "w") as f:
                f.write(body)
            return curl("-H", "Content-Type: application/json", "--data-binary", "@" + path,
                        "http://127.0.0.1:%d/auth?sensor=kong" % port)

        def kong_gzip(port, uri):
            # Random text does not compress: the post is larger than the
            # NGINX port's cap (cut there) and, whole on the Kong port,
            # inflates past the post limit.
            body = json.dumps({"request": {"uri": uri, "method": "POST",
                                           "headers": {"host": "shop.example", "content-type": "text/plain"},
                                           "body": base64.b64encode(os.urandom(1800 * KIB)).decode()}})
            path = os.path.join(self.tmp, "kong-check.gz")
            with open(path, "wb") as f:
                f.write(gzip.compress(body.encode()))
            return curl("-H", "Content-Type: application/json", "-H", "Content-Encoding: gzip",
                        "--data-binary", "@" + path, "http://127.0.0.1:%d/auth?sensor=kong" % port)

        def softwareag(port, uri):
            # The gateway's check takes its query from the call's own URL.
            path, _, query = uri.partition("?")
            return curl("-X", "POST", "-H", "X-Method: POST", "-H", "X-Req-Uri: " + path,
                        "-H", "X-Req-Host: shop.example", "-H", "Content-Type: application/json",
                        "--data-binary", "@" + self.files["2m+1"],
                        "http://127.0.0.1:%d/agapigwauth?%s" % (port, query))

        before = self.listener_stats()
        cases = [
            ("Kong check on the NGINX port", kong, self.nginx, "NginxDownStream"),
            ("Kong check on the Kong port", kong, self.kong, "KongDownStream"),
            ("gzip Kong check on the NGINX port", kong_gzip, self.nginx, "NginxDownStream"),
            ("gzip Kong check inflating past the limit", kong_gzip, self.kong, None),
            ("Software AG check on the NGINX port", softwareag, self.nginx, "NginxDownStream"),
            ("Software AG check on the Kong port", softwareag, self.kong, "KongDownStream"),
        ]
        partial = {}
        for name, check, port, listener in cases:
            self.assertEqual(check(port, "/shop/item?id=42"), (200, b"OK"), name)
            self.assertEqual(check(port, fw.SQLI), (401, DENY), name)
            if listener:
                partial[listener] = partial.get(listener, 0) + 2
        stats = self.listener_stats()
        for listener, n in partial.items():
            self.assertEqual(stats.get(listener + "PartialBodies", 0) - before.get(listener + "PartialBodies", 0), n,
                             stats)
            self.assertEqual(stats.get(listener + "BodiesTooLarge", 0), before.get(listener + "BodiesTooLarge", 0))

    def test_log_posts_over_the_cap_keep_their_413_and_are_counted(self):
        before = self.listener_stats()
        post = lambda port, path, body: curl("-X", "POST", "--data-binary", "@" + self.files[body],
                                             "http://127.0.0.1:%d%s" % (port, path))
        self.assertEqual(post(self.kong, "/kong", "2m+1")[0], 413)
        self.assertEqual(post(self.nginx_log, "/nginxlog", "2m+1")[0], 413)
        self.assertEqual(post(self.nginx_log, "/nginxlog", "2m+1")[0], 413)
        # At the cap itself a post is taken.
        self.assertEqual(post(self.kong, "/kong", "2m"), (200, b"OK"))
        stats = self.listener_stats()
        grew = lambda key: stats.get(key, 0) - before.get(key, 0)
        self.assertEqual(grew("KongDownStreamBodiesTooLarge"), 1, stats)
        self.assertEqual(grew("NginxAccessLogBodiesTooLarge"), 2, stats)
        self.assertEqual(grew("KongDownStreamPartialBodies"), 0, stats)
        self.daemon.wait_for_line("init_kong_downstream: request bodies over the cap of 2097152 bytes refused (413):")
        self.daemon.wait_for_line("init_nginx_accesslog: request bodies over the cap of 2097152 bytes refused (413):")

    def test_nginx_auth_request_guards_a_large_upload(self):
        if not shutil.which("nginx"):
            if os.environ.get("CI") == "true":
                self.fail("CI=true needs nginx")
            self.skipTest("no nginx")
        nginx = Nginx(self.nginx, self.nginx_log, UPLOAD_CONF)
        try:
            url = "http://127.0.0.1:%d" % nginx.port
            self.assertEqual(curl("--data-binary", "@" + self.files["2m"], url + "/shop/upload?id=42")[0], 201)
            self.assertEqual(curl("--data-binary", "@" + self.files["2m"], url + fw.SQLI)[0], 401)
        finally:
            nginx.stop()


if __name__ == "__main__":
    unittest.main()
