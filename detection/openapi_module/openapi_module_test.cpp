/*
 * Exercises the OpenAPI module from policy update to vote, against specification files written
 * into a scratch folder. A test writes files and policy keys first, then calls Update, which
 * builds a configuration from what is present at that moment; later changes show up after another
 * Update. Records made by Record are then passed to OpenAPIDataHandler, which returns the vote and
 * leaves its findings in the record's API member, where Classes reads the rule numbers. Statistics
 * counters outlive a single call, so they are compared as differences. The last test calls the
 * parameter-failure parser directly, without a configuration.
 */
#include "detection/openapi_module/openapi_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/stats/stats_records.h"
#include "detection/openapi/test_util.h"
#include "record/normalized_msg_info.h"

namespace dorrik::openapi {
namespace {

using testing::ScratchDir;

// A small document: GET /items/{id} (integer id), GET /items?kind= (enum
// "a", "b"), POST /items with a body {name: string (required)}.
std::string Spec(const std::string& servers, const std::string& prefix = "/items") {
  // The servers text is pasted between two members of the object, so it must be empty or end with
  // its own comma. The prefix names both paths, which gives four operations per document: get and
  // post on the path with {id}, and get and post on the bare one. The API ids expected further
  // down depend on this count and order.
  return R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1"}, )" + servers + R"(
    "paths": {
      ")" + prefix + R"(/{id}": {"get": {"parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}],
                         "responses": {"200": {"description": "ok"}}},
                         "post": {"parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}],
                                  "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Item"}}}},
                                  "responses": {"200": {"description": "ok"}}}},
      ")" + prefix + R"(": {"get": {"parameters": [{"name": "kind", "in": "query", "schema": {"type": "string", "enum": ["a", "b"]}}],
                  "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {"type": "object"}}}}}},
                  "post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Item"}}}},
                           "responses": {"201": {"description": "made"}}}}
    },
    "components": {"schemas": {"Item": {"type": "object", "additionalProperties": false, "required": ["name"],
                                        "properties": {"name": {"type": "string"}}}}}})";
}

// Fixture holding one application's policy object and folder. GoogleTest constructs a new instance
// for each test, so keys and files set in one test do not reach the next.
class Module : public ::testing::Test {
 protected:
  // Starts from a policy that is enabled, points at the scratch folder and has the host check on.
  // The "openapispec" subfolder is not created here, which lets PolicyUpdate observe the
  // missing-folder case.
  void SetUp() override {
    InitOpenAPIValidator();
    obj_.AppName = "petApp";
    Set("openapispec.enabled", "yes");
    Set("localpolicydir", dir_.path());
    Set("openapispec.hostcheck", "yes");
  }
  // Policy keys carry the application name in front, so "openapispec.enabled" is stored as
  // "petApp.openapispec.enabled". This changes the policy object alone; a configuration already
  // built keeps its values.
  void Set(const std::string& key, const std::string& value) { obj_.Obj["petApp." + key] = value; }
  // Returns the configuration even when the update reports failure. PolicyUpdate dereferences the
  // result after failed updates to read Enabled, so a rejected policy must still yield an object.
  // A wrong ok value is recorded without stopping the test.
  std::shared_ptr<const openAPIConfig> Update(bool expect_ok = true) {
    PolicyUpdateResult r = OpenAPIPolicyUpdate(obj_);
    EXPECT_EQ(r.ok, expect_ok);
    return PolicyObjAs<openAPIConfig>(r.obj.PolicyObj);
  }
  // Uri is the part of the URL before '?': "/items?kind=a" gives "/items", and without a '?' find
  // returns npos, so the whole URL is kept. An empty host leaves the Host header out altogether,
  // and a body brings a JSON Content-Type with it.
  static NormalizedMsgInfo Record(const std::string& method, const std::string& url, const std::string& host,
                                  const std::string& body = "") {
    NormalizedMsgInfo rec;
    rec.Id = "r1";
    rec.ValidHTTPReq = true;
    rec.HTTPReq.Method = method;
    rec.HTTPReq.Url = url;
    rec.HTTPReq.Uri = url.substr(0, url.find('?'));
    if (!host.empty()) rec.HTTPReq.CannonicalHeaders["Host"] = {host};
    if (!body.empty()) {
      rec.HTTPReq.Body = body;
      rec.HTTPReq.CannonicalHeaders["Content-Type"] = {"application/json"};
    }
    return rec;
  }
  // Keeps the order of the findings, so comparisons against it also check which failure was
  // reported first.
  static std::vector<int> Classes(const NormalizedMsgInfo& rec) {
    std::vector<int> out;
    for (const auto& m : rec.API.MatchedRules) out.push_back(m.Rule);
    return out;
  }

