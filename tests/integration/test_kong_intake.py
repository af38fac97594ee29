import gzip
import http.client
import json
import signal
import threading
import time
import unittest
import urllib.request

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


def kong_log(uri="/api/Orders?x=1", rid="rid-1"):
    return {
        "request": {"uri": uri, "method": "POST", "headers": {"X-Request-Id": rid, "host": "shop.example",
                                                               "user-agent": "curl/8"},
                    "body": {"order": 1}},
        "response": {"status": 201, "headers": {"content-type": "application/json"}, "body": "{\"ok\":true}"},
        "client_ip": "203.0.113.9",
        "latencies": {"request": 12},
        "started_at": 1700000000000,
    }


def post(port, path, body, headers=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST",
                                 headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


class KongIntakeTest(unittest.TestCase):
    def start(self, cloud, extra=None):
        env = dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2")
        env.update(extra or {})
        d = Daemon(env=env).start()
        port = d.kong_port
        d.wait_for_line("init_kong_downstream: starting http service on")
        wait_port(port)
        return d, port

    def test_log_reaches_the_cloud(self):
        with FakeCloud() as cloud:
            d, port = self.start(cloud)
            try:
                status, headers, body = post(port, "/mergedlog", json.dumps(kong_log()).encode())
                self.assertEqual(status, 200)
                self.assertEqual(body, b"OK")
                self.assertEqual(headers.get("Content-Length"), "2")
                self.assertEqual(headers.get("X-Qz-Logging-Level"), "default")
                recs = cloud.wait_for_records(1)
                self.assertEqual(len(recs), 1, d.lines()[-30:])
                r = recs[0]
                self.assertEqual(r["Id"], "rid-1")
                self.assertEqual(r["SrcInfo.Source"], 3)
                self.assertEqual(r["HTTPReq.Uri"], "/api/Orders")
                self.assertEqual(r["HTTPResp.ResponseCode"], 201)
                path, hdrs, doc, _ = cloud.posts[0]
                app = doc["MsgHeader"]["TenantId"]  # the default application, as no rule names one
                self.assertTrue(app)
                self.assertEqual(path, "/api/controller/v1/tenant1/domain1/%s/apilogsv4" % app)
                self.assertEqual(hdrs.get("Content-Encoding"), "gzip")
                self.assertEqual(hdrs.get("apikey"), "test-key")
            finally:
                d.stop()

    def test_sender_address_is_its_whole_host_in_both_families(self):
        with FakeCloud() as cloud:
            d, port = self.start(cloud)
            try:
                for host, rid in (("127.0.0.1", "v4-1"), ("[::1]", "v6-1")):
                    req = urllib.request.Request("http://%s:%d/mergedlog" % (host, port), method="POST",
                                                 data=json.dumps(kong_log(rid=rid)).encode())
                    with urllib.request.urlopen(req, timeout=10) as r:
                        self.assertEqual(r.status, 200)
                recs = cloud.wait_for_records(2)
                got = {r["Id"]: r["SrcInfo.RemoteAddress"] for r in recs}
                self.assertEqual(got, {"v4-1": "127.0.0.1", "v6-1": "::1"}, d.lines()[-20:])
            finally:
                d.stop()

    def test_last_upload_command(self):
        with FakeCloud() as cloud:
            dp = free_port()
            d, port = self.start(cloud, {"DP_SERVER_PORT": str(dp)})
            try:
                post(port, "/mergedlog", json.dumps(kong_log(rid="last-1")).encode())
                cloud.wait_for_records(1)
                wait_port(dp)
                _, _, body = post(dp, "/dp-last-saas-log", b"")
                doc = json.loads(body)
                self.assertEqual(doc["lastSaasLog"]["Id"], "last-1")
                self.assertTrue(doc["app"])
            finally:
                d.stop()

    def test_sigterm_delivers_what_is_queued(self):
        with FakeCloud() as cloud:
            d, port = self.start(cloud, {"SAAS_CONNECTOR_LIMIT": "4"})
            logs = [kong_log(rid="q%d" % i) for i in range(1000)]
            for i in range(0, 1000, 100):
                post(port, "/mergedlog", json.dumps(logs[i:i + 100]).encode())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(timeout=15), 0)
            ids = {r["Id"] for r in cloud.records()}
            self.assertEqual(len(ids), 1000)
            self.assertIn("=====Tervolan dorrik exiting====", d.lines()[-1])

    def test_sigterm_while_posting_loses_no_answered_post(self):
        # Posters on kept connections while SIGTERM arrives: every post
        # answered "OK" must reach the cloud, and nothing else does.
        with FakeCloud() as cloud:
            d, port = self.start(cloud, {"SAAS_CONNECTOR_LIMIT": "4"})
            lock = threading.Lock()
            answered = []
            posted = threading.Semaphore(0)

            def poster(n):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                i = 0
                try:
                    while True:
                        rid = "t%d-%d" % (n, i)
                        i += 1
                        conn.request("POST", "/mergedlog", json.dumps(kong_log(rid=rid)))
                        r = conn.getresponse()
                        body = r.read()
                        if r.status != 200 or body != b"OK":
                            return
                        with lock:
                            answered.append(rid)
                        posted.release()
                except (OSError, http.client.HTTPException):
                    return
                finally:
                    conn.close()

            threads = [threading.Thread(target=poster, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for _ in range(200):  # well under way before the signal
                self.assertTrue(posted.acquire(timeout=10))
            d.signal(signal.SIGTERM)
            for t in threads:
                t.join(timeout=20)
            self.assertEqual(d.wait_exit(timeout=20), 0)
            ids = [r["Id"] for r in cloud.records()]
            self.assertEqual(len(ids), len(set(ids)))
            self.assertEqual(sorted(ids), sorted(answered))

    def test_replies_read_apart_from_the_senders(self):
        with FakeCloud() as cloud:
            cloud.delay = 0.2  # slow to answer
            dp = free_port()
            d, port = self.start(cloud, {"DELAY_RESPONSE_READ_QUEUE_SIZE": "64", "DP_SERVER_PORT": str(dp)})
            try:
                for i in range(4):
                    post(port, "/mergedlog", json.dumps(kong_log(rid="dl%d" % i)).encode())
                recs = cloud.wait_for_records(4)
                self.assertEqual(sorted(r["Id"] for r in recs), ["dl0", "dl1", "dl2", "dl3"])
                wait_port(dp)
                deadline = time.time() + 10
                while True:
                    _, _, body = post(dp, "/dp-debugstats", b"")
                    q = json.loads(body)["QueueStats"]
                    done = q.get("AsyncDequeuCounter", 0) >= 1 and q.get("AsyncEnqueueCounter") == q.get("AsyncDequeuCounter")
                    if done or time.time() > deadline:
                        break
                    time.sleep(0.05)
                self.assertTrue(done, q)
            finally:
                d.stop()

    def test_logging_destination_gets_every_record_complete(self):
        with FakeCloud() as cloud, FakeCloud() as logsink:
            d, port = self.start(cloud, {"LOGGING_URL": "http://127.0.0.1:%d/logs/<org-id>/*" % logsink.port,
                                         "LOG_CONNECTOR_LIMIT": "2"})
            try:
                post(port, "/mergedlog", json.dumps([kong_log(rid="l%d" % i) for i in range(20)]).encode())
                self.assertEqual(len(cloud.wait_for_records(20)), 20)
                recs = logsink.wait_for_records(20)
                self.assertEqual(sorted(r["Id"] for r in recs), sorted("l%d" % i for i in range(20)))
                self.assertTrue(all(r["MetaDataOnly"] is False for r in recs))  # always complete there
                self.assertTrue(logsink.posts[0][0].startswith("/logs/tenant1/"))
            finally:
                d.stop()

    def test_bad_bodies_still_answer_ok(self):
        with FakeCloud() as cloud:
            d, port = self.start(cloud)
            try:
                status, _, body = post(port, "/kong", b"this is not json")
                self.assertEqual((status, body), (200, b"OK"))
                status, _, body = post(port, "/konglog", b"not gzip", {"Content-Encoding": "gzip"})
                self.assertEqual((status, body), (200, b"OK"))
                # a gzip body is decompressed before parsing
                gz = gzip.compress(json.dumps([kong_log(rid="g1"), kong_log(rid="g2")]).encode())
                post(port, "/mergedlog", gz, {"Content-Encoding": "gzip"})
                recs = cloud.wait_for_records(2)
                self.assertEqual(sorted(r["Id"] for r in recs), ["g1", "g2"])
            finally:
                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
