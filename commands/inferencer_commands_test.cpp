/*
 * Runs the route-tree commands through the command table and also calls the functions behind them
 * directly. The self-test is checked by its reply, its log lines and a shared counter, then run on
 * altered copies of the case table to show that it can fail. The dumps are fed by a lookup
 * function over a hand-built session object, so their JSON can be compared exactly without a
 * loaded policy.
 */
#include "commands/inferencer_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/testing/call_command.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_config.h"
#include "record/route/tree.h"

namespace dorrik::commands {
namespace {

class InferencerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log::CurrentLevel();
    // The lines on passed cases are logged at Info and would be missing at a higher threshold.
    log::SetLevel(log::Level::Info);
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    log::SetLevel(level_);
  }
  bool Logged(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> lines_;
  log::Level level_ = log::Level::Info;
};

TEST_F(InferencerCommandTest, AnswersPassAndCountsTheDuplicateKey) {
  RegisterBuiltinCommands();
  RegisterInferencerCommands();
  // The counter is shared by the whole process, so the test compares with its earlier value. One
  // pattern in the table repeats a name, {param-1}/{param-1}, hence the rise by one.
  const uint64_t before = APIInferencerStats.DuplicateParams.load();
  http::Response rs = CallCommandForTest("POST", "/dp-test-inferencer");
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "\"PASS\"");
  EXPECT_EQ(APIInferencerStats.DuplicateParams.load(), before + 1);
  EXPECT_TRUE(Logged("Testing ......."));
  // The same case logs twice: FAIL when its pattern is rejected before insertion, PASS when the
  // lookup pass reaches it.
  EXPECT_TRUE(Logged("PASS: Invalid pattern:/gateway-api/bulkuser/quorvelmix"));
  EXPECT_TRUE(Logged("FAIL: Invalid pattern:/gateway-api/bulkuser/quorvelmix"));
  EXPECT_TRUE(Logged("/admin/services/auth/session/1-> not present as expected"));
  EXPECT_TRUE(Logged("/rest/products/1/2->/rest/products/{param-1}/{param-1} params:param-1 vals:1,2"));
  // The longer text is needed, as a bare "FAIL" would match the line on the rejected pattern.
  EXPECT_FALSE(Logged("FAIL: expected"));
}

TEST_F(InferencerCommandTest, OrderDoesNotMatterAndWrongExpectationsFail) {
  std::vector<InferencerCase> cases(InferencerCases().begin(), InferencerCases().end());
  std::reverse(cases.begin(), cases.end());
  EXPECT_TRUE(TestInferencerCases(cases));

  // Each change is made on a fresh copy, so the failures cannot add up.
  auto with = [&](auto change) {
    std::vector<InferencerCase> c(InferencerCases().begin(), InferencerCases().end());
    change(c);
    return TestInferencerCases(c);
  };
  EXPECT_FALSE(with([](auto& c) { c[0].param_vals = "10001"; }));
  EXPECT_FALSE(with([](auto& c) { c[5].param_keys = "track-order-id"; }));
  EXPECT_FALSE(with([](auto& c) { c[3].path = "/api/nothing/here/at/all"; }));  // not found
  EXPECT_TRUE(Logged("FAIL: /api/nothing/here/at/all not found"));
  // A negative case whose path now matches another pattern.
  EXPECT_FALSE(with([](auto& c) { c[11].path = "/api/cards/xyz"; }));
  EXPECT_TRUE(Logged("FAIL: Negative test: Expected:/api/cards/xyz but got /api/cards/{cards-id}"));
}

// One application with GET and POST trees and a wildcard tree, one
// without a session object.
struct DumpFixture {
  std::shared_ptr<const SessionPerAppConfigType> shop;
  SessionPolicyLookup lookup;

