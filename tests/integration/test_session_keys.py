"""Session keys from outside: Kong logs and Envoy checks of an application
that names its session by the client address or by a header reach the
cloud with their hashed session key, its source and the session's hit
count; the response-code override applies once to a merged transaction;
idle sessions leave under memory stress."""

import base64
import json
import os
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

CLIENT = "203.0.113.9"
CLIENT_KEY = "d861b7e91033ebc1c1e8e7af3929010158b3241b54ca87ef73e79c32f26400ec"  # sha256 of CLIENT


def kong_log(rid, headers=None, body=None, uri="/shop/cart"):
    h = {"X-Request-Id": rid, "host": "shop.example"}
    h.update(headers or {})
    return {
        "request": {"uri": uri, "method": "GET", "headers": h},
        "response": {"status": 200, "headers": {"content-type": "application/json"},
                     "body": body if body is not None else {"ok": 1}},
        "client_ip": CLIENT,
        "started_at": 1700000000000,
    }


def jwt(claims):
    def part(doc):
        return base64.urlsafe_b64encode(json.dumps(doc, separators=(",", ":")).encode()).rstrip(b"=").decode()
    return "%s.%s.c2lnbmF0dXJl" % (part({"alg": "HS256", "typ": "JWT"}), part(claims))


def write_tree(policy_dir):
    authorization = {"loc": "req.header", "sub-location": "Authorization", "type": "jwt", "api-list": ["*"]}
    metadata = [
        {"name": "session_key", "locations": [{"loc": "req.header", "sub-location": "X-Session", "api-list": ["*"]}]},
        {"name": "auth_session_key", "locations": [authorization]},
        {"name": "user_id", "locations": [dict(authorization, **{"jwt-sub-key": "sub"})]},
        {"name": "response_code", "locations": [
            {"loc": "resp.body", "sub-location": "error.code", "run-on-status": ["2xx"], "api-list": ["*"]}]},
    ]
    policy = {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection", "session-agressive-inactivity-cache-timeout-sec": "1"},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/shop/*"], "application": "shop", "action": "Detection"}]},
        },
        "shop": {"version": 1, "localpolicydir": policy_dir, "globalconfig": {"XFFIPSessionID": "yes"},
                 "metadata": metadata},
        "app_domain_config": {},
    }
    with open(os.path.join(policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    with open(os.path.join(policy_dir, "debug", "log.yaml"), "w") as f:
        f.write("level: trace\ninterval: 0\n")


class SessionKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.kong, cls.envoy, cls.rest = cls.daemon.kong_port, cls.daemon.inline_port, cls.daemon.rest_port
        write_tree(cls.daemon.policy_dir)
        cls.daemon.start()
        for p in (cls.kong, cls.envoy, cls.rest):
            wait_port(p)
        cls.seen = 0

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def command(self, name, body=None):
        cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (self.rest, name)]
        if body is not None:
            cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)

    def send(self, logs):
        """Posts Kong logs and answers their upload records by id."""
        req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % self.kong, data=json.dumps(logs).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        return self.uploads(len(logs))

    def uploads(self, n):
        want = SessionKeysTest.seen + n
        recs = self.cloud.wait_for_records(want)
        self.assertEqual(len(recs), want, self.daemon.lines()[-30:])
        SessionKeysTest.seen = want
        return {r["Id"]: r for r in recs[want - n:]}

    def test_1_the_client_address_names_the_session(self):
        first = self.send([kong_log("x-1")])["x-1"]
        self.assertEqual(first["session_id"], "sid-" + CLIENT_KEY)
        meta = first["MetaDataMap"]
        self.assertEqual(meta.get("session_key_source"), "XFFIP", meta)
        self.assertEqual(meta.get("session_created"), "true", meta)
        self.assertEqual(meta.get("session_hitcount"), "1", meta)

        second = self.send([kong_log("x-2")])["x-2"]
        meta = second["MetaDataMap"]
        self.assertEqual(second["session_id"], "sid-" + CLIENT_KEY)
        self.assertEqual(meta.get("session_hitcount"), "2", meta)
        self.assertNotIn("session_created", meta)

        # Records 3 to 10 run on several workers at once: the tenth, in
        # whatever order it arrives, carries the creation time.
        rest = self.send([kong_log("x-%d" % i) for i in range(3, 11)])
        counts = sorted(int(r["MetaDataMap"]["session_hitcount"]) for r in rest.values())
        self.assertEqual(counts, list(range(3, 11)))
        for r in rest.values():
            meta = r["MetaDataMap"]
            self.assertEqual("session_created_time" in meta, meta["session_hitcount"] == "10", meta)
        stats = self.command("dp-debugstats")["SessionGlobalStats"]
        self.assertEqual(stats.get("CacheCreated"), 1, stats)
        self.assertEqual(stats.get("SessionIDFromXFFIP"), 10, stats)

    def test_2_a_header_names_the_session_and_a_body_code_replaces_the_upstream_one(self):
        recs = self.send([kong_log("h-1", {"X-Session": "s-custom-1"}, {"error": {"code": 404}})])
        r = recs["h-1"]
        meta = r["MetaDataMap"]
        self.assertEqual(meta.get("session_key_source"), "Request.Header.X-Session", meta)
        self.assertEqual(meta.get("session_key_type"), "custom", meta)
        self.assertNotEqual(r["session_id"], "sid-" + CLIENT_KEY)
        self.assertEqual(r["HTTPResp.ResponseCode"], 404)
        self.assertEqual(meta.get("other_status_code"), "200", meta)
        self.assertEqual(meta.get("status_code_source"), "Response.Body.error.code", meta)

    def test_3_a_merged_envoy_transaction_is_overridden_once(self):
        def h2(*args):
            out = subprocess.run(["curl", "-s", "--max-time", "10", "--http2-prior-knowledge", *args,
                                  "http://127.0.0.1:%d/shop/orders" % self.envoy], capture_output=True, timeout=20)
            return out.stdout

        n = len(self.daemon.lines())
        self.assertEqual(h2("-H", "X-Request-Id: e-1"), b"OK")
        self.assertEqual(h2("-X", "POST", "-H", "X-Qz-Sensor: envoy", "-H", "X-Request-Id: e-1",
                            "-H", "X-Qz-Status: 200", "-H", "Content-Type: application/json",
                            "--data-binary", '{"error":{"code":404}}'), b"OK")
        r = self.uploads(1)["e-1"]
        self.assertEqual(r["HTTPResp.ResponseCode"], 404)
        self.assertEqual(r["MetaDataMap"].get("other_status_code"), "200", r["MetaDataMap"])
        self.daemon.wait_for_line("response_code post-merge: skip already applied id=e-1 inbound=RESPONSE_LOG",
                                  start=n)

    def test_4_a_bearer_jwt_names_the_auth_session_and_the_user(self):
        token = jwt({"sub": "alice", "exp": 1900000000})
        r = self.send([kong_log("j-1", {"Authorization": "Bearer " + token, "X-Session": "s-jwt-1"})])["j-1"]
        meta = r["MetaDataMap"]
        self.assertEqual(meta.get("auth_session_key_source"), "Request.Header.Authorization", meta)
        self.assertEqual(meta.get("auth_session_key_type"), "bearer.jwt", meta)
        self.assertEqual(meta.get("auth_session_key_expiry"), "1900000000", meta)
        self.assertNotEqual(r["auth_session_id"], "0")
        self.assertEqual(r["user_id"], "alice")
        self.assertEqual(meta.get("user_id_source"), "Request.Header.Authorization.sub", meta)
        # The session keeps the user: its next record, without a token, is alice's too.
        r = self.send([kong_log("j-2", {"X-Session": "s-jwt-1"})])["j-2"]
        self.assertEqual(r["user_id"], "alice")

    def test_9_idle_sessions_leave_under_memory_stress(self):
        self.assertEqual(self.command("dp-sessioncacheclear"), {"message": "Cache Cleared"})
        self.send([kong_log("m-1")])
        self.assertNotEqual(self.command("dp-sessioncacheshow", {"api": CLIENT_KEY}), {"sessionCache": "Not found"})
        self.assertEqual(self.command("dp-testsetmemorystress"), {"message": "memoryStressSwitched on"})
        # The walk runs every 60 seconds of ticks.
        deadline = time.time() + 70
        while time.time() < deadline:
            if self.command("dp-debugstats")["SessionGlobalStats"].get("CacheTimedout"):
                break
            time.sleep(0.5)
        self.assertEqual(self.command("dp-debugstats")["SessionGlobalStats"].get("CacheTimedout"), 1)
        self.assertEqual(self.command("dp-sessioncacheshow", {"api": CLIENT_KEY}), {"sessionCache": "Not found"})


if __name__ == "__main__":
    unittest.main()
