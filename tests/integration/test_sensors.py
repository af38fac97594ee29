"""Sensors, remote log shipping and the Envoy metrics sink, seen from
outside: one daemon, started once, posting its records and statistics to a
fake cloud that also plays the remote log server."""

import json
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud

METRICS_CLIENT = os.environ.get("METRICS_CLIENT", "metrics_client")
FIRST_LINE = re.compile(r'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error '
                        r'msg="=====Tervolan dorrik starting====" id="<nil>" key="<nil>" src=dp$')


def post(port, path, body=b"", headers=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST",
                                 headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


def kong_log(rid, resp_headers):
    return {
        "request": {"uri": "/api/items", "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": dict({"content-type": "application/json"}, **resp_headers),
                     "body": "{\"ok\":true}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def quiet_env():
    return {k: str(free_port()) for k in (
        "GENERIC_LOG_HTTP_SERVICE_PORT", "DP_SERVER_PORT", "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT",
        "GRPC_LOG_SERVER_PORT", "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")}


class SensorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        env = cls.cloud.daemon_env()
        del env["SAAS_API_KEY_VALUE"]  # the logging URL then carries the default key
        env.update(quiet_env())
        env.update({"SAAS_CONNECTOR_LIMIT": "1", "SAAS_API_FOR_STATS": "/stats",
                    "SAAS_API_FOR_DEBUG_LOGGING": "/logs", "ENVOY_METRICS_SERVICE_PORT": str(free_port())})
        cls.env = env
        cls.kong = int(env["GENERIC_LOG_HTTP_SERVICE_PORT"])
        cls.dp = int(env["DP_SERVER_PORT"])
        cls.metrics = int(env["ENVOY_METRICS_SERVICE_PORT"])
        cls.daemon = Daemon(env=env)
        with open(os.path.join(cls.daemon.policy_dir, "policy.json"), "w") as f:
            json.dump({"version": 1, "applications": ["global", "tenant1_default"],
                       "global": {"version": 1, "globalconfig": {"mode": "Detection"}},
                       "tenant1_default": {}, "app_domain_config": {}}, f)
        cls.daemon.start()
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        for port in (cls.kong, cls.dp, cls.metrics):
            wait_port(port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def command(self, name):
        status, _, body = post(self.dp, "/" + name)
        self.assertEqual(status, 200)
        return json.loads(body)

    def posts_to(self, path):
        with self.cloud.lock:
            return [(p, h, raw) for p, h, _, raw in self.cloud.posts if p.split("?")[0] == path]

    def wait_for(self, what, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = what()
            if got:
                return got
            time.sleep(0.05)
        self.fail("not within %ss" % timeout)

    def test_1_log_lines_are_shipped(self):
        logs = self.wait_for(lambda: self.posts_to("/logs"), timeout=6)
        path, headers, body = logs[0]
        self.assertEqual(path, "/logs?apikey=qmvtrwzkpu")
        self.assertEqual(headers.get("Dd-Api-Key"), "wobblerTQRNug")
        self.assertEqual(headers.get("Content-Type"), "text/plain")
        self.assertEqual(headers.get("charset"), "UTF-8")
        first = body.decode().split("\n")[0]
        self.assertRegex(first, FIRST_LINE)
        # Neither the key nor the logging URL is logged.
        text = "\n".join(self.daemon.lines())
        self.assertNotIn("wobblerTQRNug", text)
        self.assertNotIn("qmvtrwzkpu", text)

    def test_2_a_logged_sensor_without_heartbeats_is_listed_until_the_statistics_take_it(self):
        before = len(self.cloud.records())
        entry = kong_log("sensor-1", {"X-Qz-Sensor-Instance": "i-1", "X-Qz-Sensor-Logging-Level": "minimum"})
        status, _, _ = post(self.kong, "/mergedlog?sensor=lambda&cap=nohb", json.dumps(entry).encode())
        self.assertEqual(status, 200)
        # A heartbeat-capable sensor's records are not listed.
        post(self.kong, "/mergedlog?sensor=nginx&cap=hb", json.dumps(kong_log("sensor-2", {})).encode())
        recs = self.cloud.wait_for_records(before + 2)
        self.assertEqual(len(recs), before + 2, self.daemon.lines()[-20:])
        # The two sensor headers are taken off the uploaded record.
        self.assertNotIn("X-Qz-Sensor-Instance", json.dumps([r for r in recs if r["Id"] == "sensor-1"]))
        sensors = self.command("dp-dump-sensor-list")
        self.assertEqual(sorted(sensors), ["0.0.0.0-unknown-i-1-lambda"])
        s = sensors["0.0.0.0-unknown-i-1-lambda"]
        self.assertEqual((s["type"], s["instance"], s["logging_level"], s["ip"], s["hostname"]),
                         ("lambda", "i-1", "minimum", "0.0.0.0", "unknown"))

        # The default application's statistics message carries it, and
        # the registry is emptied.
        n = len(self.posts_to("/stats"))
        self.assertEqual(self.command("dp-trigger-stats-stream"), "Done")
        posts = self.wait_for(lambda: len(self.posts_to("/stats")) > n and self.posts_to("/stats")[n:])
        docs = [json.loads(p[2]) for p in posts]
        dflt = [d for d in docs if d.get("Application") == "tenant1_default"]
        self.assertEqual(len(dflt), 1, docs)
        self.assertEqual([e["instance"] for e in dflt[0]["SensorList"]], ["i-1"])
        self.assertEqual(dflt[0]["SensorList"][0]["type"], "lambda")
        self.assertEqual(self.command("dp-dump-sensor-list"), {})
        self.assertEqual(self.command("dp-last-sensor-msg"), {"received": None, "sent": None})

    def test_3_the_metrics_sink_counts_a_stream_and_keeps_its_message(self):
        msg = {"identifier": {"node": {"id": "envoy-node-7", "cluster": "edge"}},
               "envoyMetrics": [{"name": "cluster.upstream_rq", "type": "COUNTER",
                                 "metric": [{"counter": {"value": 3}}]}]}
        lines = "\n".join(json.dumps(dict(msg, identifier={"node": {"id": "envoy-node-%d" % i}}) if i else msg)
                          for i in range(3))
        out = subprocess.run([METRICS_CLIENT, "127.0.0.1:%d" % self.metrics], input=lines.encode(),
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout.decode().strip(), "status=0", out.stderr)
        self.assertEqual(self.command("dp-debugstats")["TrafficStats"]["MetricMessages"], 1)
        dump = self.command("dp-remotestatsdump")["envoy-metrics"]
        self.assertIn('id: "envoy-node-7"', dump)

        # A second daemon on the same metrics port runs on without its sink.
        env = dict(self.env)
        env.update(quiet_env())
        env.pop("SAAS_API_FOR_DEBUG_LOGGING")
        with Daemon(env=env) as other:
            other.wait_for_line("failed to listen: ")
            wait_port(int(env["DP_SERVER_PORT"]))
            self.assertIsNone(other.proc.poll())

    def test_4_a_failing_log_server_gets_each_batch_three_times(self):
        self.cloud.status = 500
        try:
            n = len(self.posts_to("/logs"))
            self.daemon.signal(signal.SIGUSR1)  # the reload logs at error level

            def counts():
                bodies = [raw for _, _, raw in self.posts_to("/logs")[n:]]
                return {b: bodies.count(b) for b in bodies}
            # Each batch arrives three times, never more (the attempts run
            # back to back).
            deadline = time.time() + 10
            while time.time() < deadline and not (counts() and set(counts().values()) == {3}):
                time.sleep(0.05)
            self.assertEqual(set(counts().values()), {3}, counts())
        finally:
            self.cloud.status = 200


if __name__ == "__main__":
    unittest.main()
