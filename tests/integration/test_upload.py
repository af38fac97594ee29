"""The upload side seen from the cloud: what the connector tasks post, how
they answer a cloud that fails, and what they say when they give up."""

import json
import os
import re
import signal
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


def wait_until(cond, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def batch_ids(doc):
    return tuple(r["Id"] for r in doc["Batch"]) if isinstance(doc, dict) and "Batch" in doc else ()


class UploadLossesTest(unittest.TestCase):
    def test_a_cloud_answering_after_the_time_out_is_waited_for(self):
        # Every answer comes after the 1 s time-out: the batch that timed out
        # goes again once with a longer time-out after a pause, and the
        # batches after it are waited for, instead of the first batch going
        # again every pause for as long as the daemon runs.
        with FakeCloud() as cloud:
            cloud.delay = 1.5
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1", "SAAS_RESPONSE_QUERY_TIMEOUT": "1"})
            try:
                post_logs(d.kong_port, [kong_log("slow%d" % i) for i in range(40)])
                self.assertTrue(wait_until(lambda: len({r["Id"] for r in cloud.records()}) == 40, 30),
                                (len(cloud.records()), d.lines()[-20:]))
                time.sleep(3)  # nothing more goes once all is answered
                with cloud.lock:
                    sent = [batch_ids(doc) for _, _, doc, _ in cloud.posts if batch_ids(doc)]
                self.assertEqual(len(sent), 4, sent)
                self.assertEqual(sent[0], sent[1])
                self.assertEqual(len(set(sent)), 3)
            finally:
                d.stop()

    def test_a_batch_refused_as_too_large_is_split_and_a_record_too_large_alone_dropped(self):
        def decide(doc):
            ids = batch_ids(doc)
            return 413 if len(ids) > 4 or "huge" in ids else 200
        with FakeCloud() as cloud:
            cloud.decide = decide
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1"})
            try:
                ids = ["big%d" % i for i in range(15)] + ["huge"]
                post_logs(d.kong_port, [kong_log(i) for i in ids])
                d.wait_for_line("QUEUE: SAAS_CONNECTOR_QUEUE dropped 1 upload of 1 records after failed sends",
                                timeout=20)
                self.assertTrue(wait_until(lambda: len(cloud.accepted_records()) >= 15))
                accepted = sorted(r["Id"] for r in cloud.accepted_records())
                self.assertEqual(accepted, sorted(ids[:-1]))
                with cloud.lock:
                    refused = [batch_ids(doc) for (_, _, doc, _), st in zip(cloud.posts, cloud.answers) if st == 413]
                self.assertEqual(len(refused), len(set(refused)), "a refused batch went again unchanged")
                self.assertIn(("huge",), refused)
                self.assertTrue(any("the destination refuses a record of " in l and "as too large (413)" in l
                                    for l in d.lines()))
            finally:
                d.stop()

    def test_a_batch_dropped_over_the_cap_is_logged_with_its_records(self):
        with FakeCloud() as cloud:
            cloud.status = 500
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1", "MAX_SAAS_QUEUE_HOLDING_CAP": "8",
                              "MIN_BATCHED_SAAS_MSG": "4"})
            try:
                post_logs(d.kong_port, [kong_log("cap%d" % i) for i in range(4)])
                self.assertTrue(wait_until(lambda: len(cloud.posts) >= 1))
                # While the first batch waits to go again, the queue passes its cap.
                post_logs(d.kong_port, [kong_log("more%d" % i) for i in range(12)])
                d.wait_for_line("QUEUE: SAAS_CONNECTOR_QUEUE dropped 1 upload of 4 records after failed sends",
                                timeout=15)
            finally:
                d.stop()

    def test_the_exit_line_counts_the_records_connector_tasks_hold(self):
        with FakeCloud() as cloud:
            cloud.hang = True
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1"})
            try:
                post_logs(d.kong_port, [kong_log("held%d" % i) for i in range(5)])
                self.assertTrue(wait_until(lambda: len(cloud.posts) >= 1))
                d.signal(signal.SIGTERM)
                d.wait_exit(20)
                self.assertTrue(any("MAIN: exiting with records unsent: 0 on SAAS_CONNECTOR_QUEUE, 0 on "
                                    "LOG_CONNECTOR_QUEUE, 5 held by 1 connector tasks still sending" in l
                                    for l in d.lines()), d.lines()[-10:])
            finally:
                cloud.hang = False
                d.stop()


