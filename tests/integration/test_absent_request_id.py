"""Records whose sender gave no request id, from outside, over every intake
that carries one: two such records on two APIs are each judged on their own
API (an in-line check's verdict, a record's API id in the upload), and the
upload keeps the intake's text for the missing id ("NOT PRESENT", "Not
available", empty) or a number of the record's own. A syslog format that
gives every record of its kind one id (a FortiWeb traffic log without its
messageID) keeps it, and its records too are judged each on its own API.

The firewall denies "attack" in an argument, and runs for the API
"GET /shop/a/{tag}" only; "GET /shop/free/{tag}" has no service. Each intake
sends under a tag of its own, so that its records are found in the upload."""

import json
import os
import socket
import subprocess
import time
import unittest

import test_firewall as fw
from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

ALS_CLIENT = os.environ.get("ALS_CLIENT", os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests",
                                                       "als_client"))
API_IDS = {"a": 11, "free": 12}
HOST = "shop.example"


def curl(*args, data=None):
    """(status, body) of one curl call; `data` goes in through standard input."""
    cmd = ["curl", "-s", "-i", "--max-time", "10", *args]
    if data is not None:
        cmd[1:1] = ["--data-binary", "@-"]
    out = subprocess.run(cmd, input=data, capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def path_of(api, tag):
    return "/shop/%s/%s" % (api, tag)


class AbsentRequestIdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        d = Daemon(env={})
        rule_dir = os.path.join(d.tmp, "waf4") + "/"
        d.env.update(cls.cloud.daemon_env())
        d.env.update({"SAAS_CONNECTOR_LIMIT": "2", "TRANSACTION_FLUSH_WAIT": "0", "BRACKWIN_WAF_DIR": rule_dir})
        pd = d.policy_dir
        doc = fw.policy(pd)
        doc["shop"]["localpolicydir"] = pd
        fw.write(os.path.join(pd, "policy.json"), json.dumps(doc))
        fw.write(os.path.join(pd, "api_config", "api-config.json"), json.dumps({"api-config": [
            {"api-name": "GET /shop/a/{tag}", "apiid": API_IDS["a"], "services": "waf"},
            {"api-name": "GET /shop/free/{tag}", "apiid": API_IDS["free"], "services": ""}]}))
        rules = "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"
        fw.write(os.path.join(rule_dir, "modsecurity.conf"), fw.MODSECURITY_CONF)
        fw.write(os.path.join(rule_dir, "crs-setup.conf"), "# none\n")
        fw.write(os.path.join(rule_dir, "rules", rules),
                 'SecRule ARGS "@contains attack" "id:942100,phase:2,deny,log,tag:\'attack-sqli\'"\n')
        fw.write(os.path.join(pd, "waf", "version.txt"), "4.0.0\n")
        fw.write(os.path.join(pd, "waf", "rules", rules), "")
        cls.d = d.start()
        d.wait_for_line("ModsecLoadRules: Created WAF object (was missing)", timeout=60)
        cls.envoy, cls.nginx, cls.kong = d.inline_port, d.nginx_auth_port, d.kong_port
        cls.nginx_log = d.port("EXT_ACL_NGINX_HTTP_SERVICE_PORT")
        cls.aws, cls.otlp = d.port("ACL_AWS_HTTP_SERVICE_PORT"), d.port("OTLP_TRACE_PORT")
        for port in (cls.envoy, cls.nginx, cls.kong, cls.nginx_log, cls.aws, cls.otlp, d.als_port, d.rest_port):
            wait_port(port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def url(self, port, path):
        return "http://127.0.0.1:%d%s" % (port, path)

    # In-line checks: each sends GET `path`?q=attack without a request id
    # and answers the status.
    def envoy_h2(self, path):
        return curl("--http2-prior-knowledge", "-H", "Host: " + HOST, self.url(self.envoy, path + "?q=attack"))[0]

    def nginx_auth(self, path):
        return curl("-H", "X-Method: GET", "-H", "X-Req-Uri: %s?q=attack" % path, "-H", "X-Req-Host: " + HOST,
                    "-H", "X-Client-Addr: 10.0.0.5:5000", self.url(self.nginx, "/auth"))[0]

    def softwareag_auth(self, path):
        # The gateway's check takes its query from the call's own URL.
        return curl("-X", "POST", "-H", "X-Method: GET", "-H", "X-Req-Uri: " + path,
                    "-H", "X-Req-Host: " + HOST, self.url(self.kong, "/agapigwauth?q=attack"))[0]

    def kong_auth(self, path):
        body = json.dumps({"request": {"uri": path + "?q=attack", "method": "GET", "headers": {"host": HOST}}})
        return curl("-H", "Content-Type: application/json", self.url(self.nginx, "/auth?sensor=kong"),
                    data=body.encode())[0]

    # Log intakes: each posts one log of GET `path` without a request id.
    def nginx_accesslog(self, path):
        return curl("-X", "POST", "-H", "X-Method: GET", "-H", "X-Req-Uri: " + path, "-H", "X-Req-Host: " + HOST,
                    "-H", "X-Status: 200", "-H", "X-Client-Addr: 10.0.0.5:5000", self.url(self.nginx_log, "/nginxlog"))

    def envoy_response_check(self, path):
        return curl("--http2-prior-knowledge", "-H", "Host: " + HOST, "-H", "X-Qz-Sensor: envoy",
                    "-H", "X-Qz-Status: 200", self.url(self.envoy, path))

    def kong_log(self, path):
        log = {"request": {"uri": path, "method": "GET", "headers": {"host": HOST}},
               "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
               "client_ip": "203.0.113.9", "started_at": 1700000000000}
        return curl(self.url(self.kong, "/kong"), data=json.dumps(log).encode())

    def aws_log(self, path):
        batch = {"messageType": "DATA_MESSAGE", "logGroup": "API-Gateway-Execution-Logs_abc/prod",
                 "logEvents": [{"id": "1", "timestamp": 1700000000000,
                                "message": "HTTP Method: GET, Resource Path: " + path},
                               {"id": "2", "timestamp": 1700000000001,
                                "message": "Method request headers: {Host=%s}" % HOST}]}
        return curl(self.url(self.aws, "/awslog"), data=json.dumps(batch).encode())

    def softwareag_log(self, path):
        entry = {"operationName": path, "nativeHttpMethod": "GET", "httpMethod": "GET", "responseCode": "200",
                 "applicationIp": "203.0.113.7", "nativeURL": "http://backend.local:8080" + path,
                 "requestHeaders": {"Host": HOST}, "responseHeaders": {}, "creationDate": 1700000000000}
        return curl(self.url(self.kong, "/agapigwlog?type=mergedlog"), data=json.dumps(entry).encode())

    def otlp_span(self, path):
        attrs = {"http.method": "GET", "http.target": path, "http.host": HOST, "http.status_code": 200}
        span = {"name": "GET", "kind": 2, "startTimeUnixNano": "1700000000000000000",
                "endTimeUnixNano": "1700000000001000000",
                "attributes": [{"key": k, "value": {"intValue": str(v)} if isinstance(v, int) else {"stringValue": v}}
                               for k, v in attrs.items()]}
        body = json.dumps({"resourceSpans": [{"scopeSpans": [{"spans": [span]}]}]})
        return curl("-H", "Content-Type: application/json", self.url(self.otlp, "/v1/traces"), data=body.encode())

    def envoy_als(self, path):
        e = {"commonProperties": {"downstreamRemoteAddress": {"socketAddress": {"address": "10.0.0.9",
                                                                               "portValue": 51000}},
                                  "startTime": "2023-11-14T22:13:20Z"},
             "protocolVersion": "HTTP11",
             "request": {"requestMethod": "GET", "path": path, "authority": HOST},
             "response": {"responseCode": 200}}
        out = subprocess.run([ALS_CLIENT, "--target", "127.0.0.1:%d" % self.d.als_port, "--version", "v3",
                              "--end", "close"], input=(json.dumps({"httpLogs": {"logEntry": [e]}}) + "\n").encode(),
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return 200, b""

    def syslog(self, line):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(line.encode(), ("127.0.0.1", int(self.d.env["CEF_UDP_LISTEN_PORT"])))
        finally:
            s.close()
        return 200, b""

    def f5_asm(self, path):
        # The raw request carries no X-Request-Id.
        return self.syslog("<134>Dec 15 10:00:00 bigip ASM:CEF:0|F5|ASM|16.1|200021|Request|5|dvchost=bigip "
                           "src=10.0.0.3 dpt=443 cn1=200 cs3=GET %s HTTP/1.1\\r\\nHost: %s\\r\\n\\r\\n" % (path, HOST))

    def gigamon_cef(self, path):
        return self.syslog("CEF:0|Gigamon|GigaVUE|6.0|1|http|1|src=10.0.0.1 dst=10.0.0.2 "
                           "GigamonMdata_http_method=GET GigamonMdata_http_uri_raw=" + path)

    def fortiweb_leef(self, path):
        # Without a messageID every traffic log has its header's event id.
        return self.syslog("LEEF:1.0|Fortinet|FortiWeb|7.0|30248|src=10.0.0.5\tdst=10.0.0.9\tdstPort=443\t"
                           "requestMethod=get\turl=%s\tdomain=none\thttpResponseCode=200" % path)

    def uploaded(self, tag, want):
        """The upload records of the intake under `tag`, by API, once `want` have come."""
        deadline = time.time() + 15
        while True:
            found = [r for r in self.cloud.records() if ("/%s" % tag) in r.get("HTTPReq.Uri", "")]
            if len(found) >= want or time.time() > deadline:
                return found
            time.sleep(0.05)

    def test_in_line_checks_are_each_judged_on_their_own_api(self):
        # An id of None: a number of the record's own, different for each.
        cases = [
            ("envoy-h2", self.envoy_h2, "NOT PRESENT"),
            ("nginx-auth", self.nginx_auth, "Not available"),
            ("softwareag-auth", self.softwareag_auth, "Not available"),
            ("kong-auth", self.kong_auth, None),
        ]
        orders = (("a", "free"), ("free", "a"), ("a", "free"))
        for tag, check, rid in cases:
            for order in orders:
                for api in order:
                    want = 401 if api == "a" else 200
                    self.assertEqual(check(path_of(api, tag)), want, (tag, order, api, self.d.lines()[-20:]))
            records = self.uploaded(tag, 6)
            self.assertEqual(len(records), 6, (tag, records))
            for r in records:
                api = r["HTTPReq.Uri"].split("/")[2]
                self.assertEqual(r["APIID"], API_IDS[api], (tag, r))
                if rid is not None:
                    self.assertEqual(r["Id"], rid, (tag, r))
            if rid is None:
                ids = [r["Id"] for r in records]
                self.assertEqual(len(set(ids)), 6, (tag, ids))
                self.assertNotIn("", ids)

    def test_logs_are_each_judged_on_their_own_api(self):
        cases = [
            ("nginx-log", self.nginx_accesslog, "Not available"),
            ("envoy-response", self.envoy_response_check, ""),
            ("envoy-als", self.envoy_als, ""),
            ("softwareag-log", self.softwareag_log, ""),
            ("otlp", self.otlp_span, ""),
            ("f5-asm", self.f5_asm, ""),
            ("gigamon-cef", self.gigamon_cef, ""),
            ("fortiweb-leef", self.fortiweb_leef, "30248"),
            ("kong-log", self.kong_log, None),
            ("aws", self.aws_log, None),
        ]
        for tag, post, rid in cases:
            for api in ("a", "free", "a", "free"):
                status, _ = post(path_of(api, tag))
                self.assertEqual(status, 200, (tag, api))
            records = self.uploaded(tag, 4)
            self.assertEqual(len(records), 4, (tag, records, self.d.lines()[-20:]))
            for r in records:
                api = r["HTTPReq.Uri"].split("/")[2]
                self.assertEqual(r["APIID"], API_IDS[api], (tag, r))
                if rid is not None:
                    self.assertEqual(r.get("Id"), rid, (tag, r))
            if rid is None:
                ids = [r["Id"] for r in records]
                self.assertEqual(len(set(ids)), 4, (tag, ids))
                self.assertNotIn("", ids)
        self.assertEqual(self.d.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
