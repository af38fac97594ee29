import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port
from fake_cloud import FakeCloud

SPEC = """openapi: 3.0.3
info: {title: pets, version: "1.0"}
servers:
  - url: http://pets.example:8080/
paths:
  /pets:
    get:
      parameters:
        - {name: limit, in: query, schema: {type: integer, maximum: 100}}
      responses:
        "200": {description: pets}
"""


def write_policy(d, version, hostcheck):
    policy = {
        "version": version,
        "applications": ["global", "petApp"],
        "global": {"version": version, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"}},
        "petApp": {"version": version, "localpolicydir": d.policy_dir,
                   "openapispec": {"enabled": "yes", "hostcheck": hostcheck}},
        "app_domain_config": {},
    }
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)


class OpenAPIPolicyTest(unittest.TestCase):
    def test_specification_files_load_and_host_check_rewrites_them(self):
        d = Daemon()
        try:
            spec_dir = os.path.join(d.policy_dir, "openapispec")
            os.makedirs(spec_dir, exist_ok=True)
            spec = os.path.join(spec_dir, "pets.yaml")
            with open(spec, "w") as f:
                f.write(SPEC)
            write_policy(d, 3, "yes")
            d.start()
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0")
            self.assertTrue(any("API Validator: success in loading the open api spec file name: " in l
                                for l in d.lines()[:n + 1]))
            self.assertFalse(os.path.exists(spec + "-orig"))

            # Host check off: the file loses its servers, the original is kept.
            write_policy(d, 4, "no")
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0",
                                start=n + 1)
            with open(spec + "-orig") as f:
                self.assertEqual(f.read(), SPEC)
            with open(spec) as f:
                self.assertNotIn("servers", f.read())

            # On again: the backup is put back.
            write_policy(d, 5, "yes")
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0",
                                start=n + 1)
            self.assertFalse(os.path.exists(spec + "-orig"))
            with open(spec) as f:
                self.assertEqual(f.read(), SPEC)

            # An empty folder loads nothing.
            os.remove(spec)
            write_policy(d, 6, "yes")
            d.signal(signal.SIGUSR1)
            d.wait_for_line("API Validator: Done reading API Validation policy file Passed:0 Failed:0", start=n + 1)

            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
        finally:
            d.__exit__(None, None, None)


def traffic_policy(d, action):
    app = {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {},
           "openapispec": {"enabled": "yes", "hostcheck": "yes"}}
    if action:
        app["openapispec"]["policy"] = {"queryparamfailure": {"action": action}}
    return {
        "version": 1,
        "applications": ["global", "petApp"],
        "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"},
                   "rule_filters": {"version": 2, "filters": [
                       {"loc": "req.uri", "expr": ["/pets*"], "application": "petApp",
                        "action": "ModuleActionLog"}]}},
        "petApp": app,
        "app_domain_config": {},
    }


def command(port, name, body=b""):
    req = urllib.request.Request("http://127.0.0.1:%d/%s" % (port, name), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


class OpenAPITrafficTest(unittest.TestCase):
    """A Kong log and an in-line check against the pet store, and the
    configuration as the operator reads it."""

    def test_findings_policy_command_and_block(self):
        with FakeCloud() as cloud:
            d = Daemon(env=dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2", TRANSACTION_FLUSH_WAIT="0"))
            envoy, kong, rest = d.inline_port, d.kong_port, d.rest_port
            spec_dir = os.path.join(d.policy_dir, "openapispec")
            os.makedirs(spec_dir, exist_ok=True)
            with open(os.path.join(spec_dir, "pets.yaml"), "w") as f:
                f.write(SPEC)
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump(traffic_policy(d, None), f)
            d.start()
            try:
                n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0")
                for p in (envoy, kong, rest):
                    wait_port(p)

                cfg = command(rest, "dp-openapi-policy", b'{"app":"petApp"}')
                self.assertIs(cfg["Enabled"], True)
                self.assertEqual(cfg["Ruleid_forskip"], 1)
                self.assertEqual(len(cfg["Openapicheck"]), 22)
                self.assertIn("http://pets.example", cfg["HostValidatorMap"])
                self.assertEqual(command(rest, "dp-openapi-policy", b'{"app":"other"}'), "Nothing")
                self.assertEqual(command(rest, "dp-openapi-policy"), "Nothing")

                log = {"request": {"uri": "/pets?limit=abc", "method": "GET",
                                   "headers": {"X-Request-Id": "pets-1", "host": "pets.example"}},
                       "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "[]"},
                       "client_ip": "10.0.0.5", "started_at": 1700000000000}
                req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % kong,
                                             data=json.dumps(log).encode(), method="POST")
                with urllib.request.urlopen(req, timeout=10) as r:
                    self.assertEqual(r.status, 200)
                cloud.wait_for_records(1)
                rec = next(r for r in cloud.records() if r.get("Id") == "pets-1")
                self.assertEqual(rec["APIInfo.Name"], "/pets")
                rules = [json.loads(m) for m in rec.get("KelbrinAction.MatchedRules", [])]
                self.assertEqual([m["Rule"] for m in rules], ["API_Query_Param_Failed"], rules)
                stats = command(rest, "dp-debugstats")
                self.assertEqual(stats["OpenAPIStats"]["QueryParamFailed"], 1)

                def check():
                    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                          "--http2-prior-knowledge", "-H", "Host: pets.example",
                                          "http://127.0.0.1:%d/pets?limit=abc" % envoy],
                                         capture_output=True, timeout=20)
                    return out.stdout.decode()

                self.assertEqual(check(), "200")  # Log by default
                with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                    json.dump(traffic_policy(d, "ModuleActionBlock"), f)
                d.signal(signal.SIGUSR2)
                d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0",
                                start=n + 1)
                d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:petApp------------------",
                                start=n + 1)
                self.assertEqual(check(), "401")
            finally:
                d.stop()