  ScratchDir dir_;
  SystemPolicyObject obj_;
};

TEST_F(Module, PolicyUpdate) {
  // Disabled, missing folder, empty folder: no configuration that counts.
  Set("openapispec.enabled", "no");
  EXPECT_FALSE(Update(false)->Enabled);
  Set("openapispec.enabled", "yes");
  EXPECT_FALSE(Update(false)->Enabled);  // no "openapispec/" folder yet
  std::filesystem::create_directories(dir_.path() + "/openapispec");
  EXPECT_FALSE(Update(false)->Enabled);

  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example:8080/"}],)"));
  // Differs from a.json in scheme and base path, yet lands on the same host key, because https is
  // keyed as http and "/v2" is left out.
  dir_.Write("openapispec/b.json", Spec(R"("servers": [{"url": "https://pets.example/v2"}],)", "/things"));
  // With no servers member the handle has no host key and goes to NohostValidatorList.
  dir_.Write("openapispec/c.json", Spec(""));
  // An empty paths object is still a valid document, so it loads and owns a host key while its
  // ApiMap stays empty.
  dir_.Write("openapispec/d.json", R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1"},
                                      "servers": [{"url": "http://bare.example"}], "paths": {}})");
  dir_.Write("openapispec/e.json", R"({"openapi": "3.0.3", "paths": {"/x": {"get": {}}}})");  // fails the check
  dir_.Write("openapispec/notes.txt", "hello");
  Set("openapispec.policy.queryparamfailure.action", "ModuleActionBlock");
  Set("openapispec.policy.queryparamfailure.policyruleid", "77");
  Set("openapispec.policy.defaultpolicyruleid", "5");
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->Ruleid_forskip, 1u);
  EXPECT_EQ(cfg->Defaultruleid, 5u);
  // One entry per APIRules value, configured or not: 2 to 18 make 17, and 22 to 26 make 5 more.
  // Adding a failure class changes this number.
  EXPECT_EQ(cfg->Openapicheck.size(), 22u);
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Query_Param_Failed).Action, ModuleAction::Block);
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Query_Param_Failed).Ruleid, 77u);
  // No keys are set for this class, so it takes the default action Log and the default rule id 5
  // set above.
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Route_Failed).Action, ModuleAction::Log);
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Route_Failed).Ruleid, 5u);
  // The fallback action is not Log for every class: this one falls back to Skip.
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Skip_No_URI).Action, ModuleAction::Skip);
  EXPECT_EQ(cfg->Openapicheck.at(APIRules::API_Host_Unavailable).Name, "hostunavailable/schemaunavailable");
  // Counts a.json to d.json; e.json fails its check and notes.txt is not a specification, and
  // neither makes the update as a whole fail.
  EXPECT_EQ(cfg->OpenAPISpecValidatorMap.size(), 4u);
  // Two files name one server: the later by name owns the key.
  ASSERT_EQ(cfg->HostValidatorMap.size(), 2u);
  EXPECT_EQ(cfg->HostValidatorMap.at("http://pets.example")->SpecFile, "b.json");
  EXPECT_EQ(cfg->HostValidatorMap.at("http://bare.example")->SpecFile, "d.json");
  EXPECT_TRUE(cfg->HostValidatorMap.at("http://bare.example")->ApiMap.empty());
  ASSERT_EQ(cfg->NohostValidatorList.size(), 1u);
  EXPECT_EQ(cfg->NohostValidatorList[0]->SpecFile, "c.json");
  // API ids from 2, counted across the files of the application.
  const auto& a = cfg->OpenAPISpecValidatorMap.at("a.json")->ApiMap;
  // The counter starts at 1 and is raised before use, so the first operation gets 2. The keys are
  // the lower-case method, a space and the path template.
  EXPECT_EQ(a.at("get /items/{id}"), 2u);
  EXPECT_EQ(a.at("post /items/{id}"), 3u);
  EXPECT_EQ(a.at("get /items"), 4u);
  // The four operations of a.json take 2 to 5, so the first of b.json gets 6.
  EXPECT_EQ(cfg->OpenAPISpecValidatorMap.at("b.json")->ApiMap.at("get /things/{id}"), 6u);
  // A second application's update starts again at 2.
  cfg = Update();
  EXPECT_EQ(cfg->OpenAPISpecValidatorMap.at("a.json")->ApiMap.at("get /items/{id}"), 2u);
}

