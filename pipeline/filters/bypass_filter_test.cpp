/*
 * Drives the ingress and egress filters with policies written as JSON text and records built in
 * place. A policy goes in through Apply, records go through the two data handlers, and the outcome
 * is read from the returned action, the stats counters, the instances' rules or the skip debug
 * entries. All of these except the action are process-wide state, so the fixture clears counters
 * and entries before a test and empties the rules after it. Tests that look into an instance hold
 * its read lock and must let go of it before the next Apply, which needs the write lock.
 */
#include "pipeline/filters/bypass_filter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

// `rest` is pasted in as raw members, without a leading comma: Global("{}", "") gives
// {"globalconfig":{}}, and a non-empty `rest` follows after a comma.
std::string Global(const std::string& globalconfig, const std::string& rest) {
  return R"({"globalconfig":)" + globalconfig + (rest.empty() ? "" : "," + rest) + "}";
}

// Applies a global policy object as the loader does: the configuration
// record first, then both filter rows.
void Apply(const std::string& global_json) {
  auto global = testing::PolicyObject("global", global_json);
  // The sensor caps arrive in "globalconfig", and the tests expect them to hold for rules of the
  // same policy, so this record has to be current before the rows build their rules.
  UpdateGlobalPolicy(*global);
  ingressGlobalFilterPolicyUpdate(*global);
  egressGlobalFilterPolicyUpdate(*global);
}

// Only the canonical header map is filled, so callers must spell names in canonical form, such as
// "X-Skip-Me". The request is marked valid because the header filter passes over invalid ones.
NormalizedMsgInfo Rec(std::string method, std::string uri, StringListMap headers = {}) {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  r.HTTPReq.Method = std::move(method);
  r.HTTPReq.Uri = std::move(uri);
  r.HTTPReq.CannonicalHeaders = std::move(headers);
  return r;
}

class BypassFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalConfig();
    IngressFilterStats.Clear();
    EgressFilterStats.Clear();
    ClearFilterSkipDebugEntries();
  }
  void TearDown() override {
    Apply(Global("{}", ""));  // empty URL rules; header rules kept only when the key is absent
    // An empty object still counts as header configuration, so it replaces the rules a test left
    // behind with none; the policy above has no such key and would leave them for the next test.
    Apply(Global("{}", R"("ingress_filter":{"headerbypass":{}})"));
  }
};

// The ingress checks in their order, on one policy.
TEST_F(BypassFilterTest, IngressChecksInOrder) {
  // The missing "regex-3" ends the reading of numbered patterns, so "regex-4" is never used.
  // "policyruleid" sits among the header names but becomes the instance's rule id, not a header
  // rule.
  Apply(Global(R"({"skipmethods":["HEAD","OPTIONS","get"],"bypass-user-agent":"HealthCheck"})",
               R"("ingress_filter":{"uribypass":{"regex-1":"^/health","regex-2":"status$","regex-4":"never"},
                                    "headerbypass":{"x-skip-me":"^yes$","policyruleid":"77"}})"));
  // `counter` points to the stats member the row must raise; nullptr means that only the action is
  // checked. Rows that fit two checks pin the order: "head" on /health also matches the URL
  // pattern, yet MethodSkipped must count it, and "Unknown" on /health must bypass, not skip.
  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    ModuleAction want;
    ShardedCounter FilterStatsType::*counter;
  } cases[] = {
      {"head lower case is a skip method", Rec("head", "/health"), ModuleAction::Skip, &FilterStatsType::MethodSkipped},
      {"a listed get is never matched", Rec("GET", "/api"), ModuleAction::Log, nullptr},
      {"user agent substring", Rec("GET", "/api", {{"User-Agent", {"ELB-HealthChecker/2.0"}}}), ModuleAction::Skip,
       &FilterStatsType::UASkipped},
      {"user agent substring at the end, any case", Rec("GET", "/api", {{"User-Agent", {"probe/1 HEALTHCHECK"}}}),
       ModuleAction::Skip, &FilterStatsType::UASkipped},
      {"user agent with part of the substring", Rec("GET", "/api", {{"User-Agent", {"Health-Check HealthChec"}}}),
       ModuleAction::Log, nullptr},
      {"empty user agent", Rec("GET", "/api", {{"User-Agent", {""}}}), ModuleAction::Log, nullptr},
      {"unknown bypasses", Rec("Unknown", "/health"), ModuleAction::BypassModules, &FilterStatsType::MethodBypass},
      {"anchored URL pattern", Rec("GET", "/healthz"), ModuleAction::Skip, &FilterStatsType::URLSkipped},
      {"anchored pattern not inside", Rec("GET", "/api/health"), ModuleAction::Log, nullptr},
      {"second pattern joined", Rec("POST", "/v1/status"), ModuleAction::Skip, &FilterStatsType::URLSkipped},
      {"pattern after a gap is not read", Rec("GET", "/never"), ModuleAction::Log, nullptr},
      {"header rule", Rec("GET", "/api", {{"X-Skip-Me", {"yes", "no"}}}), ModuleAction::Skip,
       &FilterStatsType::HeaderSkipped},
      {"header rule on the first value only", Rec("GET", "/api", {{"X-Skip-Me", {"no", "yes"}}}), ModuleAction::Log,
       nullptr},
      {"header present without values", Rec("GET", "/api", {{"X-Skip-Me", {}}}), ModuleAction::Log, nullptr},
  };
  for (auto& c : cases) {
    // Counters add up across records, so they are cleared for each row to make the expected value
    // exactly 1.
    IngressFilterStats.Clear();
    EXPECT_EQ(ingressFilterDataHandler(c.rec).action, c.want) << c.name;
    if (c.counter) {
      EXPECT_EQ(Get(IngressFilterStats.*c.counter), 1u) << c.name;
    }
  }

  // An invalid request is never skipped by the header filter.
  NormalizedMsgInfo invalid = Rec("GET", "/api", {{"X-Skip-Me", {"yes"}}});
  // A first value of "yes" skips a valid request in the table above, so the flag alone accounts
  // for Log here.
  invalid.ValidHTTPReq = false;
  EXPECT_EQ(ingressFilterDataHandler(invalid).action, ModuleAction::Log);

  {
    std::shared_lock g(ingressURLFilter().Lock);
    ASSERT_EQ(ingressURLFilter().Rule.size(), 1u);
    // Each anchor binds only to its own alternative in the joined text: /v1/status matches through
    // "status$" although it does not start with /health.
    EXPECT_EQ(ingressURLFilter().Rule[0].Expr, "^/health|status$");
    EXPECT_EQ(ingressURLFilter().PolicyRuleId, "");
    std::shared_lock h(ingressHeaderFilter().Lock);
    ASSERT_EQ(ingressHeaderFilter().Rule.size(), 1u);
    EXPECT_EQ(ingressHeaderFilter().Rule[0].Key, "X-Skip-Me");
    EXPECT_EQ(ingressHeaderFilter().PolicyRuleId, "77");
  }
}

