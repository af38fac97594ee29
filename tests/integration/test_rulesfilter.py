"""The rules filter from outside: the policy's rule filters reach the URI
router in force, and the router's self-test commands answer."""

import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, wait_port


def curl(port, path, body=None):
    """POSTs to the command service; answers (status, body text)."""
    cmd = ["curl", "-s", "-X", "POST", "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d/%s" % (port, path)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


POLICY = {
    "version": 1,
    "applications": ["global"],
    "global": {
        "version": 1,
        "localpolicydir": "policy/",
        "globalconfig": {"mode": "Detection"},
        "rule_filters": {
            "version": 2,
            "filters": [
                {"loc": "req.uri", "expr": ["/shop/*", "/cart"], "application": "shopApp", "action": "ModuleActionBlock"},
                {"loc": "req.header", "sub-location": "x-gw", "expr": ["*api*"], "application": "gwApp",
                 "action": "Detection"},
            ],
        },
    },
    "app_domain_config": {},
}


class RulesFilterCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        cls.port = cls.daemon.rest_port
        with open(os.path.join(cls.daemon.policy_dir, "policy.json"), "w") as f:
            json.dump(POLICY, f)
        cls.daemon.start()
        wait_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_self_test_logs_fifteen_passes(self):
        self.assertEqual(curl(self.port, "dp-logconfig", body='{"data":{"level":"info"}}')[0], 200)
        start = len(self.daemon.lines())
        code, text = curl(self.port, "dp-test-rulesfilter")
        self.assertEqual((code, json.loads(text)), (200, {"message": "Test rules filter completed"}))
        self.daemon.wait_for_line("PASSED: Pattern: /test1/test2/test3*", start=start)
        lines = self.daemon.lines()[start:]
        self.assertEqual(sum("PASSED: Pattern: " in l for l in lines), 15)
        self.assertFalse(any("FAILED: Pattern: " in l for l in lines))
        curl(self.port, "dp-logconfig", body='{"data":{"level":"error"}}')

    def test_dump_shows_the_policy_routes(self):
        self.daemon.wait_for_line("rulesFilterPolicyUpdate: filters:{Version:2}")
        code, text = curl(self.port, "dp-dump-rulesfilter-urirouter")
        self.assertEqual(code, 200)
        dump = json.loads(text)
        self.assertEqual(dump["exactMatches"]["/cart"]["application"], "shopApp")
        self.assertEqual(dump["exactMatches"]["/cart"]["action"], 5)
        self.assertEqual(dump["prefixPatterns"][0]["prefix"], "/shop/")
        self.assertEqual(dump["stats"], {"exactMatchCount": 1, "prefixPatternCount": 1, "hasRootWildcard": False})

    def test_performance_check(self):
        for query in ("iterations=abc", "iterations=0"):
            code, text = curl(self.port, "dp-test-rulesfilter-uri-router-performance?" + query)
            self.assertEqual(code, 200)
            reply = json.loads(text)
            self.assertEqual(reply["iterations"], 1000000)
            self.assertTrue(all(r["match"] for r in reply["pathResults"]))
        code, text = curl(self.port, "dp-test-rulesfilter-uri-router-performance?iterations=5000")
        self.assertEqual(json.loads(text)["iterations"], 5000)


if __name__ == "__main__":
    unittest.main()