// Turning the host check off changes the specification file on disk and keeps a backup beside it;
// turning it on again has to bring the servers back from that backup.
TEST_F(Module, HostCheckOffRewritesAndOnRestores) {
  std::string path = dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example:8080/"}],)"));
  Set("openapispec.hostcheck", "no");
  auto cfg = Update();
  // The document still names a server in its original form, but the rewritten one is loaded
  // without a host key, so the handle moves to the hostless list.
  EXPECT_TRUE(cfg->HostValidatorMap.empty());
  EXPECT_EQ(cfg->NohostValidatorList.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(path + "-orig"));
  // The backup is skipped as "Nothing valid found"? No: it is a file too,
  // but its name has no supported extension.
  EXPECT_EQ(cfg->OpenAPISpecValidatorMap.size(), 1u);
  Set("openapispec.hostcheck", "yes");
  cfg = Update();
  // The backup is gone and the host key is back, which shows the original content was restored
  // before the files were loaded.
  EXPECT_FALSE(std::filesystem::exists(path + "-orig"));
  EXPECT_EQ(cfg->HostValidatorMap.count("http://pets.example"), 1u);
}

// The host check is on here, so a record reaches a handle only through its Host header. The policy
// blocks route failures and leaves the other classes at their defaults.
TEST_F(Module, HandlerCases) {
  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example:8080/"}],)"));
  Set("openapispec.policy.routefailure.action", "ModuleActionBlock");
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    ModuleAction action;
    std::vector<int> classes;
    const char* api;
  };
  // The body {"x": 1} breaks the Item schema twice: x is not a declared property (22) and the
  // required name is missing (24). With multi-error off the first is reported, and on "/items/x"
  // the path parameter fails first, so the body adds nothing. Where no route is found the API name
  // stays empty. The last two cases vote Log without any finding, so a Log vote does not imply a
  // matched rule.
  Case cases[] = {
      {"valid, Host with another port", Record("GET", "/items/7", "pets.example:9999"), ModuleAction::Ignore, {},
       "/items/{id}"},
      {"bad path parameter", Record("GET", "/items/x", "pets.example"), ModuleAction::Log, {8}, "/items/{id}"},
      {"enum differing in case passes", Record("GET", "/items?kind=A", "pets.example"), ModuleAction::Ignore, {},
       "/items"},
      {"enum value not listed", Record("GET", "/items?kind=c", "pets.example"), ModuleAction::Log, {9}, "/items"},
      {"no route: Block by policy", Record("GET", "/nothing", "pets.example"), ModuleAction::Block, {5}, ""},
      {"method not allowed", Record("DELETE", "/items/1", "pets.example"), ModuleAction::Log, {6}, ""},
      {"unknown host", Record("GET", "/items/1", "other.example"), ModuleAction::Log, {4}, ""},
      {"no Host header", Record("GET", "/items/1", ""), ModuleAction::Ignore, {}, ""},
      {"multi-error off: the first body error", Record("POST", "/items", "pets.example", R"({"x": 1})"),
       ModuleAction::Log, {22}, "/items"},
      {"multi-error off: only the parameter", Record("POST", "/items/x", "pets.example", R"({"x": 1})"),
       ModuleAction::Log, {8}, "/items/{id}"},
      {"path /", Record("GET", "/", "pets.example"), ModuleAction::Log, {}, ""},
      {"unknown method", Record("BREW", "/items", "pets.example"), ModuleAction::Log, {}, ""},
  };
  // Taken by non-const reference because the handler writes its results into the record.
  for (auto& c : cases) {
    ModuleAction a = OpenAPIDataHandler(c.rec, cfg.get());
    EXPECT_EQ(a, c.action) << c.name;
    EXPECT_EQ(Classes(c.rec), c.classes) << c.name;
    EXPECT_EQ(c.rec.API.Name, c.api) << c.name;
  }
  // Details carry the file prefix.
  NormalizedMsgInfo rec = Record("GET", "/items/x", "pets.example");
  OpenAPIDataHandler(rec, cfg.get());
  ASSERT_EQ(rec.API.MatchedRules.size(), 1u);
  EXPECT_EQ(rec.API.MatchedRules[0].Details,
            "Spec-File: a.json:  \nparameter \"id\" in path has an error: value must be an integer");
  EXPECT_EQ(rec.API.File, "a.json");
  // The same id that ApiMap gives "get /items/{id}", the first operation of the first file.
  EXPECT_EQ(rec.API.Id, 2u);
  // An application without a configuration gets Ignore instead of a failure, so the null pointer
  // must be handled before any member is read.
  EXPECT_EQ(OpenAPIDataHandler(rec, nullptr), ModuleAction::Ignore);

  // With multi-error on, two body errors give 22 then 24.
  Set("open-api-spec-multierror-enabled", "yes");
  cfg = Update();
  rec = Record("POST", "/items", "pets.example", R"({"x": 1})");
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Log);
  // Both errors come from one body, in the order unknown property, then missing mandatory one.
  EXPECT_EQ(Classes(rec), (std::vector<int>{22, 24}));
}