SHOP = """openapi: 3.0.3
info: {title: Shop, version: "2.1"}
servers:
  - url: "{scheme}://api.shop.example/{basePath}"
    variables:
      scheme: {default: https}
      basePath: {default: v2}
paths:
  /stores/{storeId}/orders:
    get:
      parameters:
        - {name: storeId, in: path, required: true, schema: {type: integer}}
        - {name: callbackUrl, in: query, required: true, schema: {type: string}}
        - {name: sortOrder, in: query, schema: {type: string, enum: [Asc, Desc]}}
      responses:
        "200": {description: orders}
  /stores/{storeId}/orders/{orderId}:
    parameters:
      - {name: storeId, in: path, required: true, schema: {type: integer}}
      - {name: orderId, in: path, required: true, schema: {type: string}}
    get:
      responses:
        "200": {description: one order}
    delete:
      responses:
        "204": {description: gone}
"""


def shop_policy(d):
    words = ["schemaunavailable", "routefailure", "routemethodfailure", "pathparamfailure", "queryparamfailure",
             "headerparamfailure", "requestbodyfailure", "unknownfailure"]
    return {
        "version": 1,
        "applications": ["global", "shopApp"],
        "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"},
                   "rule_filters": {"version": 2, "filters": [
                       {"loc": "req.uri", "expr": ["/v2*"], "application": "shopApp",
                        "action": "ModuleActionLog"}]}},
        "shopApp": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {},
                    "openapispec": {
                        "enabled": "yes", "hostcheck": "yes",
                        "policy": {w: {"action": "ModuleActionBlock"} for w in words},
                        "blacklisted-apis": [{"route": "DELETE /stores/{storeId}/orders/{orderId}",
                                              "policyruleid": 91}]}},
        "app_domain_config": {},
    }


class OpenAPIShapesInlineTest(unittest.TestCase):
    """A document with a templated server and camel-case names, chosen by
    its host under a blocking policy, and a blocked API written as a list."""

    def test_valid_camel_case_passes_and_listed_api_denies(self):
        d = Daemon()
        envoy, rest = d.inline_port, d.rest_port
        spec_dir = os.path.join(d.policy_dir, "openapispec")
        os.makedirs(spec_dir, exist_ok=True)
        with open(os.path.join(spec_dir, "shop.yaml"), "w") as f:
            f.write(SHOP)
        with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
            json.dump(shop_policy(d), f)
        d.start()
        try:
            d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0")
            d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shopApp------------------")
            for p in (envoy, rest):
                wait_port(p)
            cfg = command(rest, "dp-openapi-policy", b'{"app":"shopApp"}')
            self.assertEqual(list(cfg["HostValidatorMap"]), ["http://api.shop.example"])
            self.assertEqual(cfg["BlackListedAPIS"],
                             {"DELETE /stores/{storeId}/orders/{orderId}": {"ruleid": 91}})

            ids = iter(range(1, 100))

            def check(method, path):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                      "--http2-prior-knowledge", "-X", method, "-H", "Host: api.shop.example",
                                      "-H", "X-Request-Id: shop-%d" % next(ids),
                                      "http://127.0.0.1:%d%s" % (envoy, path)],
                                     capture_output=True, timeout=20)
                return out.stdout.decode()

            cases = [
                ("GET", "/v2/stores/12/orders?callbackUrl=https%3A%2F%2Fhooks.example%2Fx&sortOrder=Desc", "200"),
                ("GET", "/v2/stores/12/orders?callbackUrl=x&sortOrder=desc", "200"),
                ("GET", "/v2/stores/12/orders?sortOrder=Desc", "401"),
                ("GET", "/v2/stores/12/orders?callbackUrl=x&sortOrder=Random", "401"),
                ("GET", "/v2/stores/12/orders/ORD-1", "200"),
                ("DELETE", "/v2/stores/12/orders/ORD-1", "401"),
            ]
            for method, path, want in cases:
                self.assertEqual(check(method, path), want, "%s %s" % (method, path))
            stats = command(rest, "dp-debugstats")["OpenAPIStats"]
            self.assertEqual(stats["BlackListedAPI"], 1, stats)
            self.assertEqual(stats["QueryParamFailed"], 2, stats)
        finally:
            d.stop()


