"""Payload decryption against our fake decryption service, the logging
egress filter between the two upload destinations, and the per-API
statistics and rates, seen from outside. Two daemons, each shared by its
cases."""

import base64
import json
import os
import signal
import time
import unittest

from dorrik_process import Daemon
from fake_cloud import FakeCloud
from fake_decryption import FakeDecryption
from test_commands import curl, wait_port


def kong_log(rid, uri, body, host="shop.example", method="POST", resp_body="{\"ok\":true}"):
    return {
        "request": {"uri": uri, "method": method, "headers": {"X-Request-Id": rid, "host": host},
                    "body64": base64.b64encode(body.encode()).decode()},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": resp_body},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def wait_for(what, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = what()
        if got:
            return got
        time.sleep(0.05)
    return what()


def start(env, policy=None):
    d = Daemon(env=dict(env, SAAS_CONNECTOR_LIMIT="2"))
    kong, dp = d.kong_port, d.rest_port
    if policy is not None:
        with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
            json.dump(policy, f)
    d.start()
    wait_port(kong)
    wait_port(dp)
    return d, kong, dp


class DecryptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.fake = FakeDecryption().__enter__()
        env = cls.cloud.daemon_env()
        env.update({"DECRYPTION_ENABLED": "true", "DECRYPTION_SERVER_URL": cls.fake.url,
                    "DECRYPTION_CLIENT_ID": "client-7", "DECRYPTION_CLIENT_SECRET": "s3cret",
                    "DECRYPTION_TIMEOUT_MS": "2000"})
        cls.daemon, cls.kong, cls.dp = start(env)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.fake.__exit__()
        cls.cloud.__exit__()

    def send(self, rid, uri, body, resp_body="{\"ok\":true}"):
        curl(self.kong, "mergedlog", json.dumps(kong_log(rid, uri, body, resp_body=resp_body)))

    def record(self, rid):
        recs = wait_for(lambda: [r for r in self.cloud.records() if r["Id"] == rid])
        self.assertTrue(recs, self.daemon.lines()[-30:])
        return recs[0]

    def stats(self):
        _, text = curl(self.dp, "dp-debugstats")
        return json.loads(text)["DecryptionStats"]

    def test_decrypted_body_is_uploaded(self):
        self.fake.answer("secret", 200, {"statusCode": "000", "decryptedPayload": ["plain"]})
        self.send("d1", "/orders", "secret")
        r = self.record("d1")
        self.assertEqual(r["HTTPReq.BodyLength"], 5)
        self.assertEqual(r["HTTPReq.Body"], "cGxhaW4=")
        calls = self.fake.calls_for("secret")
        self.assertEqual(len(calls), 1)
        _, doc = [s for s in self.fake.seen if s[1].get("apiPayload") == "secret"][0]
        self.assertEqual(doc["apiUrl"], "https://shop.example/orders")
        self.assertEqual(calls[0].get("Vorn-Client-Id"), "client-7")
        self.assertEqual(calls[0].get("Vorn-Client-Secret"), "s3cret")
        self.assertTrue(all("s3cret" not in l for l in self.daemon.lines()))

    def test_not_matched_url_is_not_called_again(self):
        self.fake.answer("nm1", 200, {"statusCode": "999", "statusDesc": "unknown"})
        before = self.stats().get("DecryptionAPIError", 0)
        # One call for the first request body; its response body and both
        # bodies of the second record fail from the cache.
        self.send("n1", "/unmatched", "nm1")
        self.record("n1")
        self.send("n2", "/unmatched", "nm2")
        self.record("n2")
        self.assertEqual(len(self.fake.calls_for("nm2")), 0)
        self.assertEqual(len(self.fake.calls_for("nm1")), 1)
        self.assertEqual(self.stats().get("DecryptionAPIError", 0) - before, 4)
        self.daemon.wait_for_line("URL not matched by decryption server (cached)")

    def test_failures_leave_the_body(self):
        self.fake.answer("busy-body", 503, "busy")
        self.send("b1", "/busy", "busy-body")
        r = self.record("b1")
        self.daemon.wait_for_line("Decryption failed for request body: decryption API returned status 503: busy")
        self.assertEqual(base64.b64decode(r["HTTPReq.Body"]), b"busy-body")

        before = self.stats().get("DecryptionTimeout", 0)
        self.fake.answer("slow-body", 200, {"statusCode": "000", "decryptedPayload": ["late"]}, delay=3.0)
        self.send("s1", "/slow", "slow-body")
        r = self.record("s1")
        self.assertEqual(base64.b64decode(r["HTTPReq.Body"]), b"slow-body")
        self.assertEqual(self.stats().get("DecryptionTimeout", 0) - before, 1)

    def test_connections_are_reused(self):
        # Five records one after another, each sent once the one before is
        # uploaded: ten calls, one at a time, over one kept connection. A
        # call that times out closes its connection (its answer may still
        # come on it) and the next call opens another: on a busy machine a
        # call may run past the time-out, so each failed call allows one
        # connection more.
        before = self.fake.connections
        failed_before = self.stats().get("DecryptionFailed", 0)
        for i in range(5):
            self.send("c%d" % i, "/reuse", "plain-%d" % i, resp_body="reply-%d" % i)
            self.record("c%d" % i)
        self.assertEqual(len([s for s in self.fake.seen if s[1].get("apiPayload", "").startswith("plain-")]), 5)
        self.assertEqual(len([s for s in self.fake.seen if s[1].get("apiPayload", "").startswith('"reply-')]), 5)
        failed = self.stats().get("DecryptionFailed", 0) - failed_before
        self.assertLess(failed, 10, self.daemon.lines()[-20:])
        self.assertLessEqual(self.fake.connections - before, 1 + failed)


FILTER = {"version": 1, "action": "ModuleActionSkip", "filters": [{"host-regex": "^internal\\."}]}


def policy(version):
    return {
        "version": version,
        "applications": ["global", "shop"],
        "global": {"version": version, "globalconfig": {"mode": "Detection"}, "logging-egress-filter": FILTER},
        "shop": {"globalconfig": {}},
        "app_domain_config": {},
    }


class EgressFilterAndApiStatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.logsink = FakeCloud().__enter__()
        env = cls.cloud.daemon_env()
        env.update({"LOGGING_URL": "http://127.0.0.1:%d/logs/*" % cls.logsink.port, "LOG_CONNECTOR_LIMIT": "1",
                    "DECRYPTION_ENABLED": "true", "TRANSACTION_FLUSH_WAIT": "0"})
        cls.daemon, cls.kong, cls.dp = start(env, policy(1))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.logsink.__exit__()
        cls.cloud.__exit__()

    def test_decryption_without_url_is_switched_off(self):
        self.daemon.wait_for_line("Decryption enabled but server URL not configured")

    def test_internal_hosts_reach_only_the_cloud(self):
        curl(self.kong, "mergedlog", json.dumps([kong_log("e-int", "/a", "{}", host="internal.shop"),
                                                 kong_log("e-shop", "/a", "{}", host="shop")]))
        ids = lambda fake: {r["Id"] for r in fake.records()}
        self.assertTrue(wait_for(lambda: {"e-int", "e-shop"} <= ids(self.cloud)))
        self.assertTrue(wait_for(lambda: "e-shop" in ids(self.logsink)))
        # The logging connector takes its records in order: once a later
        # record is there, the filtered one is not coming.
        curl(self.kong, "mergedlog", json.dumps(kong_log("e-last", "/a", "{}", host="shop")))
        self.assertTrue(wait_for(lambda: "e-last" in ids(self.logsink)))
        self.assertNotIn("e-int", ids(self.logsink))

        def shown():
            _, text = curl(self.dp, "dp-logging-egress-filter")
            return json.loads(text)
        doc = shown()
        self.assertEqual(doc["Enabled"], True)
        self.assertEqual(doc["Filters"][0]["HostMatchCount"], 1)
        # A forced reload applies the same version again: counters kept.
        n = len(self.daemon.lines())
        self.daemon.signal(signal.SIGUSR2)
        self.daemon.wait_for_line("logging-egress-filter.version not changed", start=n)
        self.assertEqual(shown()["Filters"][0]["HostMatchCount"], 1)

    def test_api_statistics_and_rates(self):
        code, text = curl(self.dp, "dp-apistats-enable", '{"enable":"true"}')
        self.assertEqual((code, json.loads(text)), (200, {"message": "Enabled"}))
        self.daemon.wait_for_line("collectStats: State: true")
        body = json.dumps({"items": [{"id": 1}, {"id": 2}], "note": None})
        curl(self.kong, "mergedlog", json.dumps(kong_log("s1", "/orders", body)))

        def api():
            _, text = curl(self.dp, "dp-apistats")
            return (json.loads(text)["ApiTable"] or {}).get("POST /orders")
        a = wait_for(api)
        self.assertIsNotNone(a, self.daemon.lines()[-20:])
        self.assertEqual(a["RequestBodyParams"]["start.items.#.id"]["Hits"], 2)
        self.assertEqual(a["RequestBodyParams"]["start.note"]["Hits"], 1)

        # Traffic over a few ticks gives a current rate.
        def rate():
            curl(self.kong, "mergedlog", json.dumps([kong_log("r", "/r", "{}")] * 5))
            _, text = curl(self.dp, "dp-debugstats")
            return any(row.get("CurrentRate", 0) > 0 for row in json.loads(text)["RatesPerSecond"])
        self.assertTrue(wait_for(rate, timeout=10))

        code, text = curl(self.dp, "dp-apistats-enable", '{"enable":"TRUE"}')
        self.assertEqual(json.loads(text), {"message": "Diabled"})
        _, text = curl(self.dp, "dp-apistats")
        self.assertEqual(json.loads(text), {"ApiTable": None})


if __name__ == "__main__":
    unittest.main()