// A request that could not be built for sending is its own finding, not
// routed as literal text; the "unknownfailure" policy gives its action.
TEST_F(Module, RequestThatCannotBeBuilt) {
  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example/"}],)"));
  // The "unknownfailure" word configures class 16, API_Unknown_Error.
  Set("openapispec.policy.unknownfailure.action", "ModuleActionBlock");
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    std::vector<int> classes;
    const char* details;  // after the file prefix; null: not checked
  };
  // "%zz" has no hex digits and "%4" lacks its second one, so both stop before routing with class
  // 16. A bad escape in the host gives 4 instead, because the host lookup fails first. "%37"
  // decodes to "7", a valid integer id, so it routes with no finding. The bad escape after '?'
  // passes, and so does q, a parameter the document does not declare.
  Case cases[] = {
      {"bad escape in the path", Record("GET", "/items/%zz%", "pets.example"), {16},
       "request creation failed :invalid URL escape \"%zz\""},
      {"escape cut short at the end", Record("GET", "/items/7%4", "pets.example"), {16}, nullptr},
      {"control character", Record("GET", "/items/7\x01", "pets.example"), {16}, nullptr},
      {"bad escape in the host", Record("GET", "/items/7", "pets%zz.example"), {4}, nullptr},
      {"valid escape routes", Record("GET", "/items/%37", "pets.example"), {}, nullptr},
      {"the query is not parsed by the builder", Record("GET", "/items/7?q=%zz", "pets.example"), {}, nullptr},
  };
  for (auto& c : cases) {
    OpenAPIDataHandler(c.rec, cfg.get());
    EXPECT_EQ(Classes(c.rec), c.classes) << c.name;
    // A null details text skips the action and name checks too; those cases are compared by class
    // alone.
    if (c.details) {
      ASSERT_EQ(c.rec.API.MatchedRules.size(), 1u) << c.name;
      EXPECT_EQ(c.rec.API.MatchedRules[0].Details, std::string("Spec-File: a.json:  \n") + c.details) << c.name;
      EXPECT_EQ(c.rec.API.MatchedRules[0].Action, ModuleAction::Block) << c.name;
      EXPECT_EQ(c.rec.API.Name, "") << c.name;
    }
  }
}

