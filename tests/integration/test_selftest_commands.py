"""The self-test commands and the profiler, from outside: two test requests
reach the fake cloud, the route-tree dumps, and a CPU profile of the live
daemon taken with curl."""

import json
import subprocess
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


def curl(url, *args):
    """Runs curl; answers (status, body bytes)."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}"] + list(args) + [url]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=30).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


class SelfTestAndProfilerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.rest, cls.prof = free_port(), free_port()
        env = cls.cloud.daemon_env()
        env.update({k: str(free_port()) for k in (
            "GENERIC_LOG_HTTP_SERVICE_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT", "GRPC_LOG_SERVER_PORT",
            "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
        env.update({"DP_SERVER_PORT": str(cls.rest), "DP_PROFILER_PORT": str(cls.prof), "SAAS_CONNECTOR_LIMIT": "1"})
        cls.daemon = Daemon(env=env).start()
        wait_port(cls.rest)
        wait_port(cls.prof)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def command(self, name):
        return curl("http://127.0.0.1:%d/%s" % (self.rest, name), "-X", "POST")

    def test_two_test_requests_reach_the_cloud(self):
        for _ in range(2):
            self.assertEqual(self.command("dp-test-send-req"), (200, b""))
        recs = [r for r in self.cloud.wait_for_records(2) if r.get("Id") == "testmsgid"]
        self.assertEqual(len(recs), 2, self.cloud.records())
        for r in recs:
            self.assertEqual(r["user_id"], "testuser")

    def test_dumps_map_an_app_without_session_object_to_empty(self):
        code, body = self.command("dp-dump-inferencer")
        self.assertEqual(code, 200)
        dump = json.loads(body)
        self.assertIn("app_domain_config", dump)
        self.assertEqual(dump["app_domain_config"], {})
        code, body = self.command("dp-apiconfig")
        self.assertEqual(code, 200)
        self.assertNotIn("app_domain_config", json.loads(body))

    def test_profiler_listens_on_loopback(self):
        self.daemon.wait_for_line("profiler started: 127.0.0.1 on port: %d" % self.prof)
        code, body = curl("http://127.0.0.1:%d/debug/pprof/" % self.prof)
        self.assertEqual(code, 200)
        self.assertIn(b"profile", body)
        self.assertEqual(curl("http://127.0.0.1:%d/debug/pprof/trace" % self.prof)[0], 501)
        code, body = curl("http://127.0.0.1:%d/debug/pprof/cmdline" % self.prof)
        self.assertTrue(body.endswith(b"dorrik"), body)

    def test_cpu_profile_over_two_seconds(self):
        code, body = curl("http://127.0.0.1:%d/debug/pprof/profile?seconds=2" % self.prof)
        self.assertEqual(code, 200, body[:200])
        # gperftools' CPU profile: header count 0, then 3 header words, version 0.
        self.assertGreater(len(body), 40)
        self.assertEqual(body[:24], (0).to_bytes(8, "little") + (3).to_bytes(8, "little") + (0).to_bytes(8, "little"))
        # The memory map of the process closes the file, for symbolization.
        self.assertIn(b"dorrik", body)


if __name__ == "__main__":
    unittest.main()