# Documents in the shapes published APIs use: an OpenAPI 3 document with a
# templated server, camel-case names in the path, the query and a header,
# an enumeration in mixed case, a callback and a link; a Swagger 2 document
# with its host and base path.
STORE = """openapi: 3.0.3
info: {title: Store, version: "3.2"}
servers:
  - url: "{scheme}://api.store.example/{basePath}"
    variables:
      scheme: {default: https, enum: [https, http]}
      basePath: {default: v2}
paths:
  /stores/{storeId}/orders:
    parameters:
      - {name: storeId, in: path, required: true, schema: {type: integer, minimum: 1}}
    get:
      operationId: listOrders
      parameters:
        - {name: pageSize, in: query, schema: {type: integer, maximum: 50}}
        - {name: sortOrder, in: query, schema: {type: string, enum: [Asc, Desc]}}
        - {name: X-TenantId, in: header, required: true, schema: {type: string, pattern: "^[A-Z]{2}-[0-9]+$"}}
      responses:
        "200":
          description: orders
          links:
            GetOrderById:
              operationId: getOrder
              parameters: {orderId: "$response.body#/0/orderId"}
    post:
      operationId: createOrder
      parameters:
        - {name: callbackUrl, in: query, required: true, schema: {type: string, format: uri}}
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: "#/components/schemas/NewOrder"}
      callbacks:
        orderShipped:
          "{$request.query.callbackUrl}":
            post:
              requestBody:
                content:
                  application/json:
                    schema: {type: object, properties: {orderId: {type: string}}}
              responses:
                "200": {description: received}
      responses:
        "201": {description: created}
  /stores/{storeId}/orders/{orderId}:
    get:
      operationId: getOrder
      parameters:
        - {name: storeId, in: path, required: true, schema: {type: integer}}
        - {name: orderId, in: path, required: true, schema: {type: string, pattern: "^ORD-[0-9]+$"}}
        - {name: includeItems, in: query, schema: {type: boolean}}
      responses:
        "200": {description: the order}
components:
  schemas:
    NewOrder:
      type: object
      required: [itemCount]
      properties:
        itemCount: {type: integer}
        giftWrap: {type: boolean}
"""

CUSTOMERS = {
    "swagger": "2.0",
    "info": {"title": "Customers", "version": "1.4"},
    "host": "legacy.store.example:8443",
    "basePath": "/api/v1",
    "schemes": ["https"],
    "consumes": ["application/json"],
    "paths": {
        "/customers/{customerId}": {"get": {
            "parameters": [{"name": "customerId", "in": "path", "required": True, "type": "integer"},
                           {"name": "includeOrders", "in": "query", "type": "boolean"},
                           {"name": "X-ApiKey", "in": "header", "required": True, "type": "string"}],
            "responses": {"200": {"description": "one customer"}}}},
        "/customers": {"post": {
            "parameters": [{"name": "newCustomer", "in": "body", "required": True,
                            "schema": {"$ref": "#/definitions/Customer"}}],
            "responses": {"201": {"description": "created"}}},
            "put": {"responses": {"200": {"description": "replaced"}}}},
    },
    "definitions": {"Customer": {"type": "object", "required": ["firstName"],
                                 "properties": {"firstName": {"type": "string"},
                                                "loyaltyTier": {"type": "string", "enum": ["Gold", "Silver"]}}}},
}

