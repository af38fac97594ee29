"""Periodic statistics, training states, alert throttling's policy and the
relay heartbeats, seen from outside: a normal daemon posting statistics to
the fake cloud and a relay daemon posting heartbeats to a fake controller,
both started once and run side by side."""

import json
import os
import signal
import time
import unittest

from dorrik_process import Daemon
from fake_cloud import FakeCloud
from test_commands import curl, wait_port

MODE_FILE = "/tmp/sniffer-sensor-mode"
HB_PATH = "/tervolan/heartbeat/v1"


def policy(version, alert_throttling):
    return {
        "version": version,
        "applications": ["global", "shopApp", "tenant1_default", "badApp"],
        "global": {"version": version, "globalconfig": {"mode": "Detection", "stats-interval": "4"},
                   "alert_throttling": alert_throttling},
        "shopApp": {"globalconfig": {"force-training": "yes"}},
        "tenant1_default": {},
        "badApp": {"globalconfig": {"training-start-tod": "9:00", "training-duration-min": "60"}},
        "app_domain_config": {},
    }


def throttling(version, timeout, rate=3):
    return {"enabled": "yes", "version": version, "throttle_period": 1, "table_entry_timeout": timeout,
            "throttling-rules": [{"rule-range": {"lower": 100, "upper": 199}, "apiid": "no", "user": "yes",
                                  "rate": rate}]}


class PeriodicStatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon = Daemon(env=dict(cls.cloud.daemon_env(), SAAS_API_FOR_STATS="/stats"))
        cls.port = cls.daemon.rest_port
        with open(os.path.join(cls.daemon.policy_dir, "policy.json"), "w") as f:
            json.dump(policy(1, throttling(1, 4)), f)
        cls.daemon.start()

        cls.controller = FakeCloud().__enter__()
        try:
            os.remove(MODE_FILE)
        except FileNotFoundError:
            pass
        renv = {"REMOTE_CONTROLLER_SERVER_NAME": "127.0.0.1", "REMOTE_CONTROLLER_SERVER_PORT": str(cls.controller.port),
                "RELAY_PROTOCOL": "http", "SNIFFER_SENSOR_HB_INTERVAL_SECS": "4",
                "SNIFFER_SENSOR_INITIAL_LOGGING_MODE": "metadata"}
        cls.relay = Daemon(env=renv).start()
        wait_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.relay.stop()
        cls.cloud.__exit__()
        cls.controller.__exit__()

    def stats_posts(self):
        with self.cloud.lock:
            return [doc for path, _, doc, _ in self.cloud.posts if path == "/stats"]

    def wait_for(self, what, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = what()
            if got:
                return got
            time.sleep(0.1)
        self.fail("not within %ss" % timeout)

    def test_1_trigger_sends_one_message_per_application(self):
        self.assertEqual(curl(self.port, "dp-trigger-stats-stream"), (200, '"Done"'))
        posts = self.wait_for(lambda: len(self.stats_posts()) >= 3 and self.stats_posts())
        # Each message is its own upload, and uploads run side by side: the
        # cloud may receive them in any order, so the order is the Sequence.
        posts.sort(key=lambda p: p["Sequence"])
        self.assertEqual([p["Sequence"] for p in posts], list(range(1, len(posts) + 1)))
        apps = [p["Application"] for p in posts]
        self.assertEqual(apps[:3], ["shopApp", "tenant1_default", "badApp"])
        self.assertFalse({"global", "app_domain_config"} & set(apps))
        for p in posts:
            self.assertEqual((p["version"], p["Source"], p["TenantId"], p["InternalKRNID"]),
                             ("1.0", "KELBRIN_DATAPATH", "tenant1", "krn1"))
            self.assertIn("seconds", p["requestTime"])
            self.assertEqual("DataPathStats" in p, p["Application"] == "tenant1_default")
        self.assertIn("TrafficStats", posts[1]["DataPathStats"]["dp-debugstats"])

    def test_2_throttling_policy_messages_and_commands(self):
        self.daemon.wait_for_line("alertThrottlingGlobalPolicyUpdate: table entry timeout is too less. "
                                  "disabling alert throttling")
        n = len(self.daemon.lines())
        with open(os.path.join(self.daemon.policy_dir, "policy.json"), "w") as f:
            json.dump(policy(2, throttling(2, 60, rate="x")), f)
        self.daemon.signal(signal.SIGUSR1)
        self.daemon.wait_for_line("alertThrottlingGlobalPolicyUpdate: rate invalid.", start=n)
        self.assertEqual(curl(self.port, "dp-clear-throttling-table"), (200, '"Done"'))
        self.assertEqual(curl(self.port, "dp-flush-throttling-table"), (200, '"Done"'))
        code, text = curl(self.port, "dp-remotestatsdump")
        self.assertEqual(code, 200)
        self.assertEqual(json.loads(text)["nginx"], {})
        self.assertEqual(curl(self.port, "dp-remotestatsclear"), (200, '{"message":"Success"}'))

    def test_3_interval_training_and_reset_after_the_carrying_message(self):
        # "stats-interval" 4: periodic messages without any trigger.
        before = len(self.stats_posts())
        start = time.time()
        self.wait_for(lambda: len(self.stats_posts()) >= before + 6, timeout=15)
        self.assertLess(time.time() - start, 12)
        states = self.wait_for(lambda: json.loads(curl(self.port, "dp-training-state")[1]))
        self.assertEqual(states, {"global": False, "shopApp": True, "tenant1_default": False, "badApp": False,
                                  "app_domain_config": False})

        # The bad start time is counted once per pass, shown by the next
        # default message and gone from the one after it.
        def default_posts():
            return [p for p in self.stats_posts() if p["Application"] == "tenant1_default"]

        def invalid(p):
            return p["DataPathStats"]["dp-debugstats"]["TrafficStats"].get("InvalidTrainingTOD", 0)

        def carrying_and_next():
            d = default_posts()
            for i, p in enumerate(d[:-1]):
                if invalid(p):
                    return (p, d[i + 1])
            return None

        # The pass that published the states counted it: two messages now
        # show it and its reset, whichever tick sent the first.
        for _ in range(2):
            self.assertEqual(curl(self.port, "dp-trigger-stats-stream"), (200, '"Done"'))
        carrying, after = self.wait_for(carrying_and_next, timeout=15)
        self.assertEqual(invalid(carrying), 1)
        self.assertEqual(invalid(after), 0)

    def test_4_relay_heartbeats_and_mode_file(self):
        def heartbeats():
            with self.controller.lock:
                return [h for path, h, *_ in self.controller.posts if path.split("?")[0] == HB_PATH]

        hb = self.wait_for(lambda: len(heartbeats()) >= 2 and heartbeats(), timeout=15)
        self.assertEqual(hb[0].get("X-Qz-Sensor-Logging-Level"), "metadata")
        with open(MODE_FILE) as f:
            self.assertEqual(f.read(), "metadata")


if __name__ == "__main__":
    unittest.main()
