"""Body kinds from outside: Kong logs posted to the generic log port go
through sniffing and body conversion, and the upload, the trace log and the
debug statistics show what was decided."""

import base64
import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


def policy(deep_parse):
    return {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {"version": 1, "localpolicydir": "policy/",
                   "globalconfig": {"mode": "Detection", "default-app-name": "shop"},
                   "smartdetection": {"deepParseEnabled": deep_parse}},
        "shop": {"globalconfig": {"detect-unknown-content-type": "yes"}},
        "app_domain_config": {},
    }


def kong_log(rid, body, content_type=None, uri="/api/orders"):
    headers = {"X-Request-Id": rid, "host": "shop.example", "user-agent": "curl/8"}
    if content_type:
        headers["content-type"] = content_type
    return {
        # body64 carries the bytes as they are ("body" is raw JSON)
        "request": {"uri": uri, "method": "POST", "headers": headers,
                    "body64": base64.b64encode(body.encode()).decode()},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{\"ok\":true}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def post(port, path, body):
    out = subprocess.run(["curl", "-s", "-X", "POST", "--data-binary", "@-", "-o", "-", "-w", "\n%{http_code}",
                          "http://127.0.0.1:%d/%s" % (port, path)], input=body, capture_output=True, check=True,
                         timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


SOAP = ('<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:m="urn:shop">'
        '<soapenv:Header/><soapenv:Body><m:GetPrice><m:Item>Apple</m:Item></m:GetPrice></soapenv:Body>'
        '</soapenv:Envelope>')


class BodyContentTest(unittest.TestCase):
    def run_daemon(self, deep_parse, logs):
        """Starts the daemon at trace level, posts the Kong logs, and answers
        (records by id, log lines, debug statistics)."""
        with FakeCloud() as cloud:
            kong, dp = free_port(), free_port()
            env = cloud.daemon_env()
            env.update({"GENERIC_LOG_HTTP_SERVICE_PORT": str(kong), "DP_SERVER_PORT": str(dp),
                        "SAAS_CONNECTOR_LIMIT": "2"})
            env.update({k: str(free_port()) for k in (
                "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT", "GRPC_LOG_SERVER_PORT",
                "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
            d = Daemon(env=env)
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump(policy(deep_parse), f)
            with open(os.path.join(d.policy_dir, "debug", "log.yaml"), "w") as f:
                f.write("level: trace\n")
            d.start()
            try:
                wait_port(kong)
                wait_port(dp)
                code, text = post(kong, "mergedlog", json.dumps(logs).encode())
                self.assertEqual((code, text), (200, "OK"))
                recs = cloud.wait_for_records(len(logs))
                self.assertEqual(len(recs), len(logs), d.lines()[-30:])
                code, text = post(dp, "dp-debugstats", b"")
                self.assertEqual(code, 200)
                return {r["Id"]: r for r in recs}, d.lines(), json.loads(text)
            finally:
                d.stop()

    def test_sniffing_form_conversion_and_xml(self):
        bad_close = SOAP.replace("</soapenv:Body>", "</soap:Body>")
        recs, lines, stats = self.run_daemon("yes", [
            kong_log("unknown-1", "a=1;b=2"),
            kong_log("form-1", "a=1&a=2&b=%7B%22x%22%3A1%7D", "application/x-www-form-urlencoded"),
            kong_log("soap-1", SOAP, "text/xml"),
            kong_log("soap-bad", bad_close, "text/xml"),
        ])
        r = recs["unknown-1"]
        self.assertEqual(r["HTTPReq.BodyLength"], 0)
        self.assertEqual(r["MetaDataMap"]["detected_req_content_type"], "unknown")
        self.assertEqual(stats["TrafficStats"]["UnIdentifiedReqContent"], 1)

        transformed = [l.split("msg=Req TransformedBody:", 1)[1] for l in lines if "msg=Req TransformedBody:" in l]
        self.assertIn('{"a":"1","b":{"x":1}}', transformed)
        soap = [json.loads(t) for t in transformed if "soapenv" in t]
        self.assertEqual(len(soap), 1, transformed)
        env = soap[0]
        self.assertEqual(list(env), ["soapenv:Envelope"])
        self.assertEqual(env["soapenv:Envelope"]["-xmlns:soapenv"], "http://schemas.xmlsoap.org/soap/envelope/")
        self.assertEqual(env["soapenv:Envelope"]["soapenv:Header"], "")
        self.assertEqual(env["soapenv:Envelope"]["soapenv:Body"], {"m:GetPrice": {"m:Item": "Apple"}})

        failed = [l for l in lines if "Cannot convert XML to map, err:" in l]
        self.assertEqual(len(failed), 1, failed)
        self.assertIn("not properly terminated", failed[0])
        self.assertEqual(stats["TrafficStats"]["XMLMAPTransformFailed"], 1)

    def test_soap_operation_joins_the_path(self):
        quote = SOAP.replace("<m:GetPrice><m:Item>Apple</m:Item></m:GetPrice>", "<m:GetQuote><m:Sym>X</m:Sym></m:GetQuote>")
        recs, lines, _ = self.run_daemon("no", [kong_log("soap-q", quote, "text/xml", uri="/svc/")])
        r = recs["soap-q"]
        self.assertEqual(r["HTTPReq.Uri"], "/svc::m:GetQuote")
        self.assertEqual(r["MetaDataMap"]["soap_action"], "m:GetQuote")
        self.assertEqual(r["Proto"], "soap")

    def test_form_values_stay_text_without_deep_parse(self):
        _, lines, _ = self.run_daemon("no", [
            kong_log("form-2", "a=1&a=2&b=%7B%22x%22%3A1%7D", "application/x-www-form-urlencoded")])
        self.assertTrue(any('msg=Req TransformedBody:{"a":"1","b":"{\\"x\\":1}"}' in l for l in lines),
                        [l for l in lines if "TransformedBody" in l])


def multipart(*parts):
    """A multipart/form-data body of `parts` (each its header lines and
    content) under the boundary "XB"."""
    body = "".join("--XB\r\n%s\r\n\r\n%s\r\n" % (head, content) for head, content in parts)
    return body + "--XB--\r\n"


class MultipartNamesTest(unittest.TestCase):
    """Parts named through RFC 2231 parameters and quoted-printable parts,
    seen in the uploaded records: the user id is read from the request
    body's form fields, so a field reaches it only under its decoded name
    and with its decoded value, and a file's bytes never do."""

    def test_extended_names_and_quoted_printable_parts_decode(self):
        locations = [{"loc": "req.body", "sub-location": "caf\u00e9", "api-list": ["*"]},
                     {"loc": "req.body", "sub-location": "uid", "api-list": ["*"]}]
        doc = policy("no")
        doc["shop"] = {"globalconfig": {"parse-multipart": "yes", "XFFIPSessionID": "yes"},
                       "metadata": [{"name": "user_id", "locations": locations}]}
        mp = "multipart/form-data; boundary=XB"
        logs = [
            # A field named only by name*: read as "café".
            kong_log("mp-name", multipart(("Content-Disposition: form-data; name*=UTF-8''caf%C3%A9", "alice")),
                     mp),
            # A quoted-printable field: its value decoded.
            kong_log("mp-qp", multipart(("Content-Disposition: form-data; name=\"uid\"\r\n"
                                         "Content-Transfer-Encoding: quoted-printable", "b=C3=B6b=3D1"),
                                        ("Content-Disposition: form-data; name=\"note\"", "x")), mp),
            # A file named only by filename*: its bytes stay out of the
            # fields, so the user id stays unknown.
            kong_log("mp-file", multipart(("Content-Disposition: form-data; name=\"uid\"; "
                                           "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
                                           "Content-Type: application/pdf", "mallory"),
                                          ("Content-Disposition: form-data; name=\"note\"", "x")), mp),
        ]
        for i, log in enumerate(logs):
            log["client_ip"] = "203.0.113.%d" % (20 + i)  # a session of its own each
        recs, stats = self.upload(doc, logs)
        self.assertEqual(recs["mp-name"].get("user_id"), "alice", recs["mp-name"])
        self.assertEqual(recs["mp-name"]["MetaDataMap"].get("user_id_source"), "Request.Body.caf\u00e9")
        self.assertEqual(recs["mp-qp"].get("user_id"), "b\u00f6b=1", recs["mp-qp"])
        self.assertEqual(recs["mp-qp"]["MetaDataMap"].get("user_id_source"), "Request.Body.uid")
        self.assertEqual(recs["mp-file"].get("user_id"), "unknown", recs["mp-file"])
        self.assertNotIn("user_id_source", recs["mp-file"]["MetaDataMap"] or {})
        self.assertEqual(stats["TrafficStats"].get("MultiPartFileSkipped"), 1)
        self.assertEqual(stats["TrafficStats"].get("MultiPartFormFieldReadFailed", 0), 0)

    def upload(self, doc, logs):
        """Posts the Kong logs to a daemon on `doc`; answers (records by id,
        debug statistics)."""
        with FakeCloud() as cloud:
            d = Daemon(env=dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2", TRANSACTION_FLUSH_WAIT="0"))
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump(doc, f)
            d.start()
            try:
                wait_port(d.kong_port)
                wait_port(d.rest_port)
                self.assertEqual(post(d.kong_port, "mergedlog", json.dumps(logs).encode()), (200, "OK"))
                recs = cloud.wait_for_records(len(logs))
                self.assertEqual(len(recs), len(logs), d.lines()[-30:])
                code, text = post(d.rest_port, "dp-debugstats", b"")
                self.assertEqual(code, 200)
                return {r["Id"]: r for r in recs}, json.loads(text)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