// Contrasts two quiet actions: Ignore drops the finding and counts it, whereas Skip keeps the
// finding in the record but leaves the vote unchanged.
TEST_F(Module, ResponsesIgnoreAndSkip) {
  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example"}],)"));
  Set("openapispec.responseenabled", "yes");
  Set("openapispec.policy.responsecodefailure.action", "ModuleActionIgnore");
  Set("openapispec.policy.pathparamfailure.action", "ModuleActionSkip");
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  // Fatal on purpose: if the policy word were not understood, the checks below would fail for a
  // reason unrelated to the handler.
  ASSERT_EQ(cfg->Openapicheck.at(APIRules::API_Response_Code_Failed).Action, ModuleAction::Ignore)
      << "the policy word for Ignore";

  NormalizedMsgInfo rec = Record("GET", "/items", "pets.example");
  rec.ValidHTTPResp = true;
  rec.HTTPResp.ResponseCode = 404;
  // The counter is shared by the whole process, so its value is read before the call and the
  // increase is checked, not the total.
  uint64_t ignored = Get(OpenAPIStats.PolicyIgnore);
  // GET /items declares only a 200 response, so 404 is a response code failure (14), which this
  // policy ignores.
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Ignore);
  EXPECT_TRUE(rec.API.MatchedRules.empty());
  EXPECT_EQ(Get(OpenAPIStats.PolicyIgnore), ignored + 1);

  rec = Record("GET", "/items/x", "pets.example");
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Ignore);
  EXPECT_EQ(Classes(rec), std::vector<int>{8});  // kept, but Skip does not raise the vote

  rec = Record("GET", "/items", "pets.example");
  rec.ValidHTTPResp = true;
  rec.HTTPResp.ResponseCode = 200;
  rec.HTTPResp.Body = "[]";
  rec.HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json"};
  // The schema for the 200 response asks for an object and the body is an array, hence the data
  // type mismatch (23). That class has no policy of its own here, so the vote is the default Log.
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Log);
  EXPECT_EQ(Classes(rec), std::vector<int>{23});
}

// Handles without a host are tried in turn, here a.json before b.json. A handle that lacks the
// path must neither erase the findings of one that routed nor leave a route failure behind when a
// later one matches.
TEST_F(Module, HostlessHandlesAndBlockedApis) {
  dir_.Write("openapispec/a.json", Spec("", "/items"));
  dir_.Write("openapispec/b.json", Spec("", "/things"));
  Set("openapispec.hostcheck", "no");
  auto cfg = Update();
  ASSERT_EQ(cfg->NohostValidatorList.size(), 2u);
  // The first routes with a bad query value, the second has no path: the
  // first's findings stay.
  NormalizedMsgInfo rec = Record("GET", "/items?kind=z", "any.example");
  // The value z is outside the enum, so a.json yields class 9; the missing path in b.json does not
  // add class 5.
  OpenAPIDataHandler(rec, cfg.get());
  EXPECT_EQ(Classes(rec), std::vector<int>{9});
  // The first has no path, the second routes cleanly: no findings.
  rec = Record("GET", "/things/3", "any.example");
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Ignore);
  EXPECT_TRUE(rec.API.MatchedRules.empty());
  EXPECT_EQ(rec.API.Name, "/things/{id}");
  EXPECT_EQ(rec.API.File, "b.json");

  // A blocked API with an empty host: one class-18 finding, also when valid.
  obj_.AppConfig = boost::json::parse(R"({"openapispec": {"blacklisted-apis":
      {"0": {"route": "GET /things/{id}", "policyruleid": "42"}}}})").as_object();
  cfg = Update();
  // The map is keyed by the route text, "GET /things/{id}", and not by the "0" of the policy
  // object.
  ASSERT_EQ(cfg->BlackListedAPIS.size(), 1u);
  rec = Record("GET", "/things/3", "any.example");
  // No action is configured for blocked APIs in this test, so Block is the default of class 18. It
  // applies although the request itself is valid.
  EXPECT_EQ(OpenAPIDataHandler(rec, cfg.get()), ModuleAction::Block);
  ASSERT_EQ(rec.API.MatchedRules.size(), 1u);
  EXPECT_EQ(rec.API.MatchedRules[0].Rule, 18);
  EXPECT_EQ(rec.API.MatchedRules[0].RuleId, 42u);
  // Unlike validation failures, this text has no "Spec-File:" prefix.
  EXPECT_EQ(rec.API.MatchedRules[0].Details, "black-listing");
}