TEST_F(BypassFilterTest, BytesSkippedAndEgress) {
  Apply(Global("{}", R"("egress_filter":{"uribypass":{"regex-1":"health"}})"));
  NormalizedMsgInfo r = Rec("GET", "/api/health");
  r.HTTPReq.BodyLength = 10;
  // A negative response length must add nothing: the total expected below is 10, the request's
  // length alone, not 9.
  r.HTTPResp.BodyLength = -1;
  EXPECT_EQ(ingressFilterDataHandler(r).action, ModuleAction::Log);  // no ingress patterns
  EXPECT_EQ(egressFilterDataHandler(r).action, ModuleAction::Skip);
  EXPECT_EQ(Get(EgressFilterStats.URLSkipped), 1u);
  EXPECT_EQ(Get(EgressFilterStats.BytesSkipped), 10u);
  // The egress match is counted in the egress row's stats only, although both rows run the same
  // URL matcher.
  EXPECT_EQ(Get(IngressFilterStats.URLSkipped), 0u);
  // An empty Uri is tested too.
  EXPECT_EQ(egressFilterDataHandler(Rec("GET", "")).action, ModuleAction::Log);
}

TEST_F(BypassFilterTest, CompileFailuresAndSensorCap) {
  Apply(Global(R"({"max-sensor-url-bypass-filter-size":"40"})",
               R"("ingress_filter":{"uribypass":{"regex-1":"^/a","regex-2":"(unclosed","regex-3":"^/b"}})"));
  // The one bad pattern counts twice because it is tried in both joined texts.
  EXPECT_EQ(Get(IngressFilterStats.CompileFailed), 2u);  // rule and sensor rule
  {
    // The inner scope ends the read lock before the second Apply; that call takes the write lock
    // of this same instance and would wait forever on a lock held by its own thread.
    std::shared_lock g(ingressURLFilter().Lock);
    // The rejected pattern must not leave an empty alternative behind: "^/a||^/b" would match
    // every URI.
    EXPECT_EQ(ingressURLFilter().Rule[0].Expr, "^/a|^/b");
    EXPECT_EQ(ingressURLFilter().SensorRules[0].Expr, "^/a|^/b");
  }

  // The sensor copy stops taking patterns that would reach the cap; a
  // later, shorter one still fits; the data-path rule takes all.
  const std::string long_pattern(30, 'x');
  // With a cap of 40 the first pattern takes 30 bytes. Adding "|0123456789" would make 41, so it
  // is left out of the sensor copy; "|abcdefg" then makes 38 and fits.
  Apply(Global(R"({"max-sensor-url-bypass-filter-size":"40"})",
               R"("ingress_filter":{"uribypass":{"regex-1":")" + long_pattern +
                   R"(","regex-2":"0123456789","regex-3":"abcdefg"}})"));
  std::shared_lock g(ingressURLFilter().Lock);
  EXPECT_EQ(ingressURLFilter().Rule[0].Expr, long_pattern + "|0123456789|abcdefg");
  EXPECT_EQ(ingressURLFilter().SensorRules[0].Expr, long_pattern + "|abcdefg");
  EXPECT_NE(ingressURLFilter().Version, ingressURLFilter().SensorRulesVersion);
}

