"""The response-code override from outside: an application whose upstream
answers errors inside a 200 names where the real code sits, and the record
reaches the cloud with that code; a body over the parsable limit keeps the
upstream one."""

import json
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def kong_log(uri, rid, body):
    return {
        "request": {"uri": uri, "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": body},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def write_tree(policy_dir):
    locations = [
        {"loc": "resp.body", "sub-location": "error.code", "run-on-status": ["4xx"], "api-list": ["*"]},
        {"loc": "resp.body", "sub-location": "error.code", "run-on-status": ["2xx"], "api-list": ["*"]},
    ]
    policy = {
        "version": 1,
        "applications": ["global", "shopApp"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/shop/*"], "application": "shopApp", "action": "Detection"}]},
        },
        "shopApp": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {},
                    "metadata": [{"name": "response_code", "locations": locations}]},
        "app_domain_config": {},
    }
    with open("%s/policy.json" % policy_dir, "w") as f:
        json.dump(policy, f)


class ResponseCodeOverrideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.port, cls.dp = cls.daemon.kong_port, cls.daemon.rest_port
        write_tree(cls.daemon.policy_dir)
        cls.daemon.start()
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(cls.port)
        wait_port(cls.dp)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def test_body_code_replaces_the_upstream_code(self):
        # The Kong log carries the body as JSON; the record keeps its text.
        compact = {"separators": (",", ":")}
        small = {"error": {"code": 404}}
        # 201 bytes: one over the default limit of 200.
        large = {"error": {"code": 404}, "pad": "p" * (201 - 31)}
        self.assertEqual(len(json.dumps(large, **compact)), 201)
        logs = [kong_log("/shop/orders", "small-1", small), kong_log("/shop/orders", "large-1", large)]
        self.assertEqual(post(self.port, "/mergedlog", json.dumps(logs, **compact).encode()), (200, b"OK"))
        recs = {r["Id"]: r for r in self.cloud.wait_for_records(2)}
        self.assertEqual(sorted(recs), ["large-1", "small-1"], self.daemon.lines()[-30:])

        self.assertEqual(recs["small-1"]["HTTPResp.ResponseCode"], 404)
        meta = recs["small-1"]["MetaDataMap"]
        self.assertEqual(meta.get("other_status_code"), "200", meta)
        self.assertEqual(meta.get("status_code_source"), "Response.Body.error.code", meta)

        self.assertEqual(recs["large-1"]["HTTPResp.ResponseCode"], 200)
        self.assertNotIn("other_status_code", recs["large-1"].get("MetaDataMap") or {})

        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.dp],
                             capture_output=True, check=True, timeout=20).stdout
        stats = json.loads(out)["MetaDataStats"]
        self.assertEqual(stats.get("RespCodeCheckTooLargeBody"), 1, stats)
        self.assertEqual(stats.get("RespCodeExecutionCount"), 1, stats)


if __name__ == "__main__":
    unittest.main()
