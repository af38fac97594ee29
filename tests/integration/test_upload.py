"""The upload side seen from the cloud: what the connector tasks post, how
they answer a cloud that fails, and what they say when they give up."""

import json
import os
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud
from test_commands import curl


def kong_log(rid):
    return {
        "request": {"uri": "/api/orders", "method": "POST",
                    "headers": {"X-Request-Id": rid, "host": "shop.example"}, "body": {"order": 1}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def post_logs(port, logs):
    req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % port, data=json.dumps(logs).encode(),
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def start(cloud, extra=None, policy=None):
    env = dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2")
    env.update(extra or {})
    d = Daemon(env=env)
    if policy is not None:
        with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
            json.dump(policy, f)
    d.start()
    d.wait_for_line("init_kong_downstream: starting http service on")
    wait_port(d.kong_port)
    return d


class UploadHeadersTest(unittest.TestCase):
    def test_an_empty_api_key_value_is_sent_as_an_empty_header(self):
        # Batches go without the key header when its value is empty;
        # statistics carry it with the empty value.
        policy = {"version": 1, "applications": ["global", "tenant1_default"],
                  "global": {"version": 1, "globalconfig": {"mode": "Detection"}},
                  "tenant1_default": {}, "app_domain_config": {}}
        with FakeCloud() as cloud:
            d = start(cloud, {"SAAS_API_KEY_VALUE": "", "SAAS_API_FOR_STATS": "/stats"}, policy)
            try:
                post_logs(d.kong_port, [kong_log("k1")])
                self.assertEqual(len(cloud.wait_for_records(1)), 1)
                wait_port(d.rest_port)
                self.assertEqual(curl(d.rest_port, "dp-trigger-stats-stream"), (200, '"Done"'))
                deadline = time.time() + 15
                while time.time() < deadline:
                    with cloud.lock:
                        stats = [h for path, h, _, _ in cloud.posts if path == "/stats"]
                    if stats:
                        break
                    time.sleep(0.05)
                self.assertTrue(stats, d.lines()[-20:])
                with cloud.lock:
                    batches = [h for path, h, _, _ in cloud.posts if path.endswith("/apilogsv4")]
                self.assertTrue(batches)
                for h in batches:
                    self.assertNotIn("apikey", {k.lower() for k in h})
                for h in stats:
                    keys = {k.lower(): v for k, v in h.items()}
                    self.assertIn("apikey", keys)
                    self.assertEqual(keys["apikey"], "")
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