TEST_F(BypassFilterTest, VersionsAndSensorHeaderCap) {
  const std::string policy = Global(R"({"max-sensor-header-bypass-filter-count":"1"})",
                                    R"("ingress_filter":{"uribypass":{"regex-1":"^/health"},
                                         "headerbypass":{"a":"1","b":"2","c":"3"}})");
  Apply(policy);
  // Declared outside the block so that the value outlives the read lock, which must be gone before
  // the policy is applied again.
  std::string v1;
  {
    std::shared_lock g(ingressURLFilter().Lock);
    v1 = ingressURLFilter().Version;
    EXPECT_EQ(v1, "bf362e5debeee35c97aaa845b896060d");  // MD5 of "^/health"
  }
  FilterSensorRules headers = IngressHeaderSensorRules();
  // Three header rules are configured, but the count cap of 1 lets only one into the sensor copy.
  EXPECT_EQ(headers.Rules.size(), 1u);
  EXPECT_EQ(headers.Version.size(), 32u);
  Apply(policy);
  // Applying the same policy again must not change the version, since it depends on the rule text
  // alone. The sensor version equals the version of the full rule here because the short pattern
  // fits the cap and both texts are the same.
  EXPECT_EQ(IngressURLSensorRules().Version, v1);
  std::shared_lock g(egressURLFilter().Lock);
  EXPECT_EQ(egressURLFilter().Version, "");  // empty list
}

TEST_F(BypassFilterTest, HeaderRulesKeptWithoutConfig) {
  Apply(Global("{}", R"("ingress_filter":{"headerbypass":{"x-a":"^1$"}})"));
  // Neither a value of the wrong type nor, in the next policy, a missing key replaces the rules,
  // so the one set first must survive both updates.
  Apply(Global("{}", R"("ingress_filter":{"headerbypass":"not an object"})"));
  Apply(Global("{}", ""));
  std::shared_lock g(ingressHeaderFilter().Lock);
  ASSERT_EQ(ingressHeaderFilter().Rule.size(), 1u);
  EXPECT_EQ(ingressHeaderFilter().Rule[0].Key, "X-A");
}