  // The lookup captures this, so a fixture must stay where it was built; a copy's lookup would
  // still read the first one's shop.
  DumpFixture() {
    auto cfg = std::make_shared<SessionPerAppConfigType>();
    auto tree = [](std::initializer_list<const char*> patterns) {
      auto t = std::make_shared<route::node>();
      // Inserted as GET even for the POST tree: the tests print these trees and look up no route
      // in them.
      for (const char* p : patterns) t->InsertRoute(route::mGET, p, [] {});
      return std::shared_ptr<const route::node>(std::move(t));
    };
    cfg->mpathLookup["GET"].Path = {"/users", "/orders"};
    cfg->mpathLookup["GET"].ParameterizedPath = {"/users/{id}"};
    cfg->mpathLookup["GET"].PathTree = tree({"/users/{id}"});
    cfg->mpathLookup["POST"].Path = {"/login"};
    cfg->mpathLookup["POST"].PathTree = tree({"/carts/{cart}/items"});
    cfg->WildCardTreeConfig = tree({"/static/*"});
    APIConfigMap api;
    api["GET /users"].APIID = 7;
    cfg->apiConfig = std::make_shared<const APIConfigMap>(std::move(api));
    shop = cfg;
    lookup = [this](std::string_view app) { return app == "shop" ? shop : nullptr; };
  }
};

TEST(InferencerDump, MapsPathsTreesAndAnAppWithoutObjectToEmpty) {
  DumpFixture f;
  boost::json::object o = DumpInferencerJson({"shop", "other"}, f.lookup);
  EXPECT_EQ(boost::json::serialize(o.at("other")), "{}");
  const auto& shop = o.at("shop").as_object();
  // Sorted by path, although the fixture lists /users first.
  EXPECT_EQ(boost::json::serialize(shop.at("GET Paths")), R"({"/orders":true,"/users":true})");
  EXPECT_EQ(boost::json::serialize(shop.at("POST Paths")), R"({"/login":true})");
  // Both methods' trees, one after the other, in the route tree's own print.
  std::string get, post, wild;
  route::debugPrintTree(0, 0, *f.shop->mpathLookup.at("GET").PathTree, 0, get);
  route::debugPrintTree(0, 0, *f.shop->mpathLookup.at("POST").PathTree, 0, post);
  route::debugPrintTree(0, 0, *f.shop->WildCardTreeConfig, 0, wild);
  // The expected text depends on GET being walked before POST.
  EXPECT_EQ(shop.at("Tree").as_string(), get + post);
  EXPECT_NE(get.find("prefix:/users/"), std::string::npos) << get;
  EXPECT_EQ(shop.at("WildCardTree").as_string(), wild);
  // Two path lists and two trees: the parameterized paths get no key of their own.
  EXPECT_EQ(shop.size(), 4u);
}

TEST(InferencerDump, NoApplicationsAndNoWildcardTree) {
  EXPECT_EQ(boost::json::serialize(DumpInferencerJson({}, [](std::string_view) { return nullptr; })), "{}");
  auto bare = std::make_shared<const SessionPerAppConfigType>();
  // The object exists but is empty, so both tree keys are present with empty text, unlike the {}
  // of an application without an object.
  auto o = DumpInferencerJson({"a"}, [&](std::string_view) { return bare; });
  EXPECT_EQ(boost::json::serialize(o), R"({"a":{"Tree":"","WildCardTree":""}})");
}

TEST(InferencerDump, APIConfigOnlyForAppsWithAnObject) {
  DumpFixture f;
  boost::json::object o = DumpAPIConfigJson({"shop", "other"}, f.lookup);
  EXPECT_FALSE(o.contains("other"));
  // as_uint64 needs the unsigned kind, so this also pins how APIID is stored in the JSON.
  EXPECT_EQ(o.at("shop").at("Map").at("GET /users").at("APIID").as_uint64(), 7u);
}

TEST(InferencerDump, CommandsAnswerJsonObjects) {
  RegisterBuiltinCommands();
  RegisterInferencerCommands();
  for (const char* path : {"/dp-dump-inferencer", "/dp-apiconfig"}) {
    // These calls use the process's own policy list, whose content is not set here, so just the
    // shape of the reply is checked.
    http::Response rs = CallCommandForTest("POST", path);
    EXPECT_EQ(rs.status, 200) << path;
    EXPECT_TRUE(boost::json::parse(rs.body).is_object()) << path;
  }
}

}  // namespace
}  // namespace dorrik::commands
