/*
 * Exercises the duplicate-key walk over JSON texts on its own, then the query and body checks
 * against a policy and a record. The walk tests call checkJSON directly and compare verdict,
 * failure count and duplicate path. The others share a fixture whose policy logs repeated query
 * parameters under rule 5100 and blocks repeated JSON keys under rule 5200, so action and rule
 * number tell which check fired. Counters live in one global object that the fixture clears before
 * each test; inside a test they add up, so the expected totals depend on the order of the calls.
 */
#include "identity/smartengine/idor_pollution.h"

#include <gtest/gtest.h>

#include "core/stats/smart_engine_stats.h"
#include "identity/smartengine/json_token_walk.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// Failure counts follow the open containers: the failed read adds one, and each array around the
// value being read adds another. In [x] that is 1 + 1 = 2, in [[{"a":[x]}]] it is 1 + 3 = 4
// because the object adds nothing. A bare [ gives 1, since what failed was the array's own closing
// and not one of its elements.
TEST(JsonTokenWalkTest, FindsTheFirstRepeatedKeyAndCountsFailures) {
  struct Case {
    std::string body;
    bool ok;
    const char* duplicate;  // null: none
    uint64_t failures;      // counted by the walk (the body's own count is the caller's)
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", true, "a", 0},  // equal values still count
      {R"({"x":{"b":1,"b":2}})", true, "x.b", 0},
      {R"([{"k":1},{"k":2}])", true, nullptr, 0},
      {R"([{"k":1,"k":2}])", true, "0.k", 0},
      {R"({"a":1,"a":2,"b":3,"b":4})", true, "a", 0},
      {R"({"a":[1,{"c":0},{"c":1,"c":2}]})", true, "a.2.c", 0},
      {R"({"\u0061":1,"a":2})", true, "a", 0},  // keys compare unescaped
      {R"({"a":1,"A":2})", true, nullptr, 0},   // and exactly
      {R"({"a":1} {"a":1,"a":2})", true, nullptr, 0},  // only the first value is read
      {R"({"a":1,"a":[)", true, "a", 0},  // the walk stops at the duplicate
      {"123abc", true, nullptr, 0},
      {"not json", false, nullptr, 1},
      {"[x]", false, nullptr, 2},
      {R"({"a":x})", false, nullptr, 1},   // object levels pass the failure on
      {R"([[{"a":[x]}]])", false, nullptr, 4},
      {R"([1 2])", false, nullptr, 2},
      {R"({"a":1,})", false, nullptr, 1},
      {R"({"a" 1})", false, nullptr, 1},
      {R"([1,])", false, nullptr, 2},
      {"[", false, nullptr, 1},
      {R"({"a":"\q"})", false, nullptr, 1},
      {"{\"a\":\"x\ny\"}", false, nullptr, 1},
      {"[-]", false, nullptr, 2},
      {"[tru]", false, nullptr, 2},
  };
  for (const Case& c : cases) {
    JsonWalkResult r = checkJSON(c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.failureCount, c.failures) << c.body;
    if (c.duplicate) {
      ASSERT_TRUE(r.duplicate) << c.body;
      EXPECT_EQ(*r.duplicate, c.duplicate) << c.body;
    } else {
      // The streamed text is evaluated only when the expectation fails, and then the optional
      // holds a value to read.
      EXPECT_FALSE(r.duplicate) << c.body << " -> " << *r.duplicate;
    }
  }
}

