/*
 * Checks registration and lookup together, through the same registry row that getAPIPathParams
 * reads its session object from. The fixture publishes a fresh table and clears the inferencer
 * counters before each test, so the tests can expect absolute counts. One test walks a table of
 * requests through the outcomes, one removes the default application, and one calls
 * addAPIPathLookup directly on a local table and reads its logs and sets.
 */
#include "personaldata/metadata/api_path_lookup.h"

#include <gtest/gtest.h>

#include "core/settings/test_support.h"
#include "core/stats/config_load_flags.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_config.h"
#include "pipeline/modules/registry.h"

namespace dorrik::metadata {
namespace {

// Session objects of applications, published in the registry's Session row.
class APIPathLookupTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first SetUp, which already needs the registry's Session row.
  static void SetUpTestSuite() {
    ClearModuleSlotsForTest();
    initModulesInfra();
  }
  void SetUp() override {
    APIInferencerStats.Clear();
    // "Unknown" is reached by way of the default application name, which is how the "elsewhere"
    // request below finds its pattern.
    Publish({{"shop", {"GET /users/{id}", "GET /users/{id}/orders/{order}", "GET /health", "GET /files/*",
                       "FOO /x/{id}", "POST /users/{id}"}},
             {"Unknown", {"GET /default/{thing}"}}});
  }
  void TearDown() override { ModuleRow(ModulesID::Session)->setPolicyTable(nullptr); }

  static void Publish(const std::map<std::string, std::vector<std::string>>& apps) {
    auto table = std::make_shared<AppPolicyObjType>();
    for (const auto& [app, apis] : apps) {
      auto cfg = std::make_shared<SessionPerAppConfigType>();
      // The lookup tables are filled while cfg is still private to this loop; from the next
      // statement on it is shared as const.
      for (const auto& api : apis) addAPIPathLookup(api, cfg->mpathLookup);
      (*table)[app].PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(std::move(cfg));
    }
    ModuleRow(ModulesID::Session)->setPolicyTable(table);
  }
  static APIPathParams Lookup(const std::string& method, const std::string& uri, const std::string& app = "shop") {
    NormalizedMsgInfo rec;
    rec.HTTPReq.Method = method;
    rec.HTTPReq.Uri = uri;
    return getAPIPathParams(rec, app);
  }
  // As a fixture member this is built before SetUp runs, so it is already there when the names are
  // registered.
  testing::LogCapture logs_{log::Level::Error};
};

using Params = std::map<std::string, std::string>;

TEST_F(APIPathLookupTest, PatternsExactPathsAndMisses) {
  struct Case {
    std::string method, uri, app;
    std::string want_path;
    Params want_params;
  } cases[] = {
      {"GET", "/users/42", "shop", "/users/{id}", {{"id", "42"}}},
      {"GET", "/users/42/orders/7", "shop", "/users/{id}/orders/{order}", {{"id", "42"}, {"order", "7"}}},
      {"POST", "/users/9", "shop", "/users/{id}", {{"id", "9"}}},
      {"GET", "/files/a/b.txt", "shop", "/files/a/b.txt", {}},  // no "{": "/files/*" is an exact path
      {"GET", "/health", "shop", "/health", {}},
      {"GET", "/nothing/here", "shop", "/nothing/here", {}},
      {"DELETE", "/users/1", "shop", "/users/1", {}},
      {"FOO", "/x/1", "shop", "/x/1", {}},
      {"GET", "/default/a", "elsewhere", "/default/{thing}", {{"thing", "a"}}},
  };
  for (const Case& c : cases) {
    auto [path, params] = Lookup(c.method, c.uri, c.app);
    EXPECT_EQ(path, c.want_path) << c.method << " " << c.uri;
    EXPECT_EQ(params, c.want_params) << c.method << " " << c.uri;
  }
  // Three matches come from "shop" and the fourth from the default application's pattern.
  EXPECT_EQ(Get(APIInferencerStats.Match), 4u);
  EXPECT_EQ(Get(APIInferencerStats.PathListNotFound), 1u);  // /health
  EXPECT_EQ(Get(APIInferencerStats.NoMatch), 2u);           // /files/a/b.txt, /nothing/here
  EXPECT_EQ(Get(APIInferencerStats.MethodNotFound), 1u);
  // "FOO /x/{id}" was registered, so the method entry exists and MethodNotFound stays out of it;
  // the lookup stops at the route table, which has no such method.
  EXPECT_EQ(Get(APIInferencerStats.UnknownMethod), 1u);
  // The "elsewhere" request counts here and in Match as well, which is why the counters add up to
  // ten for nine requests.
  EXPECT_EQ(Get(APIInferencerStats.MissingPolicy), 1u);
  EXPECT_EQ(Get(APIInferencerStats.MissingPolicyDef), 0u);
  EXPECT_EQ(Get(APIInferencerStats.InvalidHandle), 0u);
  EXPECT_TRUE(logs_.Has("getAPIPathParams: Unknown method in API lookup:FOO"));
}

TEST_F(APIPathLookupTest, WithoutAnyObjectTheURIIsTheAnswer) {
  // Replaces the table from SetUp with one that has no default application, so both steps of the
  // policy search fail.
  Publish({{"shop", {"GET /users/{id}"}}});
  auto [path, params] = Lookup("GET", "/users/1", "elsewhere");
  EXPECT_EQ(path, "/users/1");
  EXPECT_TRUE(params.empty());
  EXPECT_EQ(Get(APIInferencerStats.MissingPolicy), 1u);
  EXPECT_EQ(Get(APIInferencerStats.MissingPolicyDef), 1u);
}

TEST_F(APIPathLookupTest, RegistrationLogsAndDuplicates) {
  MethodPathLookupType lookup;
  CurrentConfigLoadFlags().Clear();
  addAPIPathLookup("GET /a/{id}", lookup);
  // Runs of blanks split like a single one, so this is the path already registered, while the log
  // shows the name as it was written.
  addAPIPathLookup("GET   /a/{id}", lookup);
  addAPIPathLookup("GET /b", lookup);
  addAPIPathLookup("GET", lookup);
  addAPIPathLookup("GET /c d", lookup);
  // Two fields and balanced braces get this name as far as the pattern check, where the expression
  // "(" does not compile.
  addAPIPathLookup("GET /{x:(}", lookup);
  EXPECT_TRUE(logs_.Has("Adding Route to ParameterizedPath: GET /a/{id}"));
  EXPECT_TRUE(logs_.Has("addAPIPathLookup: Already exists PathGET   /a/{id}"));
  EXPECT_TRUE(logs_.Has("addAPIPathLookup: Added Route to  PathGET /b"));
  // "GET" has one field and "GET /c d" has three; neither is two.
  EXPECT_EQ(logs_.Count("Method/Uri missing "), 2);
  EXPECT_TRUE(logs_.Has("addAPIPathLookup: Invalid wildcard based API string/{x:(} error:invalid regexp pattern '^($'"));
  // Only the invalid pattern counts. The names with a wrong number of fields are logged and leave
  // the counter alone.
  EXPECT_EQ(Get(CurrentConfigLoadFlags().APIConfigFailed), 1u);
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup.at("GET").Path, (StringSet{"/b"}));
  EXPECT_EQ(lookup.at("GET").ParameterizedPath, (StringSet{"/a/{id}"}));
  EXPECT_NE(lookup.at("GET").PathTree, nullptr);
}

}  // namespace
}  // namespace dorrik::metadata
