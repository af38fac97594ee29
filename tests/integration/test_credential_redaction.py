"""Credentials and personal data reach the fake cloud hashed or redacted,
never in clear: every record of a session over the Kong port (not only the
one that taught the session its user), under the hash type "none" and with
hashing of tokens off, and while "dp-piicacheclear" is posted again and
again."""

import base64
import json
import os
import signal
import subprocess
import threading
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj, separators=(",", ":")).encode()).rstrip(b"=").decode()


SIGNATURE = "c2lnbmF0dXJlLXNlY3JldC12YWx1ZQ"
JWT = b64url({"alg": "HS256", "typ": "JWT"}) + "." + b64url({"sub": "alice", "iat": 1700000000}) + "." + SIGNATURE
COOKIE = "CK-SECRET-77"


def kong_log(uri, rid, headers, client, method="GET", body=None):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers)
    req = {"uri": uri, "method": method, "headers": h}
    if body is not None:
        req["body"] = body
    return {
        "request": req,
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


def uploaded_text(rec):
    """The record as uploaded, with its base64 bodies decoded beside it."""
    parts = [json.dumps(rec)]
    for key in ("HTTPReq.Body", "HTTPResp.Body"):
        if rec.get(key):
            parts.append(base64.b64decode(rec[key]).decode("utf-8", "replace"))
    return "\n".join(parts)


def write_tree(policy_dir, globalconfig, apps, entity_info=None, api_config=None):
    """`apps`: name -> (URI pattern, user-id locations)."""
    policy = {
        "version": 1,
        "applications": ["global"] + list(apps),
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": dict({"mode": "Detection"}, **globalconfig),
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": [uri], "application": name, "action": "Detection"}
                for name, (uri, _) in apps.items()]},
        },
        "app_domain_config": {},
    }
    for name, (_, locations) in apps.items():
        app = {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"XFFIPSessionID": "yes"},
               "metadata": [{"name": "user_id", "locations": locations}]}
        if entity_info is not None:
            app["anonymizer"] = {"version": "1", "entity-info": entity_info}
        policy[name] = app
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    os.makedirs(os.path.join(policy_dir, "api_config"), exist_ok=True)
    with open(os.path.join(policy_dir, "api_config", "api-config.json"), "w") as f:
        json.dump({"api-config": api_config or []}, f)


AUTH_LOCATION = {"loc": "req.header", "sub-location": "Authorization", "type": "jwt", "jwt-sub-key": "sub",
                 "api-list": ["*"]}
COOKIE_LOCATION = {"loc": "req.header", "sub-location": "cookie.sid", "api-list": ["*"]}


class DaemonCase(unittest.TestCase):
    """One daemon for the class, with the policy tree `write` makes."""

    @classmethod
    def write(cls, policy_dir):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.port, cls.dp = cls.daemon.kong_port, cls.daemon.rest_port
        cls.write(cls.daemon.policy_dir)
        cls.daemon.start()
        try:
            cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
            wait_port(cls.port)
            wait_port(cls.dp)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def send(self, logs):
        """Posts the Kong logs and answers their uploaded records by id."""
        self.assertEqual(post(self.port, "/mergedlog", json.dumps(logs).encode()), (200, b"OK"))
        ids = [l["request"]["headers"]["X-Request-Id"] for l in logs]
        deadline = time.time() + 20
        while time.time() < deadline:
            recs = {r["Id"]: r for r in self.cloud.records()}
            if all(i in recs for i in ids):
                return [recs[i] for i in ids]
            time.sleep(0.05)
        self.fail("records %s not uploaded; log:\n%s" % (ids, "\n".join(self.daemon.lines()[-30:])))


class SessionRecordsTest(DaemonCase):
    """A session learns its user from its first record; its later records
    skip the identity lookup and must be redacted all the same."""

    @classmethod
    def write(cls, policy_dir):
        write_tree(policy_dir, {}, {"shopApp": ("/shop/*", [AUTH_LOCATION]), "cartApp": ("/cart/*", [COOKIE_LOCATION])},
                   api_config=[{"api-name": "GET /shop/users/{id}", "apiid": 7},
                               {"api-name": "GET /cart/items", "apiid": 8}])

    def session(self, uri, client, headers, field, want, clear):
        for n in (2, 20):
            logs = [kong_log(uri, "%s-%d-%d" % (client, n, i), headers, client) for i in range(n)]
            recs = self.send(logs)
            for r in recs:
                self.assertRegex(r[field], want, r["Id"])
                # A value that names the user is the record's user id by
                # design; it goes nowhere else.
                rest = {k: v for k, v in r.items() if k != "user_id"}
                self.assertNotIn(clear, uploaded_text(rest), r["Id"])
            self.assertEqual(recs[0]["user_id"], recs[-1]["user_id"])

    def test_authorization_only_as_user_id_location(self):
        self.session("/shop/users/42", "203.0.113.10", {"Authorization": "Bearer " + JWT},
                     "Req.Header.authorization", r"^hash:[0-9a-f]{64}$", SIGNATURE)
        # A second session of the same API finds the location learned and
        # is redacted alike.
        self.session("/shop/users/43", "203.0.113.11", {"Authorization": "Bearer " + JWT},
                     "Req.Header.authorization", r"^hash:[0-9a-f]{64}$", SIGNATURE)

    def test_cookie_as_user_id_location(self):
        self.session("/cart/items", "203.0.113.20", {"Cookie": "theme=dark; sid=" + COOKIE},
                     "Req.Header.cookie", r"^theme=dark; sid=hash:[0-9a-f]{64}$", COOKIE)


