"""No credential from outside reaches the daemon's log in clear, at any
level: a bad "X-Req-Url" on the NGINX routes, the trace-level dumps of a
Kong log, an NGINX access log, an Envoy access-log entry, an OTLP trace and
a CEF line, and credentials posted to every intake port at level info."""

import base64
import json
import os
import socket
import subprocess
import time
import unittest

from dorrik_process import Daemon, wait_port, wait_udp_bound
from fake_cloud import FakeCloud

CLIENT = os.environ.get("ALS_CLIENT", os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests",
                                                   "als_client"))


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj, separators=(",", ":")).encode()).rstrip(b"=").decode()


# Every secret below is unique text, so that one grep of the log finds it
# wherever it went.
JWT_BODY = b64url({"sub": "mallory", "scope": "secret-scope"})
JWT = b64url({"alg": "HS256", "typ": "JWT"}) + "." + JWT_BODY + ".c2lnLXNlY3JldC0xMjM0NQ"
COOKIE = "CKSECRET4242"
PASSWORD = "S3cretPw"
QUERY_TOKEN = "QTOKEN1"
API_KEY = "APIKEY9911"
BAD_URL = "http://user:%s@bad host/p%%zz?token=%s" % (PASSWORD, QUERY_TOKEN)
SECRETS = (JWT, JWT_BODY, COOKIE, PASSWORD, QUERY_TOKEN, API_KEY)


def curl(*args, data=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *args]
    if data is not None:
        cmd[1:1] = ["--data-binary", "@-"]
    out = subprocess.run(cmd, input=data, capture_output=True, timeout=20)
    return out.stdout.decode()


