"""User identity from outside: Kong logs of an application with configured
user-id locations reach the cloud with the user id and where it was found,
the learned locations show through dp-dumplocationcache, and the
credentials that yielded a user are hashed or redacted before upload."""

import base64
import json
import os
import signal
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj, separators=(",", ":")).encode()).rstrip(b"=").decode()


JWT = b64url({"alg": "HS256", "typ": "JWT"}) + "." + b64url({"sub": "alice", "iat": 1700000000}) + ".c2lnbmF0dXJl"


def kong_log(uri, rid, headers, client):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers)
    return {
        "request": {"uri": uri, "method": "GET", "headers": h},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": {"ok": 1}},
        "client_ip": client,
        "started_at": 1700000000000,
    }


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def command(port, name, body=""):
    out = subprocess.run(["curl", "-s", "-X", "POST", "-d", body, "http://127.0.0.1:%d/%s" % (port, name)],
                         capture_output=True, check=True, timeout=20).stdout
    return json.loads(out)


def write_tree(policy_dir, globalconfig):
    locations = [
        {"loc": "req.query", "sub-location": "uid", "api-list": ["*"]},
        {"loc": "req.header", "sub-location": "X-User-Id", "api-list": ["*"]},
        {"loc": "req.header", "sub-location": "Authorization", "type": "jwt", "jwt-sub-key": "sub",
         "api-list": ["*"]},
        {"loc": "req.header", "sub-location": "cookie.sid", "api-list": ["*"]},
    ]
    policy = {
        "version": 1,
        "applications": ["global", "shopApp"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": dict({"mode": "Detection"}, **globalconfig),
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/shop/*"], "application": "shopApp", "action": "Detection"}]},
        },
        # Sessions by client address: each record below comes from its own.
        "shopApp": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"XFFIPSessionID": "yes"},
                    "metadata": [{"name": "user_id", "locations": locations}]},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": [{"api-name": "GET /shop/users/{id}", "apiid": 7}]}, f)


class UserIdentityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.port, cls.dp = cls.daemon.kong_port, cls.daemon.rest_port
        write_tree(cls.daemon.policy_dir, {})
        cls.daemon.start()
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(cls.port)
        wait_port(cls.dp)
        cls.sent = 0

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def send(self, rid, headers, uri="/shop/users/42"):
        """Posts one Kong log and answers its uploaded record."""
        type(self).sent += 1
        client = "203.0.113.%d" % self.sent
        self.assertEqual(post(self.port, "/mergedlog", json.dumps([kong_log(uri, rid, headers, client)]).encode()),
                         (200, b"OK"))
        recs = {r["Id"]: r for r in self.cloud.wait_for_records(self.sent)}
        self.assertIn(rid, recs, self.daemon.lines()[-30:])
        return recs[rid]

    def test_1_query_before_header_and_both_learned(self):
        r = self.send("uid-1", {"X-User-Id": "h1"}, "/shop/users/42?uid=u1")
        self.assertEqual(r["user_id"], "u1")
        self.assertEqual(r["MetaDataMap"]["user_id_source"], "Request.Query.uid")
        learned = command(self.dp, "dp-dumplocationcache", '{"app":"shopApp","apiid":"7"}')
        self.assertEqual(learned["app"], "shopApp")
        self.assertEqual(learned["apiid"], 7)
        self.assertEqual([(l["loc"], l["sub_location"]) for l in learned["user_id"]],
                         [(3, "uid"), (1, "X-User-Id")])
        self.assertEqual(learned["session_key"], [])
        counts = command(self.dp, "dp-dumplocationcache", '{"app":"shopApp"}')
        self.assertEqual(counts["apis"]["7"]["user_id"], 2)
        self.assertEqual(command(self.dp, "dp-dumplocationcache", '{"apiid":"7"}'),
                         {"message": "app name is required"})

    def test_2_bearer_jwt_is_hashed_by_default(self):
        r = self.send("jwt-hash", {"Authorization": "Bearer " + JWT})
        self.assertEqual(r["user_id"], "alice")
        self.assertEqual(r["MetaDataMap"]["user_id_source"], "Request.Header.Authorization.sub")
        self.assertRegex(r["Req.Header.authorization"], r"^hash:[0-9a-f]{64}$")
        self.assertNotIn(JWT, json.dumps(r))

    def test_3_markers_name_the_token_form_without_hashing(self):
        first = len(self.daemon.lines())
        write_tree(self.daemon.policy_dir, {"hash-tokens": "no"})
        self.daemon.signal(signal.SIGUSR2)
        self.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shopApp-", start=first)
        r = self.send("jwt-marker", {"Authorization": "Bearer " + JWT})
        self.assertEqual(r["user_id"], "alice")
        self.assertEqual(r["Req.Header.authorization"], "[REDACTED][Type:bearer.jwt]")
        r = self.send("cookie-marker", {"Cookie": "a=1; SID=xyz; flag"})
        self.assertEqual(r["user_id"], "xyz")
        self.assertEqual(r["Req.Header.cookie"], "a=1; sid=[REDACTED][Type:custom]; flag")


if __name__ == "__main__":
    unittest.main()
