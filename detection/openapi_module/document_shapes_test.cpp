// Documents in the shapes public APIs are written in: camel-case parameter
// names in the path, the query and headers, enumerations in mixed case,
// servers with variables, callbacks and links, and a Swagger 2 document
// with its host and base path. With the host check on and every class set
// to block, valid requests pass and each fault gets its own class.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>

#include "core/stats/stats_records.h"
#include "detection/openapi/test_util.h"
#include "detection/openapi_module/openapi_module.h"
#include "record/normalized_msg_info.h"

namespace dorrik::openapi {
namespace {

using testing::ScratchDir;

// The server URL takes its scheme and first path segment from variables, so the tests need the
// defaults filled in: with basePath v2, /stores/{storeId}/orders is reached as
// /v2/stores/12/orders. storeId is declared on the path item for the first path and inside the
// operation for the second. No request below addresses the links or the callback; they must only
// not disturb loading and routing.
constexpr const char* kShop = R"(openapi: 3.0.3
info: {title: Shop, version: "2.1"}
servers:
  - url: "{scheme}://api.shop.example/{basePath}"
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
)";

// Host, port and base path are separate fields here, and parameter types stand without a `schema`
// object. The body schema sits behind a reference to `definitions`, so a POST to /customers is
// judged rightly only if the conversion carries that reference over.
constexpr const char* kLegacy = R"({
  "swagger": "2.0",
  "info": {"title": "Customers", "version": "1.4"},
  "host": "legacy.shop.example:8443",
  "basePath": "/api/v1",
  "schemes": ["https"],
  "consumes": ["application/json"],
  "paths": {
    "/customers/{customerId}": {
      "get": {
        "parameters": [
          {"name": "customerId", "in": "path", "required": true, "type": "integer"},
          {"name": "includeOrders", "in": "query", "type": "boolean"},
          {"name": "X-ApiKey", "in": "header", "required": true, "type": "string"}
        ],
        "responses": {"200": {"description": "one customer"}}
      }
    },
    "/customers": {
      "post": {
        "parameters": [{"name": "newCustomer", "in": "body", "required": true,
                        "schema": {"$ref": "#/definitions/Customer"}}],
        "responses": {"201": {"description": "created"}}
      }
    }
  },
  "definitions": {
    "Customer": {"type": "object", "required": ["firstName"],
                 "properties": {"firstName": {"type": "string"},
                                "loyaltyTier": {"type": "string", "enum": ["Gold", "Silver"]}}}
  }
})";

// Each word is the variable part of a setting openapispec.policy.WORD.action. SetUp sets all of
// them to block, so a fault reported under one of these classes must come out as Block.
const char* const kPolicyWords[] = {
    "schemaunavailable",  "routefailure",       "routemethodfailure",     "pathparamfailure",
    "queryparamfailure",  "headerparamfailure", "cookieheaderfailure",    "requestbodyfailure",
    "requestsecurityfailure", "responsecodefailure", "responsedatafailure", "unknownfailure",
    "paramnew",           "paramdatatypemismatch", "parammissingmandatory", "paramrangemismatch",
    "contenttypemismatch"};

class DocumentShapes : public ::testing::Test {
 protected:
  // Settings and files must be in place before Update is called, because the update works from
  // them. Tests may still change obj_ between SetUp and Update, as those for the host check and
  // the blocked APIs do.
  void SetUp() override {
    InitOpenAPIValidator();
    // Set builds its keys with this same name, so the two must change together.
    obj_.AppName = "shopApp";
    Set("openapispec.enabled", "yes");
    Set("localpolicydir", dir_.path());
    Set("openapispec.hostcheck", "yes");
    for (const char* word : kPolicyWords)
      Set(std::string("openapispec.policy.") + word + ".action", "ModuleActionBlock");
    // The documents go into the openapispec folder below localpolicydir. Their file names come
    // back later as SpecFile and API.File.
    dir_.Write("openapispec/shop.yaml", kShop);
    dir_.Write("openapispec/legacy.json", kLegacy);
  }
  void Set(const std::string& key, const std::string& value) { obj_.Obj["shopApp." + key] = value; }
  // Runs a policy update on the current settings and files and returns the resulting
  // configuration. A failed update is only recorded here, so callers assert the pointer before
  // they use it. They must also keep the shared pointer while OpenAPIDataHandler works on the raw
  // one.
  std::shared_ptr<const openAPIConfig> Update() {
    PolicyUpdateResult r = OpenAPIPolicyUpdate(obj_);
    EXPECT_TRUE(r.ok);
    return PolicyObjAs<openAPIConfig>(r.obj.PolicyObj);
  }