TEST_F(Module, AllowListsExcuseApisAndRules) {
  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example"}],)"));
  // Path parameter failures have no rule id of their own and so carry 7, the id allow-listed for
  // any API. Query failures carry 90, which is excused for one API only.
  Set("openapispec.policy.defaultpolicyruleid", "7");
  Set("openapispec.policy.queryparamfailure.policyruleid", "90");
  obj_.AppConfig = boost::json::parse(R"({"openapispec": {
      "whitelisted-rules": ["7"],
      "whitelisted-rule-api": {"90": ["GET /items"]},
      "whitelisted-apis": [{"route": "GET /items/{id}"}]}})").as_object();
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  // The policy gives the id as the string "7"; it is stored as a number.
  EXPECT_EQ(cfg->WL.Rule.count(7), 1u);

  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    ModuleAction action;
    std::vector<int> classes;
    uint64_t white_listed_api, white_listed_rule;  // counted by the case
  };
  // Builds a record whose API is already known on arrival, by its path template or by a complete
  // "METHOD path" string.
  auto named = [](NormalizedMsgInfo rec, const char* api_name, const char* api_string) {
    rec.API.Name = api_name;
    rec.APIString = api_string;
    return rec;
  };
  // In the first case "GET /items/{id}" is allow-listed, so validation is passed over with vote
  // Log and no finding, although x is a bad id. In the second the key is "GET /items/x", which is
  // not listed; the request is validated, and its class 8 finding is then excused through rule 7.
  // In the last, APIString makes the key "GET /other", so rule 90 is not excused and class 9
  // stays.
  Case cases[] = {
      // An API allow-listed by its known path template passes at once.
      {"API by template", named(Record("GET", "/items/x", "pets.example"), "/items/{id}", ""), ModuleAction::Log, {},
       1, 0},
      // Without a template the path itself is the key: not listed.
      {"API by path", Record("GET", "/items/x", "pets.example"), ModuleAction::Ignore, {}, 0, 1},
      // The query finding has rule 90, listed for "GET /items" only.
      {"rule by API", Record("GET", "/items?kind=z", "pets.example"), ModuleAction::Ignore, {}, 0, 1},
      {"rule by another API", named(Record("GET", "/items?kind=z", "pets.example"), "", "GET /other"),
       ModuleAction::Log, {9}, 0, 0},
  };
  for (auto& c : cases) {
    // Read afresh for every case, so that the differences below belong to that case alone.
    const uint64_t api0 = Get(OpenAPIStats.WhiteListedAPI), rule0 = Get(OpenAPIStats.WhiteListedRule);
    EXPECT_EQ(OpenAPIDataHandler(c.rec, cfg.get()), c.action) << c.name;
    EXPECT_EQ(Classes(c.rec), c.classes) << c.name;
    EXPECT_EQ(Get(OpenAPIStats.WhiteListedAPI) - api0, c.white_listed_api) << c.name;
    EXPECT_EQ(Get(OpenAPIStats.WhiteListedRule) - rule0, c.white_listed_rule) << c.name;
  }

  // "whitelisted-apis" is ignored when the process setting says so; an
  // "openapispec" member of another kind loads nothing.
  cfg = PolicyObjAs<openAPIConfig>(OpenAPIPolicyUpdate(obj_, {.disableApiOnlyWhitelisting = true}).obj.PolicyObj);
  // The setting empties the API list and nothing else: rule 7 is still loaded. Rule 90 does not
  // appear in the count because rules tied to an API are kept apart from the general ones.
  EXPECT_TRUE(cfg->WL.API.empty());
  EXPECT_EQ(cfg->WL.Rule.size(), 1u);
  // An array where an object is expected is not an error: the update still succeeds, with an empty
  // allow list.
  obj_.AppConfig = boost::json::parse(R"({"openapispec": ["whitelisted-rules"]})").as_object();
  cfg = Update();
  EXPECT_TRUE(cfg->WL.Rule.empty());
}

