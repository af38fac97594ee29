"""Broken user authentication from outside: an API marked authenticated and
called without its token is denied in-line when the policy blocks, and
Kong logs without a token, with an expired one or with a JWT whose "kid"
holds a path traversal reach the cloud with their finding and alert. One
daemon serves every case; the policy changes by reload."""

import base64
import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

DENY = b"Unauthorized by Tervolan\n"

MISSING_ENTRY = {
    "Rule": "SmartAlert", "PolicyRuleId": 7000, "Action": "ModuleActionBlock",
    "SubCategory": "Broken_User_Authentication",
    "Data": "{\"BrokenUserAuth\":{\"details\":\"Authenticated API which must always have the authentication token "
            "was called without Authentication Token\",\"name\":\"Missing Token\",\"severity\":\"High\","
            "\"summary\":\"API learned as Authenticated was called without Authentication Attribute\"}}",
}


def jwt(claims, kid=None):
    header = {"alg": "HS256", "typ": "JWT"}
    if kid is not None:
        header["kid"] = kid

    def part(doc):
        return base64.urlsafe_b64encode(json.dumps(doc, separators=(",", ":")).encode()).rstrip(b"=").decode()
    return "%s.%s.c2lnbmF0dXJl" % (part(header), part(claims))


def kong_log(rid, status=200, token=None):
    headers = {"X-Request-Id": rid, "host": "shop.example"}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    return {
        "request": {"uri": "/shop/orders", "method": "GET", "headers": headers},
        "response": {"status": status, "headers": {"content-type": "application/json"}, "body": {"ok": 1}},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def curl(*args):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split(b"\r\n")[0].split()[1]), body


class BrokenUserAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.kong, cls.envoy, cls.rest = cls.daemon.kong_port, cls.daemon.inline_port, cls.daemon.rest_port
        cls.write_tree()
        cls.daemon.start()
        cls.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop-")
        for p in (cls.kong, cls.envoy, cls.rest):
            wait_port(p)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    @classmethod
    def write_tree(cls, action="ModuleActionBlock", switches=None):
        d = cls.daemon.policy_dir
        auth = {"loc": "req.header", "sub-location": "Authorization", "type": "jwt", "api-list": ["*"]}
        policy = {
            "version": 1,
            "applications": ["global", "shop"],
            "global": {
                "version": 1,
                "localpolicydir": d,
                "globalconfig": {"mode": "Detection"},
                "rule_filters": {"version": 1, "filters": [
                    {"loc": "req.uri", "expr": ["/shop/*"], "application": "shop", "action": "Detection"}]},
            },
            "shop": {"version": 1, "localpolicydir": d, "globalconfig": switches or {},
                     "metadata": [{"name": "auth_session_key", "locations": [auth]}],
                     "broken_user_auth": {"enabled": "yes", "action": action, "policyruleid": "7000"}},
            "app_domain_config": {},
        }
        with open(os.path.join(d, "policy.json"), "w") as f:
            json.dump(policy, f)
        os.makedirs(os.path.join(d, "api_config"), exist_ok=True)
        with open(os.path.join(d, "api_config", "api-config.json"), "w") as f:
            json.dump({"api-config": [{"api-name": "GET /shop/orders", "auth-status": "Auth"}]}, f)

    def reload(self, **kw):
        self.write_tree(**kw)
        first = len(self.daemon.lines())
        self.daemon.signal(signal.SIGUSR2)
        self.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop-", start=first)

    def stats(self):
        out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest],
                             capture_output=True, check=True, timeout=20).stdout
        return json.loads(out).get("BrokenUserAuthStats", {})

    def check(self, rid, *headers):
        args = ["--http2-prior-knowledge", "-H", "X-Request-Id: " + rid]
        for h in headers:
            args += ["-H", h]
        return curl(*args, "http://127.0.0.1:%d/shop/orders" % self.envoy)

    def send(self, *logs):
        """Posts Kong logs and answers their upload records by id."""
        req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % self.kong, data=json.dumps(logs).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        want = {l["request"]["headers"]["X-Request-Id"] for l in logs}
        deadline = time.time() + 15
        while time.time() < deadline:
            got = {r["Id"]: r for r in self.cloud.records() if r.get("Id") in want}
            if len(got) == len(want):
                return got
            time.sleep(0.05)
        self.fail("uploads missing: %s; log: %s" % (want - set(got), self.daemon.lines()[-30:]))

    @staticmethod
    def entries(rec):
        return [json.loads(m) for m in rec.get("KelbrinAction.MatchedRules", [])]

    def test_1_inline_check_without_token_is_denied_when_the_policy_blocks(self):
        before = self.stats()
        self.assertEqual(self.check("in-1"), (401, DENY), self.daemon.lines()[-30:])
        after = self.stats()
        self.assertEqual(after.get("Invoked", 0), before.get("Invoked", 0) + 1, after)
        self.assertEqual(after.get("AuthKeyMissing", 0), before.get("AuthKeyMissing", 0) + 1, after)

        self.reload(action="Detection")
        try:
            self.assertEqual(self.check("in-2"), (200, b"OK"))
        finally:
            self.reload()

    def test_2_missing_token_alert_and_failure_responses(self):
        recs = self.send(kong_log("k-200"), kong_log("k-401", status=401))
        ok = recs["k-200"]
        self.assertEqual(ok["MetaDataMap"].get("BUAEvent"), "MissingToken", ok["MetaDataMap"])
        self.assertEqual(self.entries(ok), [MISSING_ENTRY])
        # A failure response: the finding is noted but raises nothing.
        skipped = self.stats().get("SkipErrorResp", 0)
        self.assertGreaterEqual(skipped, 1)
        self.assertEqual(recs["k-401"]["MetaDataMap"].get("BUAEvent"), "MissingToken")
        self.assertEqual(self.entries(recs["k-401"]), [])

        self.reload(switches={"bua-raise-missing-token-4xx": "yes"})
        try:
            again = self.send(kong_log("k-401b", status=401))["k-401b"]
            self.assertEqual(self.entries(again), [MISSING_ENTRY])
            self.assertEqual(self.stats().get("SkipErrorResp", 0), skipped)
        finally:
            self.reload()

    def test_3_expired_token_is_judged_at_the_transaction_start(self):
        rec = self.send(kong_log("k-exp", token=jwt({"sub": "u1", "exp": 1577836800})))["k-exp"]
        self.assertEqual(rec["MetaDataMap"].get("BUAEvent"), "ExpiredToken", rec["MetaDataMap"])
        (entry,) = self.entries(rec)
        self.assertEqual(entry["PolicyRuleId"], 7001)
        details = json.loads(entry["Data"])["BrokenUserAuth"]["details"]
        self.assertIn("\\u003cRequest.Header.Authorization\\u003e", entry["Data"])
        self.assertEqual(details, "Authenticated API was called with expired Authentication Token at location "
                                  "<Request.Header.Authorization>, with expiry UTC 2020-01-01T00:00:00Z and accessed "
                                  "on UTC 2023-11-14T22:13:20Z")
        # Valid at the start of its transaction, however late the log comes.
        valid = self.send(kong_log("k-valid", token=jwt({"sub": "u1", "exp": 1700000100})))["k-valid"]
        self.assertNotIn("BUAEvent", valid["MetaDataMap"])
        self.assertEqual(self.entries(valid), [])

    def test_4_kid_path_traversal_raises_at_once(self):
        future = {"sub": "u1", "exp": 4102444800}
        recs = self.send(kong_log("kid-bad", token=jwt(future, kid="../../etc/passwd")),
                         kong_log("kid-key", token=jwt(future, kid="keys/current")),
                         kong_log("kid-url", token=jwt(future, kid="https://x/y")))
        bad = recs["kid-bad"]
        self.assertEqual(bad["MetaDataMap"].get("jwt_kid_path_traversal"), "true", bad["MetaDataMap"])
        (entry,) = self.entries(bad)
        self.assertEqual(entry["PolicyRuleId"], 7003)
        self.assertEqual(entry["SubCategory"], "Broken_User_Authentication")
        self.assertEqual(json.loads(entry["Data"])["BrokenUserAuth"]["name"], "JWT kid path traversal")
        for rid in ("kid-key", "kid-url"):
            self.assertNotIn("jwt_kid_path_traversal", recs[rid]["MetaDataMap"])
            self.assertEqual(self.entries(recs[rid]), [])

    def test_5_checks_left_to_the_cloud_do_nothing_here(self):
        self.reload(switches={"run-bua-in-saas": "yes"})
        try:
            before = self.stats()
            self.assertEqual(self.check("saas-in"), (200, b"OK"))
            recs = self.send(kong_log("saas-1"), kong_log("saas-2", token=jwt({"exp": 1}, kid="../x")))
            for rec in recs.values():
                self.assertNotIn("BUAEvent", rec["MetaDataMap"])
                self.assertNotIn("jwt_kid_path_traversal", rec["MetaDataMap"])
                self.assertEqual(self.entries(rec), [])
            self.assertEqual(self.stats(), before)
        finally:
            self.reload()


if __name__ == "__main__":
    unittest.main()