TEST_F(BypassFilterTest, SkipRecordsReplacedAndCleared) {
  Apply(Global("{}", R"("ingress_filter":{"uribypass":{"regex-1":"^/health"},"headerbypass":{"x-skip":"yes"}},
                        "egress_filter":{"uribypass":{"regex-1":"^/late"}})"));
  EXPECT_TRUE(GetFilterSkipDebugEntries().empty());
  NormalizedMsgInfo r = Rec("GET", "/healthz");
  r.Id = "first";
  ingressFilterDataHandler(r);
  // The entry must hold its own copy of the record, so this later change may not show in it.
  r.Id = "changed after the skip";
  auto entries = GetFilterSkipDebugEntries();
  ASSERT_TRUE(entries.contains("url_filter_skip"));
  EXPECT_EQ(entries.at("url_filter_skip").at("matched_expr"), "^/health");
  EXPECT_EQ(entries.at("url_filter_skip").at("filter_name"), "ingress_filter");
  EXPECT_EQ(entries.at("url_filter_skip").at("message").at("Id"), "first");

  // Both URL instances write the same entry, so this egress skip replaces the ingress one and the
  // filter name tells them apart.
  egressFilterDataHandler(Rec("GET", "/later"));
  // The URI matches no ingress pattern, so the check goes on to the headers. The expression "yes"
  // is not anchored and matches inside "oh yes"; the entry shows the whole value.
  ingressFilterDataHandler(Rec("GET", "/x", {{"X-Skip", {"oh yes"}}}));
  entries = GetFilterSkipDebugEntries();
  EXPECT_EQ(entries.at("url_filter_skip").at("filter_name"), "egress_filter");
  EXPECT_EQ(entries.at("header_filter_skip").at("header_key"), "X-Skip");
  EXPECT_EQ(entries.at("header_filter_skip").at("header_value"), "oh yes");

  // Skips on other threads: the latest one shows, whichever thread made
  // it, and a clear empties what every thread kept.
  auto skip_on_thread = [](const std::string& id) {
    // Joining at once makes the skip complete before the caller reads the entries, and keeps the
    // captured references valid while the thread runs.
    std::thread([&] {
      NormalizedMsgInfo t = Rec("GET", "/health/" + id);
      t.Id = id;
      ingressFilterDataHandler(t);
    }).join();
  };
  skip_on_thread("other thread");
  EXPECT_EQ(GetFilterSkipDebugEntries().at("url_filter_skip").at("message").at("Id"), "other thread");
  // This thread already holds an older entry from the first skip; the new one must replace it and
  // also win over the other thread's.
  NormalizedMsgInfo mine = Rec("GET", "/health");
  mine.Id = "this thread";
  ingressFilterDataHandler(mine);
  EXPECT_EQ(GetFilterSkipDebugEntries().at("url_filter_skip").at("message").at("Id"), "this thread");
  skip_on_thread("third thread");
  EXPECT_EQ(GetFilterSkipDebugEntries().at("url_filter_skip").at("message").at("Id"), "third thread");
  ClearFilterSkipDebugEntries();
  EXPECT_TRUE(GetFilterSkipDebugEntries().empty());
}

// The skip record shows the skipped record as its trace form does, bodies
// and findings included, and stays as it was when the record's tokens
// change after the skip.
TEST_F(BypassFilterTest, SkipRecordShowsTheRecordsTraceForm) {
  Apply(Global("{}", R"("ingress_filter":{"uribypass":{"regex-1":"^/health"}})"));
  NormalizedMsgInfo r = Rec("POST", "/health/deep", {{"Content-Type", {"application/json"}}});
  r.Id = "full";
  r.UserId = "u-1";
  r.APIPath = "/health/{id}";
  r.SessionStats.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  r.SessionStats.TimeToLastRxByte = std::chrono::milliseconds(3);
  r.Src_info.RemoteAddress = "198.51.100.4:5000";
  r.DownstreamL3L4.SourceIP = "198.51.100.4";
  r.DownstreamL3L4.SourcePort = 5000;
  r.HTTPReq.Url = "/health/deep?token=abc";
  r.HTTPReq.Query = "token=abc";
  r.HTTPReq.Body = R"({"password":"hunter2","n":1})";
  r.HTTPReq.BodyLength = static_cast<int64_t>(r.HTTPReq.Body.size());
  r.HTTPReq.TransformedBody = R"({"a":"1"})";
  r.HTTPReq.Headers = {{"content-type", {"application/json"}}, {"Authorization", {"Bearer x.y.z"}}};
  r.HTTPReq.SessionMetaData = {{"sensor_hash", {"h"}}};
  r.HTTPReq.EncodeReqHeaders.ReqHeaderAuthorization = "Bearer x.y.z";
  r.ValidHTTPResp = true;
  r.HTTPResp.ResponseCode = 503;
  r.HTTPResp.Body = "down for maintenance";
  r.HTTPResp.Headers = {{"Retry-After", {"5"}}};
  r.WAFMatchedRules.push_back({942100, 7, 2, ModuleAction::Log, "audit"});
  AlertInfoType alert;
  alert.PolicyRuleID = 9;
  alert.Data = R"({"why":"x"})";
  r.AlertInfo.push_back(alert);
  r.PathParams = {{"id", "deep"}};
  r.QueryParams = {{"token", {"abc"}}};
  auto token = std::make_shared<TokenDataType>();
  token->TokenParsed = R"({"sub":"u-1"})";
  token->TokenRaw = "x.y.z";
  token->JWTEncodedSnippets = "snip";
  r.TokenData["Authorization"] = token;
  // A null token must pass through both the trace form and the copy made at the skip.
  r.TokenData["absent"] = nullptr;
  r.MetaDataRedactionList["Authorization"].Hash = "abcd";
  r.SessionKey = "sk";
  r.IdentifiedApp = "shop";
  r.APIID = 12;
  r.AlertDebounceCollection[3] = {boost::json::value("d")};
  r.SensorType = "kong";
  r.IsMCPApp = true;
  // Taken before the skip and before the changes below. Comparing parsed values rather than text
  // keeps member order and spacing out of the result.
  const boost::json::value expected = boost::json::parse(TraceDumpJSON(r));

  ASSERT_EQ(ingressFilterDataHandler(r).action, ModuleAction::Skip);
  // The record holds its tokens by shared pointer, so a plain copy of the record would share this
  // object and show the change; the entry must not.
  token->TokenParsed += " and more claims";
  token->JWTEncodedSnippets.clear();
  r.HTTPReq.Body.clear();
  EXPECT_EQ(GetFilterSkipDebugEntries().at("url_filter_skip").at("message"), expected);
}

}  // namespace
}  // namespace dorrik
