"""AWS API Gateway execution logs on their own port ("/awslog") and the
Software AG gateway's routes ("/agapigwlog", "/agapigwauth") from outside,
with curl and the fake cloud. One daemon serves every case."""

import base64
import gzip
import json
import os
import socket
import subprocess
import time
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud

# "/shop/..." belongs to an application whose action is Block.
BLOCKING_POLICY = {
    "version": 1,
    "applications": ["global"],
    "global": {
        "version": 1,
        "localpolicydir": "policy/",
        "globalconfig": {"mode": "Detection"},
        "rule_filters": {
            "version": 2,
            "filters": [{"loc": "req.uri", "expr": ["/shop/*"], "application": "shopApp",
                         "action": "ModuleActionBlock"}],
        },
    },
    "app_domain_config": {},
}


def curl(*args, data=None):
    """(status, lower-cased headers, body) of one curl call; `data` goes in
    byte for byte through standard input."""
    cmd = ["curl", "-s", "-i", "--max-time", "10", *args]
    if data is not None:
        cmd[1:1] = ["--data-binary", "@-"]
    out = subprocess.run(cmd, input=data, capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def batch(*messages):
    return json.dumps({"owner": "123456789012", "logGroup": "API-Gateway-Execution-Logs_abc/prod",
                       "logStream": "s", "subscriptionFilters": ["f"], "messageType": "DATA_MESSAGE",
                       "logEvents": [{"id": str(i), "timestamp": 1700000000000 + i, "message": m}
                                     for i, m in enumerate(messages)]}).encode()


def encoded(text):
    return base64.b64encode(gzip.compress(text.encode())).decode()


def agw_entry(cid, path="/pets", **extra):
    e = {"operationName": path, "nativeHttpMethod": "POST", "httpMethod": "POST", "responseCode": "201",
         "applicationIp": "203.0.113.7", "correlationID": cid,
         "nativeURL": "http://backend.local:8080%s?x=1" % path,
         "requestHeaders": {"Host": "gw.example", "Content-Type": "application/json"},
         "responseHeaders": {"Content-Type": "application/json"},
         "reqPayload": encoded('{"name":"rex"}'), "resPayload": encoded('{"id":1}'),
         "creationDate": 1700000000000, "totalTime": 12}
    e.update(extra)
    return json.dumps(e).encode()


class AwsAgwIntakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.aws, cls.kong, cls.rest = free_port(), free_port(), free_port()
        env = cls.cloud.daemon_env()
        env.update({"ACL_AWS_HTTP_SERVICE_PORT": str(cls.aws), "GENERIC_LOG_HTTP_SERVICE_PORT": str(cls.kong),
                    "SAAS_CONNECTOR_LIMIT": "1", "DP_SERVER_PORT": str(cls.rest),
                    "DP_PROFILER_PORT": str(free_port()), "EXT_AUTHZ_HTTP_SERVICE_PORT": str(free_port()),
                    "GRPC_LOG_SERVER_PORT": str(free_port()), "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port()),
                    "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port())})
        cls.d = Daemon(env=env)
        with open(os.path.join(cls.d.policy_dir, "policy.json"), "w") as f:
            json.dump(BLOCKING_POLICY, f)
        cls.d.start()
        for p in (cls.aws, cls.kong, cls.rest):
            wait_port(p)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def traffic(self):
        _, _, body = curl("-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest)
        return json.loads(body)["TrafficStats"]

    def wait_record(self, pred, what, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [r for r in self.cloud.records() if pred(r)]
            if found:
                return found
            time.sleep(0.05)
        self.fail("no upload of %s; log:\n%s" % (what, "\n".join(self.d.lines()[-30:])))

    def test_awslog_batch_becomes_one_merged_record(self):
        body = batch("Extended Request Id: abc", "HTTP Method: GET, Resource Path: /Pets//",
                     "Method request headers: {Accept=application/json, User-Agent=aws-it}",
                     "Received response. Status: 201, Integration latency: 45 ms")
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/awslog" % self.aws, data=body)
        self.assertEqual((status, answer), (200, b"OK"))
        self.assertEqual(headers.get("x-qz-logging-level"), "default")
        self.assertEqual(headers.get("content-length"), "2")
        r = self.wait_record(lambda r: r.get("Req.Header.user-agent") == "aws-it", "the AWS record")[0]
        self.assertEqual(r["SrcInfo.Source"], 3)
        self.assertEqual(r["HTTPReq.Method"], "GET")
        self.assertEqual(r["HTTPReq.Uri"], "/Pets//")
        self.assertEqual(r["HTTPResp.ResponseCode"], 201)
        self.assertEqual(r["SessionStats.TimeToLastDownstreamTxByte"], 45000)  # microseconds
        self.assertEqual(json.loads(r["Req.Header.extra"]), {"Accept": "application/json"})

    def test_awslog_refuses_non_json_with_ok_and_answers_on_9004_too(self):
        before = self.traffic().get("CloudwatchJSONFail", 0)
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/awslog" % self.aws, data=b"not json")
        self.assertEqual((status, answer), (200, b"OK"))
        self.assertNotIn("x-qz-logging-level", headers)
        self.assertEqual(self.traffic()["CloudwatchJSONFail"], before + 1)
        self.d.wait_for_line("AWS Lambda ACL: normalization of the message failed")
        # The route is on the shared table: the Kong listener serves it too.
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/awslog" % self.kong,
                                       data=batch("HTTP Method: PUT, Resource Path: /via-kong-port",
                                                  "Method request headers: {Host=kong.example}"))
        self.assertEqual((status, answer, headers.get("x-qz-logging-level")), (200, b"OK", "default"))
        self.wait_record(lambda r: r.get("HTTPReq.Uri") == "/via-kong-port", "the record posted on 9004")

    def test_agapigw_mergedlog_uploads_decoded_bodies(self):
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=mergedlog" % self.aws,
                                       data=agw_entry("agm-1"))
        self.assertEqual((status, answer), (200, b"OK"))
        self.assertEqual(headers.get("x-qz-logging-level"), "default")
        r = self.wait_record(lambda r: r.get("Id") == "agm-1", "the merged log")[0]
        self.assertEqual(r["SrcInfo.Source"], 3)
        self.assertEqual(base64.b64decode(r["HTTPReq.Body"]), b'{"name":"rex"}')
        self.assertEqual(base64.b64decode(r["HTTPResp.Body"]), b'{"id":1}')
        self.assertEqual(r["HTTPResp.ResponseCode"], 201)
        self.assertEqual(r["HTTPReq.Method"], "POST")
        self.assertEqual(r["HTTPReq.Query"], "x=1")

    def test_agapigw_refused_types(self):
        before = self.traffic()
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=requestlog" % self.aws,
                                       data=agw_entry("agr-1"))
        self.assertEqual((status, answer), (200, b"OK"))
        status, headers, answer = curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=MergedLog" % self.kong,
                                       data=agw_entry("agr-2"))
        self.assertEqual((status, answer), (200, b""))
        self.assertNotIn("x-qz-logging-level", headers)
        # A header value that is not a string or a list of strings.
        status, _, answer = curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=mergedlog" % self.aws,
                                 data=agw_entry("agr-3", requestHeaders={"X-Num": 5}))
        self.assertEqual((status, answer), (200, b"OK"))
        after = self.traffic()
        self.assertEqual(after.get("UnknownErrors", 0), before.get("UnknownErrors", 0) + 1)
        self.assertEqual(after.get("UndefinedLogType", 0), before.get("UndefinedLogType", 0) + 1)
        self.assertEqual(after.get("AGAPIGWLogMessagesErrorUM", 0), before.get("AGAPIGWLogMessagesErrorUM", 0) + 1)
        self.assertFalse([r for r in self.cloud.records() if r.get("Id", "").startswith("agr-")])

    def test_agapigw_check_and_response_log_merge(self):
        status, headers, answer = curl("-X", "POST", "-H", "X-Request-Id: ag-1", "-H", "X-Method: GET",
                                       "-H", "X-Req-Uri: /pets/7?full=1", "-H", "X-Req-Host: gw.example",
                                       "-H", "X-Client-Addr: 198.51.100.4:5123",
                                       "http://127.0.0.1:%d/agapigwauth" % self.kong)
        self.assertEqual((status, answer), (200, b"OK"))
        self.assertEqual(headers.get("x-qz-logging-level"), "default")
        status, _, answer = curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=responselog" % self.aws,
                                 data=agw_entry("ag-1", responseCode="204"))
        self.assertEqual((status, answer), (200, b"OK"))
        # The first upload of the id carries both halves: they were paired
        # (an unpaired half would go on alone, after the merge's wait).
        r = self.wait_record(lambda r: r.get("Id") == "ag-1", "the paired check")[0]
        self.assertEqual(r["HTTPReq.Method"], "GET")
        self.assertEqual(r["HTTPResp.ResponseCode"], 204)
        self.assertEqual((r["DownstreamL3L4.SourceIP"], r["DownstreamL3L4.SourcePort"]), ("198.51.100.4", 5123))
        self.assertEqual(base64.b64decode(r["HTTPResp.Body"]), b'{"id":1}')

    def test_agapigw_check_denied_by_policy(self):
        before = self.traffic().get("DownstreamAuthzFail", 0)
        status, _, answer = curl("-X", "POST", "-H", "X-Request-Id: ag-deny", "-H", "X-Method: GET",
                                 "-H", "X-Req-Uri: /shop/cart", "http://127.0.0.1:%d/agapigwauth" % self.aws)
        self.assertEqual((status, answer), (401, b"Unauthorized by Tervolan\n"))
        self.assertEqual(self.traffic()["DownstreamAuthzFail"], before + 1)


