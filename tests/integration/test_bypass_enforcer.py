"""The bypass filters and the action enforcer from outside, on one daemon:
Kong logs matching the ingress URL or header filter are not uploaded and
show in the skip commands; an application's IP block list denies in-line
checks, the widest listed network deciding, and an entry whose period runs
out stops blocking."""

import json
import os
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port, write_file
from fake_cloud import FakeCloud

DENY = b"Unauthorized by Tervolan\n"
PERIOD = 1000000000  # seconds a block entry stays in force


def policy(policy_dir):
    return {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection", "action-enforcer-expiry-check-interval": "2"},
            "ingress_filter": {"uribypass": {"regex-1": "^/health", "regex-2": "(unclosed"},
                               "headerbypass": {"x-skip-me": "^yes$"}},
            "rule_filters": {"version": 2, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "ModuleActionLog"}]},
        },
        "shop": {
            "version": 1,
            "globalconfig": {},
            "localpolicydir": policy_dir + "/",
            "action_enforcer": {
                # Long enough for the row stamped 1700000000 to stay in force.
                "blocking-period": str(PERIOD),
                "ipv4-blocklist": {"dir": "enforcer/", "filename": "block.csv"},
                "ipv4-whitelist": {"dir": "enforcer/", "filename": "allow.csv"},
            },
        },
        "app_domain_config": {},
    }



def check(port, client):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "--http2-prior-knowledge",
                          "-H", "X-Forwarded-For: " + client, "-H", "X-Request-Id: chk-%s-%f" % (client, time.time()),
                          "http://127.0.0.1:%d/shop/items" % port], capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def command(port, name, body=None):
    out = subprocess.run(["curl", "-s", "-X", "POST", "--data-binary", body or "", "http://127.0.0.1:%d/%s" % (port, name)],
                         capture_output=True, check=True, timeout=20).stdout
    return json.loads(out)


def kong_log(uri, rid, headers=None):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers or {})
    return {
        "request": {"uri": uri, "method": "GET", "headers": h},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "192.0.2.50",
        "started_at": 1700000000000,
    }


class BypassAndEnforcerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.cloud.__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="1", TRANSACTION_FLUSH_WAIT="0"))
        cls.envoy, cls.kong, cls.rest = cls.daemon.inline_port, cls.daemon.kong_port, cls.daemon.rest_port
        pd = cls.daemon.policy_dir
        write_file(os.path.join(pd, "policy.json"), json.dumps(policy(pd)))
        # 172.16.0.0/12 was listed so long ago that it expires six seconds from now.
        write_file(os.path.join(pd, "enforcer", "block.csv"),
              "1700000000,7,10.0.0.0/8\n0,8,10.0.0.1\n%d,9,172.16.0.0/12\n" % (int(time.time()) - PERIOD + 6))
        write_file(os.path.join(pd, "enforcer", "allow.csv"), "0,3,10.1.0.0/16\n")
        cls.daemon.start()
        try:
            cls.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop------------------")
            for p in (cls.envoy, cls.kong, cls.rest):
                wait_port(p)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def test_ingress_filters_skip_kong_logs(self):
        self.daemon.wait_for_line("Filter exp: (unclosed , Couldnt compile regex expression: ")
        for uri, rid, headers in (("/healthz", "k-url", None), ("/api/items", "k-header", {"X-Skip-Me": "yes"}),
                                  ("/api/health", "k-kept", None)):
            self.assertEqual(post(self.kong, "/mergedlog", json.dumps(kong_log(uri, rid, headers)).encode()),
                             (200, b"OK"))
        self.cloud.wait_for_records(1)
        ids = {r.get("Id") for r in self.cloud.records()}
        self.assertIn("k-kept", ids)
        self.assertNotIn("k-url", ids)
        self.assertNotIn("k-header", ids)

        stats = command(self.rest, "dp-debugstats")["IngressFilterStats"]
        self.assertEqual((stats.get("URLSkipped"), stats.get("HeaderSkipped"), stats.get("CompileFailed")), (1, 1, 2))

        skips = command(self.rest, "dp-dump-filter-skips")
        self.assertEqual(skips["total_entries"], 2)
        self.assertEqual(skips["filter_skip_entries"]["url_filter_skip"]["matched_expr"], "^/health")
        self.assertEqual(skips["filter_skip_entries"]["header_filter_skip"]["header_value"], "yes")
        self.assertEqual(command(self.rest, "dp-clear-filter-skips"), {"message": "Filter skip debug entries cleared"})
        self.assertEqual(command(self.rest, "dp-dump-filter-skips"), {"filter_skip_entries": {}, "total_entries": 0})

    def test_ip_block_list(self):
        self.daemon.wait_for_line("Couldnt parser blocking IP key:10.0.0.1 error:")
        before = command(self.rest, "dp-debugstats").get("ActionEnforcerStats", {}).get("IPBlocked", 0)
        self.assertEqual(check(self.envoy, "10.1.2.3"), (401, DENY))  # the /8 block; the /16 allow is narrower
        self.assertEqual(command(self.rest, "dp-debugstats")["ActionEnforcerStats"]["IPBlocked"], before + 1)
        self.assertEqual(check(self.envoy, "192.0.2.1"), (200, b"OK"))

        dump = command(self.rest, "dp-action-enforcer-policy", '{"app":"shop"}')
        self.assertEqual(dump["IPContextMap"]["10.0.0.0/8"]["Context"], 7)
        self.assertEqual(dump["IPContextMap"]["10.1.0.0/16"]["Action"], 3)
        self.assertEqual(command(self.rest, "dp-action-enforcer-policy", '{"app":"nosuch"}'), {})

    def test_expired_entry_stops_blocking(self):
        self.assertEqual(check(self.envoy, "172.16.5.5"), (401, DENY))
        deadline = time.time() + 30
        while check(self.envoy, "172.16.5.5")[0] == 401:
            self.assertLess(time.time(), deadline, "the entry never expired")
            time.sleep(0.5)
        dump = command(self.rest, "dp-action-enforcer-policy", '{"app":"shop"}')
        self.assertNotIn("172.16.0.0/12", dump["IPContextMap"])


if __name__ == "__main__":
    unittest.main()
