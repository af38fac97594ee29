"""An application's API configuration file from outside: every record gets
its API pattern, path parameters and API id, and the path lookup counts what
it found."""

import json
import os
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def kong_log(uri, rid):
    return {
        "request": {"uri": uri, "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def write_tree(policy_dir):
    metadata = [{"name": "user_id", "locations": [{"loc": "query", "sub-location": "uid", "api-list": ["*"]}]}]
    policy = {
        "version": 1,
        "applications": ["global", "shopApp", "bareApp"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/shop/*"], "application": "shopApp", "action": "Detection"}]},
        },
        "shopApp": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {}, "metadata": metadata},
        # Its file is not there.
        "bareApp": {"version": 1, "localpolicydir": os.path.join(policy_dir, "nowhere") + "/", "globalconfig": {}},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": [{"api-name": "GET /shop/users/{id}", "apiid": 7, "services": "waf"},
                                  {"api-name": "GET /shop/health"}]}, f)


class APIConfigFileTest(unittest.TestCase):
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

    def test_records_get_their_api_pattern_and_parameters(self):
        logs = [kong_log("/shop/users/42?uid=9", "users-1"), kong_log("/shop/health", "health-1")]
        self.assertEqual(post(self.port, "/mergedlog", json.dumps(logs).encode()), (200, b"OK"))
        recs = {r["Id"]: r for r in self.cloud.wait_for_records(2)}
        self.assertEqual(sorted(recs), ["health-1", "users-1"], self.daemon.lines()[-30:])
        # The field carries the table as a JSON text.
        self.assertEqual(json.loads(recs["users-1"]["HTTPReq.PathParams"]), {"id": "42"})
        self.assertEqual(recs["users-1"]["APIID"], 7)
        self.assertEqual(recs["health-1"]["HTTPReq.PathParams"], "null")
        self.assertEqual(recs["health-1"]["APIID"], 0)

        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.dp],
                             capture_output=True, check=True, timeout=20).stdout
        stats = json.loads(out)["APIInferencerStatsType"]
        self.assertEqual(stats.get("Match"), 1, stats)
        self.assertEqual(stats.get("PathListNotFound"), 1, stats)

    def test_policy_load_logs_what_is_missing(self):
        self.daemon.wait_for_line("msg=smartdetection: api config not present")
        self.daemon.wait_for_line("msg=metaDataLocationStringToType: unknown location:query")
        self.daemon.wait_for_line("msg=API config file:%snowhere/api_config/api-config.json" % self.daemon.policy_dir)


if __name__ == "__main__":
    unittest.main()
