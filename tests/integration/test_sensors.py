import json
import unittest
import urllib.request

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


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


class SensorTest(unittest.TestCase):
    """One daemon for every case: the sensors seen in its traffic."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.kong = free_port()
        cls.dp = free_port()
        env = cls.cloud.daemon_env()
        env.update({"GENERIC_LOG_HTTP_SERVICE_PORT": str(cls.kong), "DP_SERVER_PORT": str(cls.dp),
                    "SAAS_CONNECTOR_LIMIT": "1", "DP_PROFILER_PORT": str(free_port()),
                    "EXT_AUTHZ_HTTP_SERVICE_PORT": str(free_port()), "GRPC_LOG_SERVER_PORT": str(free_port()),
                    "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port()),
                    "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port())})
        cls.daemon = Daemon(env=env).start()
        cls.daemon.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(cls.kong)
        wait_port(cls.dp)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.cloud.__exit__(None, None, None)

    def command(self, name):
        status, _, body = post(self.dp, "/" + name)
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_a_logged_sensor_without_heartbeats_is_listed(self):
        before = len(self.cloud.records())
        entry = kong_log("sensor-1", {"X-Qz-Sensor-Instance": "i-1", "X-Qz-Sensor-Logging-Level": "minimum"})
        status, _, _ = post(self.kong, "/mergedlog?sensor=lambda&cap=nohb", json.dumps(entry).encode())
        self.assertEqual(status, 200)
        recs = self.cloud.wait_for_records(before + 1)
        self.assertEqual(len(recs), before + 1, self.daemon.lines()[-20:])
        # The two sensor headers are taken off the uploaded record.
        self.assertNotIn("X-Qz-Sensor-Instance", json.dumps(recs[-1]))
        sensors = self.command("dp-dump-sensor-list")
        self.assertIn("0.0.0.0-unknown-i-1-lambda", sensors)
        s = sensors["0.0.0.0-unknown-i-1-lambda"]
        self.assertEqual((s["type"], s["instance"], s["logging_level"], s["ip"], s["hostname"]),
                         ("lambda", "i-1", "minimum", "0.0.0.0", "unknown"))

        # A heartbeat-capable sensor's records are not listed.
        post(self.kong, "/mergedlog?sensor=nginx&cap=hb", json.dumps(kong_log("sensor-2", {})).encode())
        self.cloud.wait_for_records(before + 2)
        self.assertEqual(sorted(self.command("dp-dump-sensor-list")), ["0.0.0.0-unknown-i-1-lambda"])

    def test_last_sensor_message_before_any(self):
        self.assertEqual(self.command("dp-last-sensor-msg"), {"received": None, "sent": None})


if __name__ == "__main__":
    unittest.main()