TEST(JsonTokenWalkTest, DeepAndWideBodiesStayOffTheStack) {
  // 131,072 open arrays (a 128 KiB body cut off) and 100,000 nested objects.
  std::string arrays(131072, '[');
  JsonWalkResult open = checkJSON(arrays);
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.failureCount, 131072u);  // the innermost read, then every array level above it

  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"k":)";
  deep += "1";
  deep += std::string(100000, '}');
  JsonWalkResult nested = checkJSON(deep);
  EXPECT_TRUE(nested.ok);
  EXPECT_FALSE(nested.duplicate);
  // Lands right after the innermost 1, before the 100,000 closing braces, which makes the
  // innermost object {"k":1,"z":0,"z":1}.
  deep.insert(deep.size() - 100000, R"(,"z":0,"z":1)");
  nested = checkJSON(deep);
  ASSERT_TRUE(nested.duplicate);
  // The 99,999 outer keys joined by dots take 99,999 + 99,998 characters, and ".z" adds two.
  EXPECT_EQ(nested.duplicate->size(), 2u * 99999 - 1 + 2);  // "k.k. ... .k.z", in the innermost object

  // An object with many keys: the repeat is found past the linear scan.
  std::string wide = "{";
  // The first 16 keys are compared one by one; the repeat must be found in the hash set that takes
  // over at the 17th.
  for (int i = 0; i < 5000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide += R"("k4321":1})";
  JsonWalkResult w = checkJSON(wide);
  ASSERT_TRUE(w.duplicate);
  EXPECT_EQ(*w.duplicate, "k4321");
}

class IdorPollutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JSONPollutionGlobalStats.Clear();
    policy_.IDORCfg.Enabled = true;
    policy_.IDORCfg.Query = {5100, ModuleAction::Log};
    policy_.IDORCfg.JSON = {5200, ModuleAction::Block};
    rec_.ValidHTTPReq = true;
    rec_.APIString = "POST /items";
  }
  void Query(std::string raw, StringListMap params) {
    rec_.HTTPReq.Query = std::move(raw);
    rec_.QueryParams = std::move(params);
  }
  void Body(std::string body) {
    rec_.HTTPReq.Body = std::move(body);
    // Without this kind the body would not be walked, as the end of the JSON test expects.
    rec_.HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  }
  uint64_t Count(const std::atomic<uint64_t>& c) { return c.load(); }

  SmartIDMAPerAppConfigType policy_;
  NormalizedMsgInfo rec_;
};

TEST_F(IdorPollutionTest, QueryParametersRepeatedWithDifferentValues) {
  struct Case {
    StringListMap params;
    const char* alerted;  // null: none
  };
  const Case cases[] = {
      {{{"id", {"1", "2"}}}, "id"},
      {{{"id", {"1", "1"}}}, nullptr},
      {{{"id[]", {"1", "2"}}}, nullptr},
      {{{"id", {"A", "a"}}}, "id"},  // letter case matters
      {{{"a", {"1", "2"}}, {"b", {"3", "4"}}}, "a"},
  };
  for (const Case& c : cases) {
    // A fresh record per case drops the previous alert, while the policy and the counters carry on
    // through the loop.
    rec_ = {};
    rec_.ValidHTTPReq = true;
    Query("raw", c.params);
    ModuleAction a = CheckIDORPollution(rec_, policy_);
    if (!c.alerted) {
      EXPECT_EQ(a, ModuleAction::Ignore);
      EXPECT_TRUE(rec_.AlertInfo.empty());
      continue;
    }
    EXPECT_EQ(a, ModuleAction::Log);
    ASSERT_EQ(rec_.AlertInfo.size(), 1u);  // at most one per record
    EXPECT_EQ(rec_.AlertInfo[0].SubCategory, 19);
    EXPECT_EQ(rec_.AlertInfo[0].PolicyRuleID, 5100u);
    EXPECT_EQ(rec_.AlertInfo[0].Data, std::string(R"({"IDOR":{"Name":")") + c.alerted + R"("}})");
  }
  // Cases one, four and five alert; all five are examined.
  EXPECT_EQ(Count(JSONPollutionGlobalStats.InvalidQueryAlert), 3u);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.InvokedQuery), 5u);

  rec_ = {};
  rec_.ValidHTTPReq = true;
  Query("id=1&id=2", {{"id", {"1", "2"}}});
  CheckIDORPollution(rec_, policy_);
  // The raw query text is kept base64-encoded: aWQ9MSZpZD0y stands for id=1&id=2.
  EXPECT_EQ(rec_.HTTPReq.SessionMetaData["idor_query"], std::vector<std::string>{"aWQ9MSZpZD0y"});
}