  ScratchDir dir_;
  SystemPolicyObject obj_;
};

// Header names must already be in canonical form, because Record uses them as map keys unchanged.
// An empty body means that neither a body nor a Content-Type is set.
struct Request {
  const char* method;
  const char* url;
  const char* host;
  std::vector<std::pair<std::string, std::string>> headers = {};
  const char* body = "";
};

NormalizedMsgInfo Record(const Request& r) {
  NormalizedMsgInfo rec;
  rec.Id = "shape";
  rec.ValidHTTPReq = true;
  rec.HTTPReq.Method = r.method;
  rec.HTTPReq.Url = r.url;
  std::string_view url = r.url;
  // Uri is the URL up to the query. Without a '?' find returns npos and substr takes the whole
  // text, so a bare path is kept in full.
  rec.HTTPReq.Uri = std::string(url.substr(0, url.find('?')));
  rec.HTTPReq.CannonicalHeaders["Host"] = {r.host};
  for (const auto& [k, v] : r.headers) rec.HTTPReq.CannonicalHeaders[k].push_back(v);
  if (*r.body) {
    rec.HTTPReq.Body = r.body;
    // Assigned after the caller's headers, so a request with a body counts as JSON whatever
    // Content-Type was given.
    rec.HTTPReq.CannonicalHeaders["Content-Type"] = {"application/json"};
  }
  return rec;
}

TEST_F(DocumentShapes, HostKeysComeFromTheResolvedServers) {
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->HostValidatorMap.size(), 2u);
  const auto& shop = cfg->HostValidatorMap.at("http://api.shop.example");
  EXPECT_EQ(shop->SpecFile, "shop.yaml");
  EXPECT_EQ(shop->Servers, std::vector<std::string>{"http://api.shop.example"});
  const auto& legacy = cfg->HostValidatorMap.at("http://legacy.shop.example");
  EXPECT_EQ(legacy->SpecFile, "legacy.json");
  // This v2 goes with the Swagger 2 document, whose base path is /api/v1. It has nothing to do
  // with the v2 in the first document's server.
  EXPECT_EQ(legacy->Version, "v2");
  EXPECT_TRUE(cfg->NohostValidatorList.empty());
}

