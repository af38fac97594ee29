"""One API per operation, from outside: Kong logs posted to the generic log
port carry GraphQL and MCP calls, and the upload shows the operation in the
path, the protocol and the notes of each."""

import base64
import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


POLICY = {
    "version": 1,
    "applications": ["global", "shop"],
    "global": {"version": 1, "localpolicydir": "policy/",
               "globalconfig": {"mode": "Detection", "default-app-name": "shop"}},
    "shop": {"globalconfig": {}},
    "app_domain_config": {},
}


def kong_log(rid, body, content_type="application/json", uri="/api/graphql", method="POST",
             req_headers=None, resp_headers=None, resp_body=None):
    headers = {"X-Request-Id": rid, "host": "shop.example", "user-agent": "curl/8"}
    if content_type:
        headers["content-type"] = content_type
    headers.update(req_headers or {})
    response_headers = {"content-type": "application/json"}
    response_headers.update(resp_headers or {})
    return {
        "request": {"uri": uri, "method": method, "headers": headers,
                    "body64": base64.b64encode(body.encode()).decode()},
        # "body" is raw JSON: the response's JSON body as it is
        "response": {"status": 200, "headers": response_headers, "body": resp_body or {"ok": True}},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    }


def post(port, path, body):
    out = subprocess.run(["curl", "-s", "-X", "POST", "--data-binary", "@-", "-o", "-", "-w", "\n%{http_code}",
                          "http://127.0.0.1:%d/%s" % (port, path)], input=body, capture_output=True, check=True,
                         timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


def start_daemon(cloud, extra_env=None):
    kong, dp = free_port(), free_port()
    env = cloud.daemon_env()
    env.update({"GENERIC_LOG_HTTP_SERVICE_PORT": str(kong), "DP_SERVER_PORT": str(dp),
                "SAAS_CONNECTOR_LIMIT": "2"})
    env.update({k: str(free_port()) for k in (
        "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT", "GRPC_LOG_SERVER_PORT",
        "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
    env.update(extra_env or {})
    d = Daemon(env=env)
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(POLICY, f)
    with open(os.path.join(d.policy_dir, "debug", "log.yaml"), "w") as f:
        f.write("level: trace\n")
    d.start()
    wait_port(kong)
    wait_port(dp)
    return d, kong, dp


class ApiOperationsTest(unittest.TestCase):
    """One daemon for every case."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.daemon, cls.kong, cls.dp = start_daemon(cls.cloud)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)

    def send(self, *logs):
        """Posts the logs and answers their upload records by id."""
        ids = {l["request"]["headers"]["X-Request-Id"] for l in logs}
        code, text = post(self.kong, "mergedlog", json.dumps(list(logs)).encode())
        self.assertEqual((code, text), (200, "OK"))
        have = len(self.cloud.records())
        recs = self.cloud.wait_for_records(have + len(logs))
        found = {r["Id"]: r for r in recs if r["Id"] in ids}
        self.assertEqual(set(found), ids, self.daemon.lines()[-30:])
        return found

    def stats(self):
        code, text = post(self.dp, "dp-debugstats", b"")
        self.assertEqual(code, 200)
        return json.loads(text)["TrafficStats"]

    def test_graphql_operation_joins_the_path(self):
        before = self.stats().get("GraphQLJSONParseFailed", 0)
        recs = self.send(
            kong_log("gql-1", json.dumps({"query": "mutation AddUser { addUser(name: 1) { id } }"})),
            kong_log("gql-2", json.dumps({"query": 5})))
        r = recs["gql-1"]
        self.assertEqual(r["HTTPReq.Uri"], "/api/graphql::mutation::addUser")
        self.assertEqual(r["Proto"], "graphql")
        self.assertEqual(r["MetaDataMap"]["graphql_action"], "mutation::addUser")
        r = recs["gql-2"]
        self.assertEqual(r["HTTPReq.Uri"], "/api/graphql")
        self.assertEqual(r["Proto"], "rest")
        self.assertNotIn("graphql_action", r.get("MetaDataMap", {}))
        self.assertEqual(self.stats().get("GraphQLJSONParseFailed", 0), before + 1)

    def test_mcp_session_learns_its_server(self):
        call = json.dumps({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "search"}})
        r = self.send(kong_log("mcp-1", call, uri="/mcp", req_headers={"Mcp-Session-Id": "S"}))["mcp-1"]
        self.assertEqual(r["Proto"], "mcp")
        meta = r["MetaDataMap"]
        self.assertEqual(meta["mcp_detected"], "true")
        self.assertEqual(meta["mcp_method"], "tools/call")
        self.assertEqual(meta["mcp_tool_name"], "search")
        self.assertNotIn("mcp_server_id", meta)

        init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize"})
        answer = {"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"name": "Files"}}}
        r = self.send(kong_log("mcp-init", init, uri="/mcp", resp_headers={"Mcp-Session-Id": "S"},
                               resp_body=answer))["mcp-init"]
        self.assertEqual(r["MetaDataMap"]["mcp_server_id"], "Files")

        r = self.send(kong_log("mcp-2", call, uri="/mcp", req_headers={"Mcp-Session-Id": "S"}))["mcp-2"]
        meta = r["MetaDataMap"]
        self.assertEqual(meta["mcp_server_id"], "Files")
        self.assertEqual(meta["mcp_server_hostname"], "shop.example")
        self.assertEqual(meta["mcp_logical_uri"], "/mcp/files::tools::search")

    def test_plain_json_is_no_operation(self):
        r = self.send(kong_log("plain-1", json.dumps({"query": "{ x }"}), uri="/api/users"))["plain-1"]
        self.assertEqual(r["HTTPReq.Uri"], "/api/users")
        self.assertEqual(r["Proto"], "rest")
        self.assertNotIn("mcp_detected", r.get("MetaDataMap", {}))


class TestRewritingTest(unittest.TestCase):
    """A daemon with both test switches: JSON calls become SOAP calls."""

    def test_get_without_body_becomes_a_soap_call(self):
        with FakeCloud() as cloud:
            d, kong, _ = start_daemon(cloud, {"TEST_XML": "1", "TEST_SOAP": ""})
            try:
                lines = d.lines()
                self.assertTrue(any("msg=TEST_XML enabled?true" in l for l in lines), lines[:40])
                self.assertTrue(any("msg=TEST_SOAP endabled?true" in l for l in lines), lines[:40])
                code, text = post(kong, "mergedlog", json.dumps(
                    [kong_log("soap-get", "", uri="/users/42", method="GET")]).encode())
                self.assertEqual((code, text), (200, "OK"))
                recs = cloud.wait_for_records(1)
                self.assertEqual([r["Id"] for r in recs], ["soap-get"])
                with open(d.log_path, encoding="utf-8", errors="replace") as f:
                    log = f.read()
                at = log.find("msg=SOAP Req XML:")
                self.assertNotEqual(at, -1)
                envelope = log[at:log.find("</soapenv:Envelope>", at)]
                # the log line carries line breaks and tabs as \n and \t
                compact = envelope.replace("\\n", "").replace("\\t", "")
                self.assertIn("<soapenv:Body><users><users>42</users></users></soapenv:Body>", compact)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