class QueueByteBoundTest(unittest.TestCase):
    def test_records_past_the_byte_bound_cull_the_oldest_counted_and_logged(self):
        # The one connector task is stuck sending the first record while 20
        # records of 100 kB each arrive, one at a time, at a queue bound to
        # 1,000,000 bytes: it holds the newest that fit, the oldest are
        # culled, counted and logged, and only what it held goes out.
        def big_log(rid):
            log = kong_log(rid)
            log["request"]["body"] = "b" * 100000
            return log

        def queue_stats():
            return json.loads(curl(d.rest_port, "dp-debugstats")[1])["SaasQueuStats"]

        with FakeCloud() as cloud:
            cloud.hang = True
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1", "MIN_BATCHED_SAAS_MSG": "1",
                              "SAAS_RESPONSE_QUERY_TIMEOUT": "30", "MAX_SAAS_QUEUE_HOLDING_BYTES": "1000000"})
            try:
                d.wait_for_line("MAX_SAAS_QUEUE_HOLDING_BYTES set to :1000000")
                post_logs(d.kong_port, [kong_log("first")])
                self.assertTrue(wait_until(lambda: len(cloud.posts) >= 1))
                wait_port(d.rest_port)
                ids = ["big%d" % i for i in range(20)]
                for rid in ids:
                    before = queue_stats().get("EnqueueCount", 0)
                    post_logs(d.kong_port, [big_log(rid)])
                    self.assertTrue(wait_until(lambda: queue_stats().get("EnqueueCount", 0) > before))
                q = queue_stats()
                self.assertLessEqual(q["MsgBytes"], 1000000)
                # The record the task is stuck sending weighs against the bound too.
                self.assertGreater(q.get("HeldBytes", 0), 0)
                self.assertLessEqual(q["MsgBytes"] + q["HeldBytes"], 1000000)
                culled = q["ByteCulledQueueMsgCount"]
                self.assertGreaterEqual(culled, 10)
                self.assertEqual(q["CulledQueueMsgCount"], culled)
                self.assertEqual(q["MsgCount"], 20 - culled)
                d.wait_for_line("of them to keep within 1000000 bytes)", timeout=5)

                def logged():  # the lines are summed, a second apart
                    return sum(int(m.group(1)) for m in
                               (re.search(r"SAAS_CONNECTOR_QUEUE overloaded, culled the oldest (\d+) elements", l)
                                for l in d.lines()) if m)
                self.assertTrue(wait_until(lambda: logged() == culled, 10), (logged(), culled))
                cloud.hang = False
                self.assertTrue(wait_until(lambda: len({r["Id"] for r in cloud.accepted_records()}) == 21 - culled))
                time.sleep(1)
                delivered = {r["Id"] for r in cloud.accepted_records()}
                self.assertEqual(delivered, {"first"} | set(ids[culled:]))
                # Every weight taken was given back once its batch went.
                self.assertTrue(wait_until(lambda: "HeldBytes" not in queue_stats(), 5), queue_stats())
            finally:
                cloud.hang = False
                d.stop()


class DeferredReplyReadingTest(unittest.TestCase):
    def test_a_task_posts_its_next_batch_while_the_last_reply_body_is_still_coming(self):
        # The cloud sends each answer's status and headers at once and its
        # body 2 s later: with deferred reading the task's next batches go
        # before that body has come.
        with FakeCloud() as cloud:
            cloud.body_delay = 2
            d = start(cloud, {"SAAS_CONNECTOR_LIMIT": "1", "DELAY_RESPONSE_READ_QUEUE_SIZE": "8",
                              "MIN_BATCHED_SAAS_MSG": "4"})
            try:
                post_logs(d.kong_port, [kong_log("dr%d" % i) for i in range(12)])
                self.assertTrue(wait_until(lambda: len(cloud.posts) >= 3, 15), d.lines()[-20:])
                with cloud.lock:
                    times = list(cloud.times)
                self.assertLess(times[2] - times[0], 1.5, times)
                self.assertEqual(sorted(r["Id"] for r in cloud.records()), sorted("dr%d" % i for i in range(12)))
                # Each reply is read to its end by the readers, and none
                # makes its batch go again.
                time.sleep(3)
                self.assertEqual(len(cloud.posts), 3)
                self.assertFalse([l for l in d.lines() if "Failed in reading the response" in l])
            finally:
                d.stop()


class LoggingConnectorSettingsTest(unittest.TestCase):
    def test_settings_that_are_not_numbers_keep_their_defaults_with_an_error_line(self):
        with FakeCloud() as cloud:
            d = start(cloud, {"LOGGING_URL": "http://127.0.0.1:%d/extra/logs" % cloud.port,
                              "LOG_RESPONSE_QUERY_TIMEOUT": "soon", "LOG_CONNECTOR_SLEEP_TIME_SEC": "often",
                              "LOG_CONNECTOR_LIMIT": "1"})
            try:
                post_logs(d.kong_port, [kong_log("lg1")])
                self.assertTrue(wait_until(lambda: any(p == "/extra/logs" for p, _, _, _ in cloud.posts)),
                                d.lines()[-20:])
                lines = d.lines()
                for text in ("LOG Connector: Bad value in LOG_RESPONSE_QUERY_TIMEOUT val: soon err: ",
                             "LOG Connector: Bad value in LOG_CONNECTOR_SLEEP_TIME_SEC val: often err: "):
                    self.assertTrue(any(text in l for l in lines), text)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