# A body over the in-line port's cap, which would fail its schema whole.
BIG = object()

# Every class of finding blocks.
BLOCK_WORDS = ["schemaunavailable", "routefailure", "routemethodfailure", "pathparamfailure", "queryparamfailure",
               "headerparamfailure", "cookieheaderfailure", "requestbodyfailure", "requestsecurityfailure",
               "unknownfailure", "paramnew", "paramdatatypemismatch", "parammissingmandatory", "paramrangemismatch",
               "contenttypemismatch"]


class OpenAPIDocumentsInlineTest(unittest.TestCase):
    """Both documents load as one application's, chosen by their hosts;
    under a blocking policy valid in-line checks pass and each fault is
    denied with the class the upload names."""

    def test_valid_requests_pass_and_faults_get_their_class(self):
        with FakeCloud() as cloud:
            d = Daemon(env=dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2", TRANSACTION_FLUSH_WAIT="0"))
            envoy, rest = d.inline_port, d.rest_port
            spec_dir = os.path.join(d.policy_dir, "openapispec")
            os.makedirs(spec_dir, exist_ok=True)
            with open(os.path.join(spec_dir, "store.yaml"), "w") as f:
                f.write(STORE)
            with open(os.path.join(spec_dir, "customers.json"), "w") as f:
                json.dump(CUSTOMERS, f)
            policy = {
                "version": 1,
                "applications": ["global", "storeApp"],
                "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"},
                           "rule_filters": {"version": 2, "filters": [
                               {"loc": "req.uri", "expr": ["/*"], "application": "storeApp",
                                "action": "ModuleActionLog"}]}},
                "storeApp": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {},
                             "openapispec": {
                                 "enabled": "yes", "hostcheck": "yes",
                                 "policy": {w: {"action": "ModuleActionBlock"} for w in BLOCK_WORDS},
                                 "blacklisted-apis": [{"route": "PUT /customers", "policyruleid": 92}]}},
                "app_domain_config": {},
            }
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump(policy, f)
            d.start()
            try:
                d.wait_for_line("API Validator: Done reading API Validation policy file Passed:2 Failed:0")
                d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:storeApp------------------")
                for p in (envoy, rest):
                    wait_port(p)
                cfg = command(rest, "dp-openapi-policy", b'{"app":"storeApp"}')
                self.assertEqual(sorted(cfg["HostValidatorMap"]),
                                 ["http://api.store.example", "http://legacy.store.example"])

                tenant, key = "X-TenantId: EU-7", "X-ApiKey: k-1"
                store, legacy = "api.store.example", "legacy.store.example:8443"
                order = '{"itemCount": 2, "giftWrap": true}'
                # (name, method, host, path, headers, body, status, the classes the upload names)
                cases = [
                    ("list orders", "GET", store, "/v2/stores/12/orders?pageSize=20&sortOrder=Desc", [tenant], None,
                     200, []),
                    ("enum in another case", "GET", store, "/v2/stores/12/orders?sortOrder=desc", [tenant], None,
                     200, []),
                    ("host and segments in another case", "GET", "API.Store.Example",
                     "/V2/Stores/12/ORDERS?sortOrder=ASC", [tenant], None, 200, []),
                    ("one order", "GET", store, "/v2/stores/12/orders/ORD-15?includeItems=true", [], None, 200, []),
                    ("create with a callback", "POST", store,
                     "/v2/stores/12/orders?callbackUrl=https%3A%2F%2Fhooks.example%2Fshipped", [], order, 200, []),
                    ("camel-case query of the wrong type", "GET", store, "/v2/stores/12/orders?pageSize=abc",
                     [tenant], None, 401, ["API_Query_Param_Failed"]),
                    ("enum value not listed", "GET", store, "/v2/stores/12/orders?sortOrder=Random", [tenant], None,
                     401, ["API_Query_Param_Failed"]),
                    ("camel-case path parameter of the wrong type", "GET", store, "/v2/stores/abc/orders", [tenant],
                     None, 401, ["API_Path_Param_Failed"]),
                    ("required camel-case header missing", "GET", store, "/v2/stores/12/orders", [], None, 401,
                     ["API_Header_Param_Failed"]),
                    ("required camel-case query missing", "POST", store, "/v2/stores/12/orders", [], order, 401,
                     ["API_Query_Param_Failed"]),
                    ("body property of the wrong type", "POST", store, "/v2/stores/12/orders?callbackUrl=x", [],
                     '{"itemCount": "two"}', 401, ["API_Param_DataType_Mismatch_Detected"]),
                    ("unknown path", "GET", store, "/v2/stores/12/invoices", [], None, 401, ["API_Route_Failed"]),
                    ("wrong method", "DELETE", store, "/v2/stores/12/orders", [], None, 401,
                     ["API_Route_Method_Failed"]),
                    ("Swagger read", "GET", legacy, "/api/v1/customers/42?includeOrders=false", [key], None, 200, []),
                    ("Swagger create", "POST", legacy, "/api/v1/customers", [],
                     '{"firstName": "Ada", "loyaltyTier": "Gold"}', 200, []),
                    ("Swagger path parameter of the wrong type", "GET", legacy, "/api/v1/customers/abc", [key], None,
                     401, ["API_Path_Param_Failed"]),
                    ("Swagger query of the wrong type", "GET", legacy, "/api/v1/customers/42?includeOrders=maybe",
                     [key], None, 401, ["API_Query_Param_Failed"]),
                    ("Swagger required header missing", "GET", legacy, "/api/v1/customers/42", [], None, 401,
                     ["API_Header_Param_Failed"]),
                    ("Swagger wrong method", "GET", legacy, "/api/v1/customers", [], None, 401,
                     ["API_Route_Method_Failed"]),
                    ("Swagger outside the base path", "GET", legacy, "/customers/42", [key], None, 401,
                     ["API_Route_Failed"]),
                    ("blocked API", "PUT", legacy, "/api/v1/customers", [], None, 401, ["API_BlackListed_API"]),
                    ("a URL no request can be built for", "GET", store, "/v2/stores/12/orders/%zz%", [], None, 401,
                     ["API_Unknown_Error"]),
                    ("a host no document serves", "GET", "shop.example", "/v2/stores/12/orders", [tenant], None, 401,
                     ["API_Schema_Unavailable"]),
                    # Bodies over the port's cap, judged on all but the body.
                    ("large create, its body not judged", "POST", store, "/v2/stores/12/orders?callbackUrl=x", [],
                     BIG, 200, []),
                    ("large create without its required query", "POST", store, "/v2/stores/12/orders", [], BIG, 401,
                     ["API_Query_Param_Failed"]),
                    ("large request to an unknown path", "POST", store, "/v2/stores/12/invoices", [], BIG, 401,
                     ["API_Route_Failed"]),
                    ("large request with a wrong method", "PATCH", store, "/v2/stores/12/orders", [], BIG, 401,
                     ["API_Route_Method_Failed"]),
                    ("large request to the blocked API", "PUT", legacy, "/api/v1/customers", [], BIG, 401,
                     ["API_BlackListed_API"]),
                ]
                big = os.path.join(d.tmp, "big.json")
                with open(big, "w") as f:
                    f.write('{"itemCount": "not a number", "note": "%s"}' % ("n" * 700 * 1024))
                for i, (name, method, host, path, headers, body, status, classes) in enumerate(cases):
                    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                            "--http2-prior-knowledge", "-X", method, "-H", "Host: " + host,
                            "-H", "X-Request-Id: doc-%d" % i]
                    for h in headers:
                        args += ["-H", h]
                    if body is not None:
                        args += ["-H", "Content-Type: application/json", "--data-binary",
                                 "@" + big if body is BIG else body]
                    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (envoy, path)], capture_output=True,
                                         timeout=20)
                    self.assertEqual(out.stdout.decode(), str(status), name)
                records = {}
                deadline = time.time() + 15
                while time.time() < deadline and len(records) < len(cases):
                    time.sleep(0.05)
                    records = {r["Id"]: r for r in cloud.records() if r.get("Id", "").startswith("doc-")}
                for i, (name, *_, classes) in enumerate(cases):
                    rec = records.get("doc-%d" % i)
                    self.assertIsNotNone(rec, name)
                    rules = [json.loads(m)["Rule"] for m in rec.get("KelbrinAction.MatchedRules") or []]
                    self.assertEqual(rules, classes, (name, rec.get("APIInfo.DebugErrorRecord")))
                self.assertEqual(command(rest, "dp-debugstats")["ListnerStats"]["EnvoyDownStreamPartialBodies"], 5)
                self.assertEqual(records["doc-13"]["APIInfo.Name"], "/customers/{customerId}")
                self.assertEqual(records["doc-13"]["APIInfo.File"], "customers.json")
                self.assertEqual(records["doc-0"]["APIInfo.File"], "store.yaml")
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
