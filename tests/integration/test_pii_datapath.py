"""Personal data leaves the daemon masked and redacted: Kong logs of an
application with static PII rules reach the fake cloud with their query,
JSON body and headers rewritten, and the per-API statistics count the hits."""

import base64
import json
import os
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

USERS = {"users": [{"email": "alice@x.io", "name": "a"}, {"email": "bob@y.org", "name": "b"},
                   {"email": "carol@z.net", "name": "c"}]}

ENTITY_INFO = {
    "entity-1": {"name": "EMAIL", "mask-value": "#", "mask-characters": "4", "objective": "anonymized"},
    "static-entity-1": {"action": "apply", "endpoint": "POST /users", "location": "Request.body",
                        "param-name": "users.#.email", "pii-type": "EMAIL"},
    "static-entity-2": {"action": "apply", "endpoint": "POST /users", "location": "Request.header",
                        "param-name": "x-user-email", "pii-type": "EMAIL"},
    "static-entity-3": {"action": "apply", "endpoint": "POST /users", "location": "Request.query",
                        "param-name": "email", "pii-type": "EMAIL"},
}


def kong_log(uri, rid, headers, body):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers)
    return {
        "request": {"uri": uri, "method": "POST", "headers": h, "body": body},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": {}},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def req_body(rec):
    """The uploaded request body (its bytes are base64 in the record)."""
    return json.loads(base64.b64decode(rec["HTTPReq.Body"]))


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def command(port, name):
    out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (port, name)],
                         capture_output=True, check=True, timeout=20).stdout
    return json.loads(out)


def write_tree(policy_dir):
    anonymizer = {"version": "1", "headersredacted": "x-secret"}
    policy = {
        "version": 1,
        "applications": ["global", "shop", "plain"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/users*"], "application": "shop", "action": "Detection"},
                {"loc": "req.uri", "expr": ["/v2/*"], "application": "plain", "action": "Detection"}]},
        },
        "shop": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {}, "anonymizer": anonymizer},
        "plain": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"redaction": "no"},
                  "anonymizer": anonymizer},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": [{"api-name": "POST /users", "complete-message": "yes"},
                                  {"api-name": "POST /v2/users", "complete-message": "yes"}]}, f)
    os.makedirs(os.path.join(policy_dir, "pii"), exist_ok=True)
    with open(os.path.join(policy_dir, "pii", "entity-info.json"), "w") as f:
        json.dump(ENTITY_INFO, f)


class PIIDataPathTest(unittest.TestCase):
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
        logs = [
            kong_log("/users?email=a@b.c", "masked-1",
                     {"content-type": "application/json", "X-Secret": "s3cr3t", "X-User-Email": "user@x.io"}, USERS),
            kong_log("/v2/users?email=a@b.c", "plain-1", {"content-type": "application/json", "X-Secret": "s3cr3t"},
                     USERS),
        ]
        assert post(cls.port, "/mergedlog", json.dumps(logs).encode()) == (200, b"OK")
        cls.recs = {r["Id"]: r for r in cls.cloud.wait_for_records(2)}

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def test_query_body_and_headers_reach_the_cloud_masked(self):
        r = self.recs.get("masked-1")
        self.assertIsNotNone(r, self.daemon.lines()[-30:])
        body = req_body(r)
        self.assertEqual([u["email"] for u in body["users"]], ["####e@x.io", "####y.org", "####l@z.net"])
        self.assertEqual([u["name"] for u in body["users"]], ["a", "b", "c"])
        self.assertEqual(r["HTTPReq.Query"], "email=####c")
        extra = json.loads(r["Req.Header.extra"])
        self.assertEqual(extra["X-Secret"], "[REDACTED]")
        self.assertEqual(extra["X-User-Email"], "####@x.io")
        raw = json.dumps(r) + json.dumps(body)
        for clear in ("alice@x.io", "s3cr3t", "user@x.io"):
            self.assertNotIn(clear, raw)

        stats = command(self.dp, "dp-piicachestats")["shop"]["pii cache stats"]
        request, _ = stats["POST /users"]
        self.assertEqual(request["EntityStats"]["users.#.email"],
                         {"Where": "body", "EntityType": "EMAIL", "HitCount": 3})
        # One per record of the API so far (the record without a content
        # type may have come already; its body adds nothing above).
        self.assertIn(request["EntityStats"]["email.#"]["HitCount"], (1, 2))
        self.assertEqual(request["EntityStats"]["X-User-Email"]["HitCount"],
                         request["EntityStats"]["email.#"]["HitCount"])

    def test_header_stays_when_the_application_turns_redaction_off(self):
        r = self.recs.get("plain-1")
        self.assertIsNotNone(r, self.daemon.lines()[-30:])
        self.assertEqual(json.loads(r["Req.Header.extra"])["X-Secret"], "s3cr3t")
        # No rules for its API: nothing else changes either.
        self.assertEqual(r["HTTPReq.Query"], "email=a@b.c")

    def test_json_body_without_content_type_is_not_rewritten(self):
        before = command(self.dp, "dp-debugstats")["PIIGlobalStats"].get("PIIUnsupportedContentBypass", 0)
        log = kong_log("/users?email=a@b.c", "untyped-1", {"X-User-Email": "user@x.io"}, USERS)
        self.assertEqual(post(self.port, "/mergedlog", json.dumps([log]).encode()), (200, b"OK"))
        recs = {x["Id"]: x for x in self.cloud.wait_for_records(len(self.recs) + 1)}
        r = recs.get("untyped-1")
        self.assertIsNotNone(r, self.daemon.lines()[-30:])
        self.assertEqual(req_body(r), USERS)
        # Its query and headers are still treated.
        self.assertEqual(r["HTTPReq.Query"], "email=####c")
        self.assertEqual(json.loads(r["Req.Header.extra"])["X-User-Email"], "####@x.io")
        after = command(self.dp, "dp-debugstats")["PIIGlobalStats"]["PIIUnsupportedContentBypass"]
        self.assertEqual(after, before + 1)


if __name__ == "__main__":
    unittest.main()