// Each row has at most one fault and expects exactly its class, so a change that lets one fault
// raise a second class breaks the row.
TEST_F(DocumentShapes, ValidRequestsPassAndFaultsGetTheirClass) {
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  // The documents write X-TenantId and X-ApiKey, while the record holds the canonical form with
  // one capital for each hyphenated part. The lookup has to bridge the two spellings.
  const std::pair<std::string, std::string> tenant{"X-Tenantid", "EU-7"};
  const std::pair<std::string, std::string> key{"X-Apikey", "k-1"};
  struct Case {
    const char* name;
    Request req;
    std::vector<int> classes;  // none: passes
    const char* api = "";      // the path template named, when routed
  };
  // Classes in this table: 4 unknown host, 5 unknown path, 6 wrong method, 8 path parameter, 9
  // query parameter, 10 header, 23 wrong type in the body, 24 missing body property. Letter case
  // is ignored for hosts, literal path segments and enum values, but not for query names or
  // patterns: sortOrder=desc passes, while eu-7 and ord-15 fail. PageSize=abc counts as an
  // undeclared parameter and passes; likewise callbackurl=x leaves the required callbackUrl
  // missing, class 9.
  const Case cases[] = {
      // The OpenAPI 3 document, chosen by its templated server.
      {"list orders", {"GET", "/v2/stores/12/orders?pageSize=20&sortOrder=Desc", "api.shop.example", {tenant}}, {},
       "/stores/{storeId}/orders"},
      {"enum value in another case", {"GET", "/v2/stores/12/orders?sortOrder=desc", "api.shop.example", {tenant}}, {}},
      {"host and literal segments in another case",
       {"GET", "/V2/Stores/12/ORDERS?sortOrder=ASC", "API.Shop.Example:443", {tenant}}, {}},
      {"a parameter name in another case is another parameter",
       {"GET", "/v2/stores/12/orders?PageSize=abc", "api.shop.example", {tenant}}, {}},
      {"camel-case query of the wrong type", {"GET", "/v2/stores/12/orders?pageSize=abc", "api.shop.example", {tenant}},
       {9}},
      {"camel-case query out of range", {"GET", "/v2/stores/12/orders?pageSize=500", "api.shop.example", {tenant}}, {9}},
      {"enum value not listed", {"GET", "/v2/stores/12/orders?sortOrder=Random", "api.shop.example", {tenant}}, {9}},
      {"required camel-case header missing", {"GET", "/v2/stores/12/orders", "api.shop.example"}, {10}},
      {"header value as received", {"GET", "/v2/stores/12/orders", "api.shop.example", {{"X-Tenantid", "eu-7"}}}, {10}},
      {"camel-case path parameter of the wrong type", {"GET", "/v2/stores/abc/orders", "api.shop.example", {tenant}},
       {8}},
      {"path parameter below its minimum", {"GET", "/v2/stores/0/orders", "api.shop.example", {tenant}}, {8}},
      {"path value matched as received", {"GET", "/v2/stores/12/orders/ORD-15?includeItems=true", "api.shop.example"},
       {}, "/stores/{storeId}/orders/{orderId}"},
      {"path value in the wrong case", {"GET", "/v2/stores/12/orders/ord-15", "api.shop.example"}, {8}},
      {"boolean query of the wrong type", {"GET", "/v2/stores/12/orders/ORD-15?includeItems=yes", "api.shop.example"},
       {9}},
      {"create with a callback",
       {"POST", "/v2/stores/12/orders?callbackUrl=https%3A%2F%2Fhooks.example%2Fshipped", "api.shop.example", {},
        R"({"itemCount": 2, "giftWrap": true})"},
       {}},
      {"required camel-case query missing",
       {"POST", "/v2/stores/12/orders", "api.shop.example", {}, R"({"itemCount": 2})"}, {9}},
      {"required camel-case query written in lower case",
       {"POST", "/v2/stores/12/orders?callbackurl=x", "api.shop.example", {}, R"({"itemCount": 2})"}, {9}},
      {"body property of the wrong type",
       {"POST", "/v2/stores/12/orders?callbackUrl=x", "api.shop.example", {}, R"({"itemCount": "two"})"}, {23}},
      {"required body property missing",
       {"POST", "/v2/stores/12/orders?callbackUrl=x", "api.shop.example", {}, R"({"giftWrap": false})"}, {24}},
      {"unknown path", {"GET", "/v2/stores/12/invoices", "api.shop.example"}, {5}},
      {"outside the base path", {"GET", "/v1/stores/12/orders", "api.shop.example", {tenant}}, {5}},
      {"wrong method", {"DELETE", "/v2/stores/12/orders", "api.shop.example"}, {6}},
      {"unknown host", {"GET", "/v2/stores/12/orders", "shop.example", {tenant}}, {4}},

      // The Swagger 2 document, chosen by its host; its base path holds.
      {"Swagger read", {"GET", "/api/v1/customers/42?includeOrders=false", "legacy.shop.example:8443", {key}}, {},
       "/customers/{customerId}"},
      {"Swagger create",
       {"POST", "/api/v1/customers", "legacy.shop.example", {}, R"({"firstName": "Ada", "loyaltyTier": "Gold"})"}, {},
       "/customers"},
      {"Swagger camel-case path parameter of the wrong type",
       {"GET", "/api/v1/customers/abc", "legacy.shop.example", {key}}, {8}},
      {"Swagger camel-case query of the wrong type",
       {"GET", "/api/v1/customers/42?includeOrders=maybe", "legacy.shop.example", {key}}, {9}},
      {"Swagger required camel-case header missing", {"GET", "/api/v1/customers/42", "legacy.shop.example"}, {10}},
      {"Swagger required body property missing",
       {"POST", "/api/v1/customers", "legacy.shop.example", {}, R"({"loyaltyTier": "Gold"})"}, {24}},
      {"Swagger wrong method", {"GET", "/api/v1/customers", "legacy.shop.example"}, {6}},
      {"Swagger outside the base path", {"GET", "/customers/42", "legacy.shop.example", {key}}, {5}},
  };
  for (const Case& c : cases) {
    NormalizedMsgInfo rec = Record(c.req);
    ModuleAction action = OpenAPIDataHandler(rec, cfg.get());
    std::vector<int> classes;
    for (const auto& m : rec.API.MatchedRules) classes.push_back(m.Rule);
    // Guarded because a request that passes has no first entry to read.
    std::string details = classes.empty() ? "" : rec.API.MatchedRules[0].Details;
    EXPECT_EQ(classes, c.classes) << c.name << ": " << details;
    EXPECT_EQ(action, c.classes.empty() ? ModuleAction::Ignore : ModuleAction::Block) << c.name;
    // API.Name is the template as the document writes it, without the base path:
    // /v2/stores/12/orders gives /stores/{storeId}/orders. Rows with an empty `api` skip this
    // check.
    if (*c.api) {
      EXPECT_EQ(rec.API.Name, c.api) << c.name;
    }
  }
}