TEST_F(IdorPollutionTest, JsonBodiesAndTheirCounters) {
  Body(R"({"x":{"b":1,"b":2}})");
  EXPECT_EQ(CheckIDORPollution(rec_, policy_), ModuleAction::Block);
  ASSERT_EQ(rec_.AlertInfo.size(), 1u);
  EXPECT_EQ(rec_.AlertInfo[0].SubCategory, 18);
  EXPECT_EQ(rec_.AlertInfo[0].Data, R"({"IDOR":{"Name":"x.b"}})");
  EXPECT_EQ(Count(JSONPollutionGlobalStats.InvalidJsonBodyAlert), 1u);

  // Not JSON although the content kind says so: 2 failures; [x]: 3.
  Body("not json");
  // The walk counts 1 for the failed read and the check adds 1 for the body as a whole. For [x]
  // the walk gives 2, so 3 are added and the total goes from 2 to 5.
  EXPECT_EQ(CheckJSONPollution(rec_, policy_), ModuleAction::Ignore);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.UnableTOCheckJSONAlert), 2u);
  Body("[x]");
  CheckJSONPollution(rec_, policy_);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.UnableTOCheckJSONAlert), 5u);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.InvokedJSON), 3u);

  // A body of another kind is not walked.
  rec_.HTTPReq.ContentType = ContentIdentifierType::ContentUnknown;
  EXPECT_EQ(CheckJSONPollution(rec_, policy_), ModuleAction::Ignore);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.InvokedJSON), 3u);
  std::string dump;
  JSONPollutionGlobalStats.AppendJson(dump);
  // Counters still at zero do not appear in the dump, and the names must match letter for letter.
  EXPECT_EQ(dump, R"({"InvalidJsonBodyalert":1,"InvokedJSON":3,"UnableTOCheckJSONAlert":5})");
}

TEST_F(IdorPollutionTest, RulesOffAndExcusedRecordsExamineNothing) {
  Query("id=1&id=2", {{"id", {"1", "2"}}});
  Body(R"({"a":1,"a":2})");

  SmartIDMAPerAppConfigType off = policy_;
  off.IDORCfg.Query.Action = off.IDORCfg.JSON.Action = ModuleAction::Ignore;
  EXPECT_EQ(CheckIDORPollution(rec_, off), ModuleAction::Ignore);
  off = policy_;
  off.IDORCfg.Enabled = false;
  EXPECT_EQ(CheckIDORPollution(rec_, off), ModuleAction::Ignore);
  std::string dump;
  JSONPollutionGlobalStats.AppendJson(dump);
  // Must come before the excused records below, which do raise counters.
  EXPECT_EQ(dump, "{}");

  SmartIDMAPerAppConfigType api = policy_;
  api.IDORCfg.WL.API.insert("POST /items");
  EXPECT_EQ(CheckIDORPollution(rec_, api), ModuleAction::Ignore);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.APIIDORWhitelisted), 1u);

  SmartIDMAPerAppConfigType rules = policy_;
  // Rule 5100 is excused for every API and 5200 for this one alone, so both ways of excusing a
  // rule are covered in one call.
  rules.IDORCfg.WL.Rule.insert(5100);
  rules.IDORCfg.WL.APIRule["POST /items"].insert(5200);
  EXPECT_EQ(CheckIDORPollution(rec_, rules), ModuleAction::Ignore);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.QueryNotCheckedWhitelisted), 1u);
  EXPECT_EQ(Count(JSONPollutionGlobalStats.BodyNotCheckedWhitelisted), 1u);
  EXPECT_TRUE(rec_.AlertInfo.empty());

  // Both rules on: the larger action wins.
  EXPECT_EQ(CheckIDORPollution(rec_, policy_), ModuleAction::Block);
  // The returned action is a maximum, yet both alerts stay on the record. This run comes last
  // because the emptiness check above covers the earlier calls on the same record.
  EXPECT_EQ(rec_.AlertInfo.size(), 2u);
}

}  // namespace
}  // namespace dorrik
