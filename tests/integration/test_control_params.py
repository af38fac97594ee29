"""Control parameters from outside: a session's successful "GET /accounts"
teaches the account ids it may read; a later "GET /accounts/{id}" of another
id reaches the cloud with a control-parameter alert, after the alert hold
time or, with no hold time, at once."""

import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

CLIENT = "203.0.113.21"
EXPECTED_DATA = ('{"ControlledParam":{"Name":"Request.Path.id","ActualValue":["99"],"RelationshipId":"r1"},'
                 '"ControllingParams":[{"Name":"Response.Body.accounts.#.id","API":"GET /accounts",'
                 '"ExpectedValue":["42"],"Flags":"ParamMismatch"}]}')
EXPECTED_RULE = {"Rule": "SmartAlert", "PolicyRuleId": 2600000, "Action": "ModuleActionLog",
                 "SubCategory": "SmartAlert_Control_Param", "Data": EXPECTED_DATA}

CONTROL_PARAMS = {"controlled-params-v1": [{"GET /accounts/{id}": [{"Request.Path.id": {
    "relationship_id": "r1",
    "controlling-params-v1": [{"GET /accounts": [
        {"param": "Response.Body.accounts.#.id", "relationship": "equalset"}]}]}}]}]}


def write_tree(policy_dir, hold_ms=None):
    globalconfig = {"mode": "Detection"}
    if hold_ms is not None:
        globalconfig["alert-hold-time-msec"] = str(hold_ms)
    policy = {
        "version": 1,
        "applications": ["global", "bank"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": globalconfig,
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "bank", "action": "Detection"}]},
        },
        "bank": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"XFFIPSessionID": "yes"}},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)


def write_files(policy_dir):
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": [{"api-name": "GET /accounts"}, {"api-name": "GET /accounts/{id}"}]}, f)
    os.makedirs(os.path.join(policy_dir, "control-params"), exist_ok=True)
    with open(os.path.join(policy_dir, "control-params", "control-params.json"), "w") as f:
        json.dump(CONTROL_PARAMS, f)


class ControlParamsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.kong, cls.rest = cls.daemon.kong_port, cls.daemon.rest_port
        write_tree(cls.daemon.policy_dir)
        write_files(cls.daemon.policy_dir)
        cls.daemon.start()
        wait_port(cls.kong)
        wait_port(cls.rest)
        cls.seen = 0
        cls.started = 1700000000000

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def command(self, name):
        cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (self.rest, name)]
        return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)

    def send(self, rid, uri, body):
        """Posts one Kong log of the client, started later than the one before,
        and answers its upload record and how long it took to arrive."""
        ControlParamsTest.started += 1000
        log = {"request": {"uri": uri, "method": "GET", "headers": {"X-Request-Id": rid, "host": "bank.example"}},
               "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": body},
               "client_ip": CLIENT, "started_at": ControlParamsTest.started}
        sent = time.monotonic()
        req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % self.kong, data=json.dumps([log]).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        want = ControlParamsTest.seen + 1
        recs = self.cloud.wait_for_records(want)
        self.assertEqual(len(recs), want, self.daemon.lines()[-30:])
        ControlParamsTest.seen = want
        rec = recs[-1]
        self.assertEqual(rec["Id"], rid)
        return rec, time.monotonic() - sent

    @staticmethod
    def rules(rec):
        return [json.loads(m) for m in rec.get("KelbrinAction.MatchedRules", [])]

    def test_1_learned_ids_guard_the_session_and_a_stranger_is_alerted_after_the_hold(self):
        learned, _ = self.send("cp-1", "/accounts", {"accounts": [{"id": "42"}]})
        self.assertEqual(self.rules(learned), [])

        held, took = self.send("cp-2", "/accounts/99", {"id": "99"})
        meta = held["MetaDataMap"]
        self.assertEqual(meta.get("alerts_held"), "2600000", meta)
        self.assertIn("req_arrival_time", meta)
        self.assertEqual(self.rules(held), [EXPECTED_RULE])
        self.assertGreaterEqual(took, 1.9)
        self.assertLess(took, 5)

        own, _ = self.send("cp-3", "/accounts/42", {"id": "42"})
        self.assertEqual(self.rules(own), [])

    def test_2_without_a_hold_time_the_alert_comes_at_once(self):
        write_tree(self.daemon.policy_dir, hold_ms=0)
        first = len(self.daemon.lines())
        self.daemon.signal(signal.SIGUSR2)
        self.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:bank-", start=first)

        rec, _ = self.send("cp-4", "/accounts/99", {"id": "99"})
        self.assertNotIn("alerts_held", rec["MetaDataMap"])
        self.assertEqual(self.rules(rec), [EXPECTED_RULE])

        stats = self.command("dp-controlparamstats")["controlParamsGlobalStats"]
        for counter in ("CacheUpdates", "APIRelationAlerts", "ParamMismatches", "AlertHeld", "DebouceHandlerCalled"):
            self.assertGreater(stats.get(counter, 0), 0, stats)
        self.assertEqual(stats["AlertHeld"], 1, stats)
        # The held finding counts on both passes, the one raised at once on its own.
        self.assertEqual(stats["APIRelationAlerts"], 3, stats)


if __name__ == "__main__":
    unittest.main()