NATID_ENTITY = {
    "entity-1": {"name": "NATID", "mask-value": "#", "mask-characters": "4", "objective": "hash"},
    "static-entity-1": {"action": "apply", "endpoint": "POST /shop/orders", "location": "Request.body",
                        "param-name": "natid", "pii-type": "NATID"},
    "static-entity-2": {"action": "apply", "endpoint": "POST /shop/orders", "location": "Request.query",
                        "param-name": "ssn", "pii-type": "NATID"},
}
ORDERS = [{"api-name": "POST /shop/orders", "complete-message": "yes"}]


class HashSettingsTest(DaemonCase):
    """Without a hash (the type "none", or hashing of tokens off) no redacted
    value goes up as sent: the markers replace them."""

    @classmethod
    def write(cls, policy_dir):
        write_tree(policy_dir, {"token-redaction-hash-type": "none"},
                   {"shopApp": ("/shop/*", [AUTH_LOCATION, COOKIE_LOCATION])}, NATID_ENTITY, ORDERS)

    def order(self, rid, client):
        return kong_log("/shop/orders?ssn=QSECRET-9", rid,
                        {"Authorization": "Bearer " + JWT, "Cookie": "sid=" + COOKIE,
                         "content-type": "application/json"},
                        client, method="POST", body={"natid": "BSECRET-9", "n": 1})

    def test_1_hash_type_none_sends_markers(self):
        self.daemon.wait_for_line("token-redaction-hash-type is none")
        # A new session, then a known one.
        for r in self.send([self.order("none-1", "198.51.100.1")]) + self.send([self.order("none-2", "198.51.100.1")]):
            text = uploaded_text(r)
            for clear in (JWT, SIGNATURE, COOKIE, "QSECRET-9", "BSECRET-9"):
                self.assertNotIn(clear, text, r["Id"])
            self.assertEqual(r["Req.Header.authorization"], "[REDACTED][Type:bearer.jwt]")
            self.assertEqual(r["Req.Header.cookie"], "sid=[REDACTED][Type:custom]")
            self.assertEqual(r["HTTPReq.Query"], "ssn=[REDACTED][pii]")
            self.assertEqual(json.loads(base64.b64decode(r["HTTPReq.Body"]))["natid"], "[REDACTED][pii]")

    def test_2_hash_tokens_no_redacts_a_json_hash_objective(self):
        first = len(self.daemon.lines())
        write_tree(self.daemon.policy_dir, {"hash-tokens": "no"},
                   {"shopApp": ("/shop/*", [AUTH_LOCATION, COOKIE_LOCATION])}, NATID_ENTITY, ORDERS)
        self.daemon.signal(signal.SIGUSR2)
        self.daemon.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shopApp-", start=first)
        r = self.send([self.order("nohash-1", "198.51.100.2")])[0]
        self.assertEqual(json.loads(base64.b64decode(r["HTTPReq.Body"])), {"natid": "[REDACTED][pii]", "n": 1})
        self.assertEqual(r["HTTPReq.Query"], "ssn=[REDACTED][pii]")
        self.assertEqual(r["Req.Header.authorization"], "[REDACTED][Type:bearer.jwt]")
        self.assertNotIn("BSECRET-9", uploaded_text(r))


class CacheClearRaceTest(DaemonCase):
    """Clearing the PII caches every 10 ms while records flow: the rules stay,
    so every record is redacted."""

    @classmethod
    def write(cls, policy_dir):
        entity = {
            "entity-1": {"name": "NATID", "mask-value": "#", "mask-characters": "4", "objective": "redaction"},
            "static-entity-1": {"action": "apply", "endpoint": "POST /shop/people", "location": "Request.body",
                                "param-name": "person.natid", "pii-type": "NATID"},
        }
        write_tree(policy_dir, {}, {"shopApp": ("/shop/*", [])}, entity,
                   [{"api-name": "POST /shop/people", "complete-message": "yes"}])

    def test_records_stay_redacted_while_the_caches_are_cleared(self):
        stop = threading.Event()
        clears = [0]

        def clear():
            while not stop.is_set():
                req = urllib.request.Request("http://127.0.0.1:%d/dp-piicacheclear" % self.dp, data=b"",
                                             method="POST")
                with urllib.request.urlopen(req, timeout=10) as r:
                    r.read()
                clears[0] += 1
                time.sleep(0.01)

        t = threading.Thread(target=clear)
        t.start()
        try:
            total, per_post = 1000, 25
            for b in range(total // per_post):
                logs = [kong_log("/shop/people", "p-%d" % (b * per_post + i),
                                 {"content-type": "application/json"}, "192.0.2.%d" % (i + 1), method="POST",
                                 body={"person": {"natid": "NATID-%06d" % (b * per_post + i), "name": "x"}})
                        for i in range(per_post)]
                self.assertEqual(post(self.port, "/mergedlog", json.dumps(logs).encode()), (200, b"OK"))
            recs = self.cloud.wait_for_records(total, timeout=60)
        finally:
            stop.set()
            t.join()
        people = [r for r in recs if r["Id"].startswith("p-")]
        self.assertEqual(len(people), total, self.daemon.lines()[-20:])
        self.assertGreater(clears[0], 10)
        leaked = [r["Id"] for r in people if "NATID-" in uploaded_text(r)]
        self.assertEqual(leaked, [])
        for r in people[:5]:
            self.assertEqual(json.loads(base64.b64decode(r["HTTPReq.Body"]))["person"]["natid"], "[REDACTED][pii]")


if __name__ == "__main__":
    unittest.main()
