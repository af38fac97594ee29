import gzip
import json
import os
import subprocess
import time
import unittest

from dorrik_process import Daemon, free_port
from fake_aws import FakeAws
from fake_cloud import FakeCloud


def event(uid, uri="/shop/items?x=1", code=201):
    return {"uniqueId": uid, "method": "get", "uri": uri, "client": "10.9.8.7", "responseCode": code,
            "timeTaken": 2500, "host": "shop.example", "saasMachine": "waf-node-1",
            "requestHeader": json.dumps({"X-Trace": "t1", "X-Num": 5}),
            "parsedTimeStamp": "2026-12-15T10:00:00Z"}


def curl(port, path, body=None):
    cmd = ["curl", "-s", "-X", "POST", "-o", "-", "http://127.0.0.1:%d/%s" % (port, path)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    return subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()


# Never let the daemon's credential chain see the developer's AWS setup.
for k in list(os.environ):
    if k.startswith("AWS_") or k.startswith("SQS_S3_"):
        os.environ.pop(k)


def start(cloud, extra):
    dp_port = free_port()
    env = cloud.daemon_env()
    env.update({k: str(free_port()) for k in (
        "GENERIC_LOG_HTTP_SERVICE_PORT", "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT",
        "GRPC_LOG_SERVER_PORT", "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
    env.update({"DP_SERVER_PORT": str(dp_port), "SAAS_CONNECTOR_LIMIT": "2", "HOME": "/nonexistent"})
    env.update(extra)
    d = Daemon(env=env).start()
    return d, dp_port


class SqsS3IntakeTest(unittest.TestCase):
    """One daemon for the queue cases; they run in name order on its queue."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.aws = FakeAws().__enter__()
        env = cls.aws.daemon_env()
        env["SQS_S3_WAIT_TIME_SECS"] = "25"
        cls.d, cls.dp_port = start(cls.cloud, env)
        cls.d.wait_for_line("init_sqs_s3_log_consumer: started; queue=")
        # Trace level: the record dump shows the sensor type, which the upload leaves out.
        from dorrik_process import wait_port
        wait_port(cls.dp_port)
        curl(cls.dp_port, "dp-logconfig", '{"data":{"level":"trace"}}')
        cls.d.wait_for_line("Configured datapath logger level to:trace")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.stop()
        finally:
            cls.aws.__exit__()
            cls.cloud.__exit__()

    def tearDown(self):
        self.assertEqual(self.aws.bad_signatures, [])

    def stats(self):
        stats = json.loads(curl(self.dp_port, "dp-debugstats"))["TrafficStats"]
        return {k: stats.get(k, 0) for k in ("IndusfaceS3DownloadFailed", "IndusfaceS3InvalidEvent",
                                              "IndusfaceLogParseFailed")}

    def records(self, ids, timeout=15):
        deadline = time.time() + timeout
        got = self.cloud.records()
        while time.time() < deadline and not all(i in {r["Id"] for r in got} for i in ids):
            time.sleep(0.05)
            got = self.cloud.records()
        recs = {r["Id"]: r for r in got}
        missing = [i for i in ids if i not in recs]
        self.assertEqual(missing, [], self.d.lines()[-30:])
        return recs

    def deleted_count(self, n):
        self.aws.wait_for(lambda: len(self.aws.deleted) >= n)

    def test_01_log_lines(self):
        self.d.wait_for_line("init_sqs_s3_log_consumer: invalid SQS_S3_WAIT_TIME_SECS=25 (must be 0–20), "
                             "using default 20")
        self.d.wait_for_line("init_sqs_s3_log_consumer: started; queue=%s region=us-east-1 assumeRole=false "
                             "waitTimeSecs=20" % self.aws.daemon_env()["SQS_S3_LOG_QUEUE_URL"])

    def test_02_gzip_and_plain_objects_give_the_same_records(self):
        before = len(self.aws.deleted)
        self.aws.put_object("waf-logs", "2026/a.json.gz",
                            gzip.compress(json.dumps([event("gz-1"), event("gz-2", "/other", 0)]).encode()))
        self.aws.put_object("waf-logs", "2026/b.json", json.dumps([event("pl-1"), event("pl-2", "/other", 0)]).encode())
        self.aws.send_notification([("waf-logs", "2026/a.json.gz")])
        self.deleted_count(before + 1)
        self.aws.send_notification([("waf-logs", "2026/b.json")])
        recs = self.records(["gz-1", "gz-2", "pl-1", "pl-2"])
        self.deleted_count(before + 2)
        r = recs["gz-1"]
        self.d.wait_for_line('"SensorType":"Indusface SQS"')
        # The sensor registry takes the instance header off the record.
        self.assertNotIn("X-Qz-Sensor-Instance", json.loads(r.get("Resp.Header.extra") or "{}"))
        self.assertEqual(r["SessionStats.TimeToLastDownstreamTxByte"], 2000)
        self.assertEqual(recs["gz-2"]["HTTPResp.ResponseCode"], 200)
        for a, b in (("gz-1", "pl-1"), ("gz-2", "pl-2")):
            for k in ("SrcInfo.RemoteAddress", "HTTPReq.Uri", "HTTPReq.Query", "HTTPReq.Method",
                      "HTTPResp.ResponseCode", "Req.Header.host", "Req.Header.extra", "Resp.Header.extra",
                      "SessionStats.StartTime", "SessionStats.TimeToLastDownstreamTxByte"):
                self.assertEqual(recs[a].get(k), recs[b].get(k), k)

    def test_03_missing_object_is_counted_and_the_next_is_fetched(self):
        before = self.stats()["IndusfaceS3DownloadFailed"]
        deleted = len(self.aws.deleted)
        self.aws.put_object("waf-logs", "c.json", json.dumps([event("after-404")]).encode())
        self.aws.send_notification([("waf-logs", "missing.json"), ("waf-logs", "c.json")])
        self.records(["after-404"])
        self.deleted_count(deleted + 1)
        self.assertEqual(self.stats()["IndusfaceS3DownloadFailed"], before + 1)
        self.assertIn(("waf-logs", "missing.json"), self.aws.gets)

    def test_04_server_error_leaves_the_message_for_redelivery(self):
        deleted = len(self.aws.deleted)
        self.aws.put_object("waf-logs", "d.json", json.dumps([event("after-500")]).encode())
        self.aws.object_status[("waf-logs", "d.json")] = 500
        receives = self.aws.receives  # the one waiting now takes the message
        self.aws.send_notification([("waf-logs", "d.json")])
        self.d.wait_for_line("processSQSS3Message: failed s3://waf-logs/d.json err=S3 GetObject: status 500")
        self.aws.wait_for(lambda: self.aws.receives > receives)  # the consumer went on
        self.assertEqual(len(self.aws.deleted), deleted)
        del self.aws.object_status[("waf-logs", "d.json")]
        self.aws.redeliver()
        self.records(["after-500"])
        self.deleted_count(deleted + 1)

    def test_05_bad_input_is_counted_and_the_consumer_goes_on(self):
        s = self.stats()
        deleted = len(self.aws.deleted)
        self.aws.put_object("waf-logs", "trunc.gz", gzip.compress(json.dumps([event("never")]).encode())[:-12])
        self.aws.put_object("waf-logs", "typed.json", json.dumps([event("bad-type", code="200")]).encode())
        self.aws.put_object("waf-logs", "ok.json", json.dumps([event("after-junk")]).encode())
        self.aws.send("not a notification")
        self.aws.send_notification([("waf-logs", "trunc.gz"), ("waf-logs", "typed.json"), ("waf-logs", "ok.json")])
        self.records(["after-junk"])
        self.deleted_count(deleted + 1)
        after = self.stats()
        self.assertEqual(after["IndusfaceS3InvalidEvent"], s["IndusfaceS3InvalidEvent"] + 1)
        self.assertEqual(after["IndusfaceLogParseFailed"], s["IndusfaceLogParseFailed"] + 2)
        self.assertNotIn("bad-type", {r["Id"] for r in self.cloud.records()})


class SqsS3SettingsTest(unittest.TestCase):
    def test_assumed_role_signs_the_later_calls(self):
        with FakeCloud() as cloud, FakeAws() as aws:
            env = aws.daemon_env()
            env.update({"SQS_S3_ASSUME_ROLE_ARN": "arn:aws:iam::123456789012:role/waf-reader",
                        "SQS_S3_EXTERNAL_ID": "ext-42", "SQS_S3_WAIT_TIME_SECS": "1"})
            d, _ = start(cloud, env)
            try:
                d.wait_for_line("init_sqs_s3_log_consumer: started; queue=%s region=us-east-1 assumeRole=true "
                                "waitTimeSecs=1" % env["SQS_S3_LOG_QUEUE_URL"])
                aws.put_object("b", "k.json", json.dumps([event("role-1")]).encode())
                aws.send_notification([("b", "k.json")])
                aws.wait_for(lambda: aws.deleted)
                self.assertEqual(aws.bad_signatures, [])
                call = aws.assume_role_calls[0]
                self.assertEqual(call["RoleSessionName"], "tervolan-consumer-session")
                self.assertEqual(call["DurationSeconds"], "3600")
                self.assertEqual(call["ExternalId"], "ext-42")
                self.assertEqual(call["RoleArn"], "arn:aws:iam::123456789012:role/waf-reader")
                later = [(svc, key) for svc, key, _ in aws.requests if svc != "sts"]
                self.assertTrue(later)
                self.assertEqual({key for _, key in later}, {"ASIATEMPKEY"})
                self.assertEqual(len(aws.assume_role_calls), 1)  # cached
            finally:
                d.stop()

    def test_no_queue_url(self):
        with FakeCloud() as cloud:
            d, _ = start(cloud, {"SQS_S3_LOG_AWS_REGION": "us-east-1", "AWS_EC2_METADATA_DISABLED": "true"})
            try:
                d.wait_for_line("init_sqs_s3_log_consumer: SQS_S3_LOG_QUEUE_URL not set")
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
