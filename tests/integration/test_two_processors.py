"""The daemon on two processors, as a sidecar with a two-CPU limit runs it:
two log workers, which Kong posts are handed to straight from the I/O
threads, beside in-line checks on the same threads. Kong posts from several
connections and in-line checks at the same time are all answered, and every
Kong record reaches the cloud."""

import http.client
import json
import os
import subprocess
import threading
import time
import unittest

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud


def kong_log(rid):
    return {
        "request": {"uri": "/api/Orders?x=1", "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{\"ok\":true}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


@unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors")
class TwoProcessorsTest(unittest.TestCase):
    def test_kong_posts_and_checks_together(self):
        cpus = sorted(os.sched_getaffinity(0))[:2]
        with FakeCloud() as cloud:
            d = Daemon(env=dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2"), cpus=cpus).start()
            try:
                d.wait_for_line("LOG PROCESS WORKER COUNT:")
                line = next(l for l in d.lines() + d.stderr_lines() if "LOG PROCESS WORKER COUNT:" in l)
                self.assertTrue(line.rstrip().endswith("2"), line)
                wait_port(d.kong_port)
                wait_port(d.inline_port)

                connections, posts = 4, 30
                answers, failures = [], []

                def send(c):
                    conn = http.client.HTTPConnection("127.0.0.1", d.kong_port, timeout=10)
                    try:
                        for i in range(posts):
                            conn.request("POST", "/mergedlog", json.dumps(kong_log("k-%d-%d" % (c, i))),
                                         {"Content-Type": "application/json"})
                            r = conn.getresponse()
                            answers.append((r.status, r.read()))
                    except Exception as e:  # noqa: BLE001 - reported below
                        failures.append(repr(e))
                    finally:
                        conn.close()

                threads = [threading.Thread(target=send, args=(c,)) for c in range(connections)]
                for t in threads:
                    t.start()
                # Meanwhile, in-line checks over h2c: four connections, two
                # streams in flight on each.
                checks = 80
                out = subprocess.run(["h2load", "-n", str(checks), "-c", "4", "-m", "2",
                                      "http://127.0.0.1:%d/catalog/item.php?id=1" % d.inline_port],
                                     capture_output=True, timeout=60, text=True)
                for t in threads:
                    t.join(30)
                self.assertEqual(failures, [])
                self.assertEqual(answers, [(200, b"OK")] * (connections * posts), d.lines()[-20:])
                self.assertIn("%d succeeded" % checks, out.stdout, out.stdout + out.stderr)
                self.assertIn("status codes: %d 2xx" % checks, out.stdout, out.stdout)

                want = {"k-%d-%d" % (c, i) for c in range(connections) for i in range(posts)}
                deadline = time.time() + 20
                while time.time() < deadline and want - {r.get("Id") for r in cloud.records()}:
                    time.sleep(0.1)
                self.assertEqual(want - {r.get("Id") for r in cloud.records()}, set())
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