// With the host check off both documents serve every host: the OpenAPI 3
// file loses its servers on disk (kept under "-orig"), the Swagger 2 file
// is left as it was, and the base paths still hold, on the update that
// rewrites the file and on the next one, which reads them from the backup.
TEST_F(DocumentShapes, HostCheckOffKeepsTheBasePaths) {
  Set("openapispec.hostcheck", "no");
  auto read = [&](const std::string& name) {
    std::ifstream in(dir_.path() + "/openapispec/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::pair<std::string, std::string> tenant{"X-Tenantid", "EU-7"};
  struct Case {
    const char* name;
    Request req;
    std::vector<int> classes;
    const char* file;
  };
  // The host gateway.internal appears in neither document, so a pass shows that hosts are not
  // compared. The same operation is reached both under /v2 and from the root, and pageSize=abc
  // still gives class 9. The path /v2/shops fits neither document, so its row leaves the file
  // unchecked.
  const Case cases[] = {
      {"under the base path", {"GET", "/v2/stores/12/orders", "gateway.internal", {tenant}}, {}, "shop.yaml"},
      {"below the root", {"GET", "/stores/12/orders", "gateway.internal", {tenant}}, {}, "shop.yaml"},
      {"faults still found", {"GET", "/v2/stores/12/orders?pageSize=abc", "gateway.internal", {tenant}}, {9},
       "shop.yaml"},
      {"Swagger under its base path", {"GET", "/api/v1/customers/42", "gateway.internal", {{"X-Apikey", "k"}}}, {},
       "legacy.json"},
      {"unknown path", {"GET", "/v2/shops", "gateway.internal"}, {5}, ""},
  };
  for (int round = 0; round < 2; ++round) {
    auto cfg = Update();
    ASSERT_TRUE(cfg);
    // With the host check off, both documents move from the map to the list.
    EXPECT_TRUE(cfg->HostValidatorMap.empty());
    ASSERT_EQ(cfg->NohostValidatorList.size(), 2u);
    for (const Case& c : cases) {
      NormalizedMsgInfo rec = Record(c.req);
      ModuleAction action = OpenAPIDataHandler(rec, cfg.get());
      std::vector<int> classes;
      for (const auto& m : rec.API.MatchedRules) classes.push_back(m.Rule);
      EXPECT_EQ(classes, c.classes) << round << " " << c.name;
      EXPECT_EQ(action, c.classes.empty() ? ModuleAction::Ignore : ModuleAction::Block) << round << " " << c.name;
      if (*c.file) {
        EXPECT_EQ(rec.API.File, c.file) << round << " " << c.name;
      }
    }
    EXPECT_EQ(read("shop.yaml").find("servers"), std::string::npos);
    // In the second round this also shows that the backup was not overwritten with the text that
    // had already lost its servers.
    EXPECT_EQ(read("shop.yaml-orig"), kShop);
    EXPECT_EQ(read("legacy.json"), kLegacy);
  }
}

// A blocked API written as a list of entries blocks like the numbered form.
TEST_F(DocumentShapes, BlockedApiWrittenAsAList) {
  // A route is written as the method and the path template, without the base path. The first entry
  // names no host; the other two are tied to the host they name. AppConfig must be set before
  // Update for the list to reach the configuration.
  obj_.AppConfig = boost::json::parse(R"({"openapispec": {"blacklisted-apis": [
      {"route": "POST /customers", "policyruleid": 77},
      {"route": "GET /stores/{storeId}/orders", "host": "elsewhere.example", "policyruleid": 78},
      {"route": "GET /stores/{storeId}/orders/{orderId}", "host": "api.shop.example", "policyruleid": 79}]}})")
                       .as_object();
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->BlackListedAPIS.size(), 3u);
  struct Case {
    const char* name;
    Request req;
    const char* api_string;  // as the pipeline sets it from the learned path
    uint64_t listed;         // the rule id of the listed API, 0: not blocked
  };
  // The first two rows differ only in the learned path, which carries the base path while the
  // listed route does not; both must give 77. The third request is valid and its route is listed
  // for elsewhere.example, so it passes. The last sends its host in capitals and still matches
  // api.shop.example, rule 79.
  const Case cases[] = {
      {"listed operation", {"POST", "/api/v1/customers", "legacy.shop.example", {}, R"({"firstName": "Ada"})"}, "",
       77},
      {"listed operation of a record with a learned path",
       {"POST", "/api/v1/customers", "legacy.shop.example", {}, R"({"firstName": "Ada"})"}, "POST /api/v1/customers",
       77},
      {"listed for another host only",
       {"GET", "/v2/stores/1/orders", "api.shop.example", {{"X-Tenantid", "EU-1"}}}, "GET /v2/stores/1/orders", 0},
      {"listed host in another case", {"GET", "/v2/stores/1/orders/ORD-1", "API.SHOP.EXAMPLE"}, "", 79},
  };
  for (const Case& c : cases) {
    NormalizedMsgInfo rec = Record(c.req);
    rec.APIString = c.api_string;
    ModuleAction action = OpenAPIDataHandler(rec, cfg.get());
    // A request that is not blocked has no matched rule, so the row must end before the checks
    // that index the list.
    if (!c.listed) {
      EXPECT_EQ(action, ModuleAction::Ignore) << c.name;
      EXPECT_TRUE(rec.API.MatchedRules.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(action, ModuleAction::Block) << c.name;
    ASSERT_EQ(rec.API.MatchedRules.size(), 1u) << c.name;
    // 18 is the class for a listed API, whichever entry matched; RuleId tells the entries apart by
    // their policyruleid.
    EXPECT_EQ(rec.API.MatchedRules[0].Rule, 18) << c.name;
    EXPECT_EQ(rec.API.MatchedRules[0].RuleId, c.listed) << c.name;
  }
}

// A request whose body was cut (over a listener's cap, or sent partial by
// the proxy) is judged on all but its body: its route, method, parameters
// and the blocked list still hold, so padding a request past the cap
// passes none of them. A cut response still skips the record.
TEST_F(DocumentShapes, PartialBodiesAreJudgedWithoutTheirBody) {
  obj_.AppConfig = boost::json::parse(R"({"openapispec": {"blacklisted-apis": [
      {"route": "POST /customers", "policyruleid": 77}]}})")
                       .as_object();
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  const std::pair<std::string, std::string> tenant{"X-Tenantid", "EU-7"};
  // The text stops inside a property name, so it does not decode, and the part that arrived
  // already has a string for the integer itemCount. The first row below can therefore pass only if
  // the body is left out of the judgement.
  const char* cut = R"({"itemCount": "two", "giftWr)";
  struct Case {
    const char* name;
    Request req;
    std::vector<int> classes;
  };
  // The faults keep the classes they have for whole requests. The last request also lacks the
  // required firstName, yet it yields 18 alone.
  const Case cases[] = {
      {"valid, the cut body not judged",
       {"POST", "/v2/stores/12/orders?callbackUrl=x", "api.shop.example", {}, cut}, {}},
      {"required camel-case query missing", {"POST", "/v2/stores/12/orders", "api.shop.example", {}, cut}, {9}},
      {"camel-case query of the wrong type",
       {"GET", "/v2/stores/12/orders?pageSize=abc", "api.shop.example", {tenant}, cut}, {9}},
      {"required header missing", {"GET", "/v2/stores/12/orders", "api.shop.example", {}, cut}, {10}},
      {"unknown path", {"POST", "/v2/stores/12/invoices", "api.shop.example", {}, cut}, {5}},
      {"wrong method", {"DELETE", "/v2/stores/12/orders", "api.shop.example", {}, cut}, {6}},
      {"unknown host", {"POST", "/v2/stores/12/orders?callbackUrl=x", "shop.example", {}, cut}, {4}},
      {"blocked API", {"POST", "/api/v1/customers", "legacy.shop.example", {}, cut}, {18}},
  };
  for (const Case& c : cases) {
    NormalizedMsgInfo rec = Record(c.req);
    // Record fills in Body and Content-Type as for a whole request, so this flag is what tells the
    // handler that the body was cut.
    rec.ModuleSuggestions.RequestBodyPartial = true;
    ModuleAction action = OpenAPIDataHandler(rec, cfg.get());
    std::vector<int> classes;
    for (const auto& m : rec.API.MatchedRules) classes.push_back(m.Rule);
    EXPECT_EQ(classes, c.classes) << c.name;
    EXPECT_EQ(action, c.classes.empty() ? ModuleAction::Ignore : ModuleAction::Block) << c.name;
  }
  // Whole, the same body fails its schema.
  NormalizedMsgInfo whole = Record({"POST", "/v2/stores/12/orders?callbackUrl=x", "api.shop.example", {},
                                    R"({"itemCount": "two"})"});
  EXPECT_EQ(OpenAPIDataHandler(whole, cfg.get()), ModuleAction::Block);

  // A cut response still skips the record, counted.
  const uint64_t skipped = OpenAPIStats.SkippedErrors.load();
  // Judged on its request, this record would get class 6, since the path has no DELETE. Log with
  // an empty rule list shows that it was skipped before any of that.
  NormalizedMsgInfo resp = Record({"DELETE", "/v2/stores/12/orders", "api.shop.example"});
  resp.ValidHTTPResp = true;
  resp.ModuleSuggestions.RespBodyPartial = true;
  EXPECT_EQ(OpenAPIDataHandler(resp, cfg.get()), ModuleAction::Log);
  EXPECT_TRUE(resp.API.MatchedRules.empty());
  EXPECT_EQ(OpenAPIStats.SkippedErrors.load(), skipped + 1);
}

}  // namespace
}  // namespace dorrik::openapi