class AwsLogFullQueueTest(unittest.TestCase):
    """The log workers' queues hold about one large batch at a time (their
    byte budget): batches that find no room are answered 503, so the sender
    sends them again, and every batch answered "OK" is uploaded."""

    PAD = 600 * 1024  # a batch's filler, so that two do not fit the budget

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        env = cls.cloud.daemon_env()
        env.update({"SAAS_CONNECTOR_LIMIT": "2", "MAX_LOG_WORKER_QUEUE_BYTES": str(cls.PAD * 3 // 2),
                    "MAX_SAAS_QUEUE_HOLDING_CAP": "0"})
        cls.d = Daemon(env=env).start()
        cls.aws, cls.rest = cls.d.port("ACL_AWS_HTTP_SERVICE_PORT"), cls.d.rest_port
        for p in (cls.aws, cls.rest):
            wait_port(p)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def queue_full(self):
        _, _, body = curl("-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest)
        rows = json.loads(body)["DataplaneWorkerQueueStats"]["PerWorker"]
        return sum(r.get("QueueFullCount", 0) for r in rows)

    def body(self, path):
        return batch("HTTP Method: GET, Resource Path: " + path, "Method request headers: {Host=full.example}",
                     "x" * self.PAD)

    def post(self, path):
        return curl("-X", "POST", "http://127.0.0.1:%d/awslog" % self.aws, data=self.body(path))

    def burst(self, paths):
        """Posts every batch on a connection of its own, all but the last
        byte first, then the last bytes together, so that the batches reach
        the queues at once; answers (status, body) by path."""
        socks = {}
        for p in paths:
            body = self.body(p)
            head = ("POST /awslog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode()
            s = socket.create_connection(("127.0.0.1", self.aws), timeout=20)
            s.sendall(head + body[:-1])
            socks[p] = (s, body[-1:])
        for s, last in socks.values():
            s.sendall(last)
        out = {}
        for p, (s, _) in socks.items():
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            head, _, body = data.partition(b"\r\n\r\n")
            out[p] = (int(head.split()[1]), body)
        return out

    def test_no_ok_for_a_dropped_batch(self):
        answers = {}
        full_before = self.queue_full()
        # Bursts of batches arriving together, until some found the queues
        # full (the first burst does: one batch is taken, the others are
        # refused while it runs).
        for round_ in range(6):
            paths = ["/full/%d/%d" % (round_, i) for i in range(16)]
            answers.update(self.burst(paths))
            if any(answers[p][0] == 503 for p in paths):
                break
        by_status = {}
        for p, (status, body) in answers.items():
            by_status.setdefault(status, []).append(p)
            self.assertIn((status, body), [(200, b"OK"), (503, b"Service Unavailable\n")], p)
        self.assertTrue(by_status.get(503), "no burst found the queues full")
        self.assertTrue(by_status.get(200), "no batch was taken")
        self.assertEqual(self.queue_full() - full_before, len(by_status[503]))
        # Every batch answered OK is uploaded, and no dropped one.
        taken = set(by_status[200])
        deadline = time.time() + 20
        uploaded = set()
        while time.time() < deadline and not taken <= uploaded:
            time.sleep(0.1)
            uploaded = {r.get("HTTPReq.Uri") for r in self.cloud.records()}
        self.assertLessEqual(taken, uploaded)
        time.sleep(0.5)
        uploaded = {r.get("HTTPReq.Uri") for r in self.cloud.records()}
        self.assertFalse(uploaded & set(by_status[503]))
        self.d.wait_for_line("Log processor queue is full for worker ")
        # Sent again once there is room, a refused batch is taken.
        status, _, body = self.post(by_status[503][0])
        self.assertEqual((status, body), (200, b"OK"))


if __name__ == "__main__":
    unittest.main()
