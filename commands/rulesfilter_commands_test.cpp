/*
 * Calls the command handlers directly, without the command table, and checks their replies. The
 * self-test is judged by capturing log lines, the iteration parser by a table of query strings,
 * and the performance command by its JSON. The dump test installs a policy, makes one lookup and
 * then reads the hit counts, so its steps depend on their order.
 */
#include "commands/rulesfilter_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "pipeline/rulesfilter/rules_filter.h"
#include "record/normalized_msg_info.h"

namespace dorrik::commands {
namespace {

http::Request WithQuery(std::string query) {
  http::Request rq;
  rq.method = "POST";
  rq.query = std::move(query);
  return rq;
}

TEST(RulesFilterCommandsTest, SelfTestLogsFifteenPasses) {
  std::mutex mu;
  int passed = 0, failed = 0;
  const log::Level before = log::CurrentLevel();
  // Passing rows are logged at info, so a stricter level would hide them and leave the count at 0.
  log::SetLevel(log::Level::Info);
  log::SetOutputForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    if (line.find("PASSED: Pattern: ") != std::string_view::npos) ++passed;
    if (line.find("FAILED: ") != std::string_view::npos) ++failed;
  });
  http::Response rs;
  TestRulesFilter(WithQuery(""), rs);
  // The callback refers to locals of this test, so it is taken out before they go away.
  log::SetOutputForTest(nullptr);
  log::SetLevel(before);
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(boost::json::parse(rs.body), boost::json::parse(R"({"message":"Test rules filter completed"})"));
  EXPECT_EQ(passed, 15);
  EXPECT_EQ(failed, 0);
}

TEST(RulesFilterCommandsTest, IterationsArgument) {
  struct Case { const char* query; int64_t want; };
  // The last two rows take different ways to the maximum: 100000001 is read and then capped, while
  // the long run of nines overflows the parser.
  const Case cases[] = {{"", kDefaultRouterTestIterations},           {"iterations=abc", kDefaultRouterTestIterations},
                        {"iterations=0", kDefaultRouterTestIterations}, {"iterations=-3", kDefaultRouterTestIterations},
                        {"iterations=1.5", kDefaultRouterTestIterations}, {"iterations=7", 7},
                        {"iterations=100000000", 100000000},         {"iterations=100000001", kMaxRouterTestIterations},
                        {"iterations=99999999999999999999999", kMaxRouterTestIterations}};
  for (const auto& c : cases) EXPECT_EQ(RouterTestIterations(WithQuery(c.query)), c.want) << c.query;
}

TEST(RulesFilterCommandsTest, PerformanceReply) {
  http::Response rs;
  TestComplexWildcardPathsAPI(WithQuery("iterations=1000"), rs);
  ASSERT_EQ(rs.status, 200);
  auto v = boost::json::parse(rs.body).as_object();
  EXPECT_EQ(v["iterations"], 1000);
  auto& results = v["pathResults"].as_array();
  ASSERT_EQ(results.size(), 5u);
  for (const auto& r : results) {
    EXPECT_EQ(r.as_object().at("match"), true) << r;
    EXPECT_EQ(r.as_object().at("app"), "transactionApp");
  }
  EXPECT_EQ(results[2].as_object().at("path"), "/api/v1/customers/accounts/transactions/details?id=789");
  EXPECT_TRUE(v.contains("durationMs") && v.contains("durationSeconds") && v.contains("lookupsPerSecond"));
}

TEST(RulesFilterCommandsTest, DumpOfTheSetInForce) {
  log::SetOutputForTest([](std::string_view) {});
  initRulesFilter();
  SystemPolicyObject g;
  // One filter with two expressions yields an exact route for /a and a prefix route for /b*, both
  // tied to the same rule.
  g.AppConfig["rule_filters"] = boost::json::parse(
      R"({"version":11,"filters":[{"loc":"req.uri","expr":["/a","/b*"],"application":"ab","action":"Detection"}]})");
  rulesGlobalFilterPolicyUpdate(g);
  NormalizedMsgInfo rec;
  rec.HTTPReq.Uri = "/a";
  // This lookup is the single hit that the dump must show, so it has to come before the dump.
  EXPECT_EQ(RulesFilterDetectAppAndAction(rec).first, "ab");
  http::Response rs;
  dumpRulesFilterURIRouter(WithQuery(""), rs);
  log::SetOutputForTest(nullptr);
  auto v = boost::json::parse(rs.body).as_object();
  EXPECT_EQ(v["exactMatches"].as_object()["/a"].as_object()["hits"], 1);
  EXPECT_EQ(v["prefixPatterns"].as_array()[0].as_object()["hits"], 1) << "both routes show the rule's total";
  // The star is not part of the listed prefix: /b* appears as /b.
  EXPECT_EQ(v["prefixPatterns"].as_array()[0].as_object()["prefix"], "/b");
  initRulesFilter();
}

}  // namespace
}  // namespace dorrik::commands