TEST_F(Module, ConfigurationJson) {
  dir_.Write("openapispec/a.json", Spec(R"("servers": [{"url": "http://pets.example:8080/"}],)"));
  dir_.Write("openapispec/b.json", Spec("", "/things"));
  Set("openapispec.version", "v7");
  // The blocked APIs are given as an array here and as an object with numbered members in
  // HostlessHandlesAndBlockedApis; both forms are accepted.
  obj_.AppConfig = boost::json::parse(R"({"openapispec": {"blacklisted-apis":
      [{"route": "GET /things/{id}", "host": "any.example"}]}})").as_object();
  auto cfg = Update();
  ASSERT_TRUE(cfg);
  boost::json::object o = OpenAPIConfigToJson(*cfg);
  EXPECT_EQ(o.at("Enabled"), true);
  EXPECT_EQ(o.at("Hostcheck"), true);
  EXPECT_FALSE(o.contains("ResponseEnabled"));  // off: left out
  EXPECT_FALSE(o.contains("WL"));               // empty: left out
  EXPECT_EQ(o.at("Ruleid_forskip"), 1);
  EXPECT_EQ(boost::json::serialize(o.at("Version")), R"({"version":"v7"})");
  EXPECT_EQ(o.at("Openapicheck").as_object().size(), 22u);
  // The key is the class number as text and the action is written as its number. Ruleid is missing
  // because no default rule id is set in this test, and zero members are left out.
  EXPECT_EQ(boost::json::serialize(o.at("Openapicheck").at("18")), R"({"Name":"black-listing","Action":5})");
  const auto& host = o.at("HostValidatorMap").at("http://pets.example").as_object();
  EXPECT_EQ(host.at("SpecFile"), "a.json");
  EXPECT_EQ(host.at("Version"), "v3");
  // Servers are shown in their key form, without the port 8080 and the slash that the file has.
  EXPECT_EQ(boost::json::serialize(host.at("Servers")), R"(["http://pets.example"])");
  EXPECT_EQ(host.at("ApiMap").at("get /items/{id}"), 2);
  // Counts operations per method: GET appears on /items/{id} and on /items.
  EXPECT_EQ(host.at("UniqueMethods").at("GET"), 2);
  EXPECT_FALSE(host.contains("Internal"));
  EXPECT_EQ(o.at("NohostValidatorList").as_array().size(), 1u);
  EXPECT_EQ(o.at("OpenAPISpecValidatorMap").as_object().size(), 2u);
  // The policy gives no rule id for this API, so the expected number is taken from the
  // configuration instead of being fixed here.
  EXPECT_EQ(boost::json::serialize(o.at("BlackListedAPIS")),
            R"({"GET /things/{id}":{"host":"any.example","ruleid":)" +
                std::to_string(cfg->BlackListedAPIS.at("GET /things/{id}").Ruleid) + "}}");
}

// The phrase "must have a value" ends one parameter error. When more text follows it directly, a
// line break goes in between: "x: must have a valuey: ..." becomes two lines. At the end of the
// text no break is added, and text without the phrase comes back unchanged.
TEST(ModuleParsers, ParamterFailure) {
  EXPECT_EQ(parseParamterFailure("plain"), "plain");
  EXPECT_EQ(parseParamterFailure("parameter \"a\" in query has an error: must have a value"),
            "parameter \"a\" in query has an error: must have a value");
  EXPECT_EQ(parseParamterFailure("x: must have a valuey: must have a value"),
            "x: must have a value\ny: must have a value");
}

}  // namespace
}  // namespace dorrik::openapi