def kong_log(rid, uri="/shop/items?token=" + QUERY_TOKEN):
    return {
        "request": {"uri": uri, "method": "POST",
                    "url": "http://user:%s@shop.example%s" % (PASSWORD, uri),
                    "querystring": {"token": QUERY_TOKEN},
                    "headers": {"X-Request-Id": rid, "host": "shop.example", "authorization": "Bearer " + JWT,
                                "cookie": "sid=" + COOKIE, "x-api-key": API_KEY,
                                "content-type": "application/json"},
                    "body": {"access_token": JWT, "note": "see " + BAD_URL}},
        "response": {"status": 200, "headers": {"content-type": "application/json", "set-cookie": "sid=" + COOKIE},
                     "body": {"token": JWT}},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def als_entry(rid):
    return {"httpLogs": {"logEntry": [{
        "commonProperties": {
            "downstreamRemoteAddress": {"socketAddress": {"address": "10.0.0.9", "portValue": 51000}},
            "startTime": "2023-11-14T22:13:20Z"},
        "protocolVersion": "HTTP11",
        "request": {"requestMethod": "GET", "path": "/shop/items?token=" + QUERY_TOKEN, "requestId": rid,
                    "authority": "shop.example", "referer": BAD_URL,
                    "requestHeaders": {"authorization": "Bearer " + JWT, "cookie": "sid=" + COOKIE,
                                       "x-api-key": API_KEY}},
        "response": {"responseCode": 200, "responseHeaders": {"set-cookie": "sid=" + COOKIE}}}]}}


def otlp_span(span_id):
    def attr(k, v):
        return {"key": k, "value": {"stringValue": v}}
    return {"resourceSpans": [{
        "resource": {"attributes": [attr("service.name", "shop"), attr("api.token", API_KEY)]},
        "scopeSpans": [{"spans": [{
            "spanId": span_id, "name": "GET /shop/items", "kind": 2,
            "startTimeUnixNano": "1700000000000000000", "endTimeUnixNano": "1700000000100000000",
            "attributes": [attr("http.method", "GET"), attr("http.target", "/shop/items?token=" + QUERY_TOKEN),
                           attr("http.url", BAD_URL), attr("http.host", "shop.example"),
                           attr("http.request.header.authorization", "Bearer " + JWT),
                           attr("http.request.header.cookie", "sid=" + COOKIE),
                           attr("http.request.body", json.dumps({"password": PASSWORD, "jwt": JWT})),
                           {"key": "http.status_code", "value": {"intValue": "200"}}]}]}]}]}


CEF_LINE = ("CEF:0|Gigamon|GigaVUE|6.0|1|http|1|src=10.0.0.1 dst=10.0.0.2 GigamonFlowID=cef-1 GigamonMdataSeqNum=1 "
            "GigamonMdata_http_method=GET GigamonMdata_http_uri_raw=/shop/items?token=%s "
            "GigamonMdata_http_cookie=sid=%s; jwt=%s GigamonMdata_http_referer=%s "
            "GigamonMdata_http_user_agent=Bearer %s" % (QUERY_TOKEN, COOKIE, JWT, BAD_URL, JWT))


class LogMaskingCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.d = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0", SAAS_CONNECTOR_LIMIT="2"))
        cls.d.start()
        try:
            cls.d.wait_for_line("init_kong_downstream: starting http service on")
            for p in (cls.d.kong_port, cls.d.rest_port, cls.d.nginx_auth_port,
                      cls.d.port("EXT_ACL_NGINX_HTTP_SERVICE_PORT"), cls.d.inline_port, cls.d.als_port,
                      cls.d.port("OTLP_TRACE_PORT"), cls.d.port("ACL_AWS_HTTP_SERVICE_PORT")):
                wait_port(p)
            cls.udp = int(cls.d.env["CEF_UDP_LISTEN_PORT"])
            wait_udp_bound(cls.udp)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def level(self, name):
        self.assertEqual(curl("-X", "POST", "-d", '{"data":{"level":"%s"}}' % name,
                              "http://127.0.0.1:%d/dp-logconfig" % self.d.rest_port), "200")

    def assert_no_secret(self, start, what):
        lines = self.d.lines()[start:] + self.d.stderr_lines()
        for secret in SECRETS:
            leaked = [l for l in lines if secret in l]
            self.assertEqual(leaked, [], "%s: %s in the log" % (what, secret))

    def kong(self, rid):
        return curl("-X", "POST", "http://127.0.0.1:%d/mergedlog" % self.d.kong_port,
                    data=json.dumps([kong_log(rid)]).encode())

    def nginx_log(self, rid, url=BAD_URL):
        return curl("-X", "POST", "-H", "X-Request-Id: " + rid, "-H", "X-Method: GET", "-H", "X-Req-Url: " + url,
                    "-H", "X-Status: 200", "-H", "Authorization: Bearer " + JWT, "-H", "Cookie: sid=" + COOKIE,
                    "-H", "X-Req-Cookie: sid=" + COOKIE, "-H", "X-Api-Key: " + API_KEY,
                    "http://127.0.0.1:%d/nginxlog" % self.d.port("EXT_ACL_NGINX_HTTP_SERVICE_PORT"),
                    data=json.dumps({"token": JWT}).encode())

    def nginx_auth(self, rid, url=BAD_URL):
        return curl("-H", "X-Request-Id: " + rid, "-H", "X-Method: GET", "-H", "X-Req-Url: " + url,
                    "-H", "Authorization: Bearer " + JWT, "-H", "Cookie: sid=" + COOKIE,
                    "http://127.0.0.1:%d/auth" % self.d.nginx_auth_port)

    def als(self, rid):
        out = subprocess.run([CLIENT, "--target", "127.0.0.1:%d" % self.d.als_port, "--version", "v3"],
                             input=(json.dumps(als_entry(rid)) + "\n").encode(), capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)

    def otlp(self, span_id, body=None):
        return curl("-X", "POST", "-H", "Content-Type: application/json",
                    "http://127.0.0.1:%d/v1/traces" % self.d.port("OTLP_TRACE_PORT"),
                    data=(body or json.dumps(otlp_span(span_id))).encode())

    def cef(self, line=CEF_LINE):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(line.encode(), ("127.0.0.1", self.udp))
        s.close()

    def wait_lines(self, text, count, start):
        deadline = time.time() + 15
        while time.time() < deadline:
            if sum(text in l for l in self.d.lines()[start:]) >= count:
                return
            time.sleep(0.05)
        self.fail("fewer than %d lines with %r; log:\n%s" % (count, text, "\n".join(self.d.lines()[-30:])))


class BadRequestUrlTest(LogMaskingCase):
    def test_password_and_query_token_stay_out_at_every_level(self):
        for i, name in enumerate(("error", "info", "debug", "trace")):
            self.level(name)
            start = len(self.d.lines())
            self.assertEqual(self.nginx_log("acl-%d" % i), "200")
            self.assertIn(self.nginx_auth("auth-%d" % i), ("200", "401"))
            self.wait_lines("Couldnt parse URL:[http://xxxxx@bad host/p%zz?<hidden>] err:", 2, start)
            self.d.wait_quiet(0.3)
            self.assert_no_secret(start, "level " + name)
        self.level("info")


class TraceDumpTest(LogMaskingCase):
    def test_each_intake_dump_hides_the_token_and_the_cookie(self):
        self.level("trace")
        start = len(self.d.lines())
        self.assertEqual(self.kong("kong-1"), "200")
        self.assertEqual(self.nginx_log("ngx-1", url="http://user:%s@shop.example/p?token=%s" % (PASSWORD, QUERY_TOKEN)),
                         "200")
        self.als("als-1")
        self.assertEqual(self.otlp("0a1b2c3d4e5f6071"), "200")
        self.cef()
        recs = self.cloud.wait_for_records(5)
        ids = {r["Id"] for r in recs}
        for rid in ("kong-1", "ngx-1", "als-1", "0a1b2c3d4e5f6071", "cef-1;seq=1"):
            self.assertIn(rid, ids, self.d.lines()[-30:])
        # The dumps were written, and masked.
        for text in ("Kong mergedlog handler Final json", "NGINX access log handler final json",
                     "Envoy stream access log", "handleOTLPHTTPJSON: received raw body",
                     "OTLP Export received payload", "Key: http.request.header.cookie", "CEF: CEF:0|Gigamon",
                     "encodedNormalizedMsgInfo"):
            self.wait_lines(text, 1, start)
        self.d.wait_quiet(0.3)
        self.assert_no_secret(start, "trace dumps")
        self.level("info")


class EveryIntakeAtInfoTest(LogMaskingCase):
    """Credentials posted to every intake port, well formed and not, at the
    default level: the log (errors included) never shows one."""

    def test_no_credential_in_the_log(self):
        self.level("info")
        start = len(self.d.lines())
        kong, aws = self.d.kong_port, self.d.port("ACL_AWS_HTTP_SERVICE_PORT")
        self.kong("tw-kong")
        # A Kong log that does not decode, and one with a bad body.
        curl("-X", "POST", "http://127.0.0.1:%d/mergedlog" % kong, data=('[{"request": "%s", ' % JWT).encode())
        curl("-X", "POST", "-H", "Content-Encoding: gzip", "http://127.0.0.1:%d/mergedlog" % kong,
             data=("Cookie: " + COOKIE).encode())
        self.nginx_log("tw-acl")
        self.nginx_auth("tw-auth")
        self.nginx_log("tw-acl-ok", url="http://u:%s@shop.example/p?token=%s" % (PASSWORD, QUERY_TOKEN))
        self.nginx_auth("tw-auth-ok", url="http://u:%s@shop.example/p?token=%s" % (PASSWORD, QUERY_TOKEN))
        # Envoy's in-line check and its access log.
        curl("--http2-prior-knowledge", "-H", "X-Request-Id: tw-envoy", "-H", "Authorization: Bearer " + JWT,
             "-H", "Cookie: sid=" + COOKIE, "-H", "X-Api-Key: " + API_KEY,
             "http://127.0.0.1:%d/shop/items?token=%s" % (self.d.inline_port, QUERY_TOKEN))
        self.als("tw-als")
        self.otlp("0a1b2c3d4e5f6072")
        self.otlp("", body='{"resourceSpans":[{"x":"Bearer %s", "cookie": "%s"' % (JWT, COOKIE))
        # AWS execution logs and the Software AG routes.
        events = ["Extended Request Id: tw", "HTTP Method: GET, Resource Path: /shop/items",
                  "Method request query string: {token=%s}" % QUERY_TOKEN,
                  "Method request headers: {Authorization=Bearer %s, Cookie=sid=%s, X-Api-Key=%s}"
                  % (JWT, COOKIE, API_KEY),
                  "Received response. Status: 200, Integration latency: 5 ms"]
        curl("-X", "POST", "http://127.0.0.1:%d/awslog" % aws, data=json.dumps({
            "messageType": "DATA_MESSAGE", "logGroup": "g", "logStream": "s",
            "logEvents": [{"id": str(i), "timestamp": 1700000000000 + i, "message": m}
                          for i, m in enumerate(events)]}).encode())
        curl("-X", "POST", "http://127.0.0.1:%d/awslog" % aws, data=("not json " + JWT).encode())
        curl("-X", "POST", "http://127.0.0.1:%d/agapigwlog?type=mergedlog" % kong, data=json.dumps({
            "operationName": "/shop/items", "httpMethod": "GET", "nativeHttpMethod": "GET", "responseCode": "200",
            "correlationID": "tw-ag", "nativeURL": BAD_URL,
            "requestHeaders": {"Authorization": "Bearer " + JWT, "Cookie": "sid=" + COOKIE},
            "responseHeaders": {"Set-Cookie": "sid=" + COOKIE}}).encode())
        curl("-X", "POST", "-H", "X-Request-Id: tw-agauth", "-H", "X-Method: GET",
             "-H", "X-Req-Uri: /shop/items?token=" + QUERY_TOKEN, "-H", "Authorization: Bearer " + JWT,
             "http://127.0.0.1:%d/agapigwauth" % kong)
        # Syslog: a CEF line, and lines that do not parse.
        self.cef()
        self.cef("CEF:0|broken|" + CEF_LINE[20:])
        self.cef("<13>Dec 15 10:00:00 host no cef here cookie=%s token=%s" % (COOKIE, JWT))
        self.cloud.wait_for_records(8)
        self.d.wait_quiet(0.5)
        self.assert_no_secret(start, "level info")


if __name__ == "__main__":
    unittest.main()
