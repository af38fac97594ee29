"""The smart engine from outside: Kong logs of one client (one session by
its address) of an application with identity, response-size and IDOR
models raise the identity, excessive-data and pollution alerts, and the
operator commands show the counters."""

import base64
import json
import os
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

CLIENT = "203.0.113.9"

MODELS = {
    "identity-params": {"policyruleid": "4100", "action": "Detection", "params_v1": [
        {"GET /profile": [{"param": "Request.Header.X-Account", "relationship_id": "r1"}]}]},
    "response-size-controlling-model": {"policyruleid": "4200", "action": "Detection", "API": [
        {"GET /items": [{"Response.Body.count": {"min_value": "10", "max_value": "20", "corr_val": "0",
                                                 "relationship_id": "r2"}}]}]},
}


def kong_log(rid, uri, headers=None, resp_body=None, req_body=None):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers or {})
    req = {"uri": uri, "method": "GET", "headers": h}
    if req_body is not None:
        h["content-type"] = "application/json"
        req["body64"] = base64.b64encode(req_body.encode()).decode()
    return {
        "request": req,
        "response": {"status": 200, "headers": {"content-type": "application/json"},
                     "body": resp_body if resp_body is not None else {"ok": 1}},
        "client_ip": CLIENT,
        "started_at": 1700000000000,
    }


def write_tree(policy_dir):
    policy = {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "Detection"}]},
        },
        "shop": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"XFFIPSessionID": "yes"},
                 "models": MODELS,
                 "idor": {"enabled": "yes", "policy": {
                     "query": {"policyruleid": "5100", "action": "Detection"},
                     "json": {"policyruleid": "5200", "action": "Detection"}}}},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": [{"api-name": "GET /profile"}, {"api-name": "GET /items"}]}, f)


class SmartEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.kong, cls.rest = cls.daemon.kong_port, cls.daemon.rest_port
        write_tree(cls.daemon.policy_dir)
        cls.daemon.start()
        for p in (cls.kong, cls.rest):
            wait_port(p)
        cls.seen = 0

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def command(self, name):
        cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (self.rest, name)]
        return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)

    def send(self, log):
        """Posts one Kong log and answers its upload record."""
        req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % self.kong, data=json.dumps([log]).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        want = SmartEngineTest.seen + 1
        recs = self.cloud.wait_for_records(want)
        self.assertEqual(len(recs), want, self.daemon.lines()[-30:])
        SmartEngineTest.seen = want
        return recs[-1]

    @staticmethod
    def rules(rec):
        return [json.loads(m) for m in rec.get("KelbrinAction.MatchedRules", [])]

    def test_1_an_identity_parameter_that_changes_within_the_session(self):
        self.assertEqual(self.rules(self.send(kong_log("p-1", "/profile", {"X-Account": "ab"}))), [])
        self.assertEqual(self.rules(self.send(kong_log("p-2", "/profile", {"X-Account": "AB"}))), [])
        rec = self.send(kong_log("p-3", "/profile", {"X-Account": "cd"}))
        self.assertEqual(self.rules(rec), [{
            "Rule": "SmartAlert", "PolicyRuleId": 4100, "Action": "ModuleActionLog",
            "SubCategory": "Parameter_Linked_With_Identity_Changed",
            "Data": '{"ControlledParam":{"ActualValue":["cd"],"ExpectedValue":["ab"],'
                    '"Name":"Req.Header.X-Account","RelationshipId":"r1"}}'}])
        stats = self.command("dp-identityrcstats")["PerAPIIdentity"]
        for key, want in (("Invoked", 3), ("CacheMatch", 1), ("CacheMisMatch", 1), ("CacheUpdated", 1),
                          ("AlertRaised", 1)):
            self.assertEqual(stats[key], want, stats)
        self.assertNotIn("PolicyVersion", stats)

    def test_2_a_response_value_far_above_its_range(self):
        rec = self.send(kong_log("i-1", "/items", resp_body={"count": 121}))
        rules = self.rules(rec)
        self.assertEqual(len(rules), 1, rules)
        self.assertEqual(rules[0]["SubCategory"], "Excessive_Data")
        self.assertEqual(rules[0]["PolicyRuleId"], 4200)
        self.assertEqual(rules[0]["Data"], '{"ResponseControl":{"ActualValue":["121"],"MaxVal":["20"],'
                                           '"MinVal":["10"],"Name":"Resp.Body.count","RelationshipId":"r2"}}')
        self.assertEqual(self.rules(self.send(kong_log("i-2", "/items", resp_body={"count": 120}))), [])
        self.assertEqual(self.command("dp-identityrcstats")["ResponseControlling"]["AlertRaised"], 1)

    def test_3_repeated_query_parameters_and_json_keys(self):
        rec = self.send(kong_log("q-1", "/items?id=1&id=2", resp_body={"count": 15}))
        rules = self.rules(rec)
        self.assertEqual(rules, [{"Rule": "SmartAlert", "PolicyRuleId": 5100, "Action": "ModuleActionLog",
                                  "SubCategory": "IDOR_QUERY_POLLUTION", "Data": '{"IDOR":{"Name":"id"}}'}])
        self.assertEqual(rec["MetaDataMap"].get("idor_query"), "aWQ9MSZpZD0y", rec["MetaDataMap"])

        rec = self.send(kong_log("j-1", "/items", resp_body={"count": 15}, req_body='{"x":{"b":1,"b":2}}'))
        rules = self.rules(rec)
        self.assertEqual(len(rules), 1, rules)
        self.assertEqual(rules[0]["SubCategory"], "IDOR_JSON_POLLUTION")
        self.assertEqual(rules[0]["PolicyRuleId"], 5200)
        self.assertEqual(rules[0]["Data"], '{"IDOR":{"Name":"x.b"}}')
        pollution = self.command("dp-debugdump")["JSONPollutionGlobalStatsType"]
        self.assertEqual(pollution.get("InvalidJsonBodyalert"), 1, pollution)
        self.assertEqual(pollution.get("InvalidQueryAlert"), 1, pollution)


if __name__ == "__main__":
    unittest.main()
