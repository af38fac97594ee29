/*
 * Drives the firewall's request and response steps against a small in-memory rule set and checks
 * both the findings left on the record and the pass or block vote. Most tests build a policy and a
 * record, wrap the policy in an inspection, call the step functions directly with a shared engine
 * instance, and compare findings in order. The request step must run before the response step
 * under the same refid, because the stored context links them. The fixture resets process-wide
 * state around each test: switches, bypass points, reputation ids and the log sink.
 */
#include "detection/waf/firewall_inspect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/bypass/bypass.h"
#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "record/normalized_msg_info.h"

namespace dorrik::waf {
namespace {

// Each rule isolates one reason for keeping or dropping a finding. 1003 lacks a tag and 1006 has
// nolog, so neither yields a finding although the logging list in Policy() covers both ids. 1001
// denies in the engine, yet the expected vote comes from the blocking list. The response MIME list
// matters to 1004, which reads a response body: the merged test sends text/html for it.
constexpr const char* kRules = R"(
SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
SecResponseBodyMimeType text/plain text/html
SecDefaultAction "phase:1,log,pass"
SecDefaultAction "phase:2,log,pass"
SecDefaultAction "phase:4,log,pass"
SecRule ARGS "@contains attack" "id:1001,phase:2,deny,tag:'a'"
SecRule ARGS "@contains untagged" "id:1003,phase:2,pass"
SecRule ARGS "@contains quiet" "id:1006,phase:2,pass,nolog,tag:'a'"
SecRule REQUEST_HEADERS:X-Evil "@contains bad" "id:1002,phase:1,pass,tag:'a'"
SecRule QUERY_STRING "@contains qs" "id:1005,phase:1,pass,tag:'a'"
SecRule REQUEST_URI "@beginsWith /ipr" "id:910100,phase:1,pass,tag:'a'"
SecRule RESPONSE_BODY "@contains secret" "id:1004,phase:4,pass,tag:'a'"
)";

// The function-local static compiles the rules once, on first call, and all tests share that
// instance.
std::shared_ptr<const Brackwin_WAF> Engine() {
  static auto waf = createBrackwin_WAF("test", brackwin::NewWAFConfig()->WithDirectives(kRules));
  return waf;
}

// 1001 matches both lists and is expected as Block, so blocking wins over logging. 1005 is on the
// logging list only, 920340 on the blocking list only, and 910100 on neither. `action` is the
// global action, which matters when nothing but the missing-content-type finding is present.
FirewallPolicyState Policy(ModuleAction action = ModuleAction::Log) {
  auto global = testing::PolicyObject(
      "global", R"({"waf": {"blocking-rules": ["^1001$", "^920340$"], "logging-rules": ["^100[0-9]$"]}})");
  FirewallPolicyState p;
  p.modsecPolicy.Actions = action;
  p.blockingRulesConfig = ModsecBlockingRulesConfigInit(*global);
  p.loggingRulesConfig = ModsecLoggingRulesConfigInit(*global);
  return p;
}

// A bodiless GET that matches none of the rules by itself; whatever a test puts in the query,
// headers or body causes the match.
NormalizedMsgInfo Request(std::string query, PSrcInfo_PSourceType src = PSrcInfo_PSourceType::REQUEST_LOG) {
  NormalizedMsgInfo rec;
  rec.Id = "m1";
  rec.Src_info.Source = src;
  rec.L7Protocol = "HTTP11";
  rec.HTTPReq.Method = "GET";
  rec.HTTPReq.RawUri = "/shop/item";
  rec.HTTPReq.Query = std::move(query);
  rec.HTTPReq.CannonicalHeaders["Host"] = {"shop.example"};
  return rec;
}

// The part of a matched rule the tests compare. The audit text is left out, so it needs its own
// test.
struct Finding {
  uint64_t id;
  ModuleAction action;
  PRuleDecision decision;
  friend bool operator==(const Finding&, const Finding&) = default;
};
// Keeps the record's order, so an expected list also fixes the sequence in which findings were
// added.
std::vector<Finding> Findings(const NormalizedMsgInfo& rec) {
  std::vector<Finding> out;
  for (const auto& f : rec.WAFMatchedRules) out.push_back({f.ModsecRuleID, f.Action, f.RuleDecision});
  return out;
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in Finding's namespace. The
// action is a scoped enum and needs the cast to print.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.id << " " << static_cast<int>(f.action) << " " << f.decision << "}";
}

class FirewallInspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTest([](std::string_view) {});
    ResetFirewallForTest({.brackwinWaf = true});
    bypass::InitBypassPoints(std::nullopt);
    // 910100 is also the id of the /ipr rule in kRules, which is how the table shows that an
    // engine match on a reputation id yields no finding.
    SetReputationRuleIds({910110, 910100});
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // engine.
    ASSERT_NE(Engine(), nullptr);
  }
  void TearDown() override {
    bypass::InitBypassPoints(std::nullopt);
    SetReputationRuleIds({});
    ResetFirewallForTest({});
    // Restored last, so anything logged during the resets above is still discarded.
    log::SetOutputForTest(nullptr);
  }
};

// A Block finding alone does not decide the vote. 920340 is recorded as Block under both global
// actions, but with no engine match it blocks only when the global action is Block. Likewise an
// earlier reputation Block passes alone, and turns into a block once the engine matches 1005,
// itself only a Log finding.
TEST_F(FirewallInspectTest, RequestFindingsAndVote) {
  const auto O = ModuleAction::None;
  const auto L = ModuleAction::Log;
  const auto B = ModuleAction::Block;
  constexpr PRuleDecision Q = WAF_RequestVulnerability;
  struct Case {
    const char* what;
    std::string query;
    std::string app_waf;  // the application's "waf" object
    void (*prepare)(NormalizedMsgInfo&);
    ModuleAction global_action;
    bool pass;
    std::vector<Finding> want;
  };
  const Case cases[] = {
      {"blocking list", "q=attack", "{}", nullptr, L, false, {{1001, B, Q}}},
      {"untagged rule: no finding", "q=untagged", "{}", nullptr, L, true, {}},
      {"silent rule: no finding", "q=quiet", "{}", nullptr, L, true, {}},
      {"logging list", "x=qs", "{}", nullptr, L, true, {{1005, L, Q}}},
      {"header matched", "", "{}", [](NormalizedMsgInfo& r) { r.HTTPReq.CannonicalHeaders["X-Evil"] = {"bad"}; }, L,
       true, {{1002, L, Q}}},
      {"allow-listed header is never sent", "", R"({"whitelisted-headers": ["x-evil"]})",
       [](NormalizedMsgInfo& r) { r.HTTPReq.CannonicalHeaders["X-Evil"] = {"bad"}; }, L, true, {}},
      {"allow-listed parameter name", "q=attack", R"({"whitelisted-parameters-base64": {"*": ["XnEk"]}})", nullptr, L,
       true, {}},
      {"allow-listed rule id", "q=attack", R"({"whitelisted-rules": ["1001"]})", nullptr, L, true, {}},
      {"reputation ids are left to their module", "", "{}",
       [](NormalizedMsgInfo& r) { r.HTTPReq.RawUri = "/ipr"; }, L, true, {}},
      {"missing content type under Block", "", "{}",
       [](NormalizedMsgInfo& r) { r.ModuleSuggestions.MissingReqContentType = true; }, B, false, {{920340, B, Q}}},
      {"missing content type under Log", "", "{}",
       [](NormalizedMsgInfo& r) { r.ModuleSuggestions.MissingReqContentType = true; }, L, true, {{920340, B, Q}}},
      {"reputation Block without an engine match", "", "{}",
       [](NormalizedMsgInfo& r) { r.WAFMatchedRules.push_back({910100, 910100, 0, ModuleAction::Block, "geo"}); }, L,
       true, {{910100, B, 0}}},
      {"reputation Block with an engine match", "x=qs", "{}",
       [](NormalizedMsgInfo& r) { r.WAFMatchedRules.push_back({910100, 910100, 0, ModuleAction::Block, "geo"}); }, L,
       false, {{910100, B, 0}, {1005, L, Q}}},
      {"form body", "", "{}",
       [](NormalizedMsgInfo& r) {
         r.HTTPReq.Method = "POST";
         r.HTTPReq.CannonicalHeaders["Content-Type"] = {"application/x-www-form-urlencoded"};
         r.HTTPReq.Body = "a=1&b=attack";
         r.HTTPReq.BodyLength = 12;
       },
       L, false, {{1001, B, Q}}},
      {"partial body is not inspected", "", "{}",
       [](NormalizedMsgInfo& r) {
         r.HTTPReq.Method = "POST";
         r.HTTPReq.CannonicalHeaders["Content-Type"] = {"application/x-www-form-urlencoded"};
         r.HTTPReq.Body = "b=attack";
         r.HTTPReq.BodyLength = 8;
         // The body would match 1001 as in the case above; this flag alone keeps it from being
         // inspected.
         r.ModuleSuggestions.RequestBodyPartial = true;
       },
       L, true, {}},
      {"error flags skip the request", "q=attack", "{}",
       [](NormalizedMsgInfo& r) { r.HTTPReq.ErrFlags = std::vector<std::string>{"bad"}; }, L, true, {}},
  };
  for (const auto& c : cases) {
    // Wraps the case's fragment into a whole application object: "{}" becomes {"waf": {}}. `app`
    // has to outlive the handler call, since the inspection holds a raw pointer to its
    // allow-lists.
    auto app = wafAppPolicyUpdate(*testing::PolicyObject("shop", R"({"waf": )" + c.app_waf + "}"));
    // A named local, because WafInspection stores a reference to the policy.
    const FirewallPolicyState policy = Policy(c.global_action);
    NormalizedMsgInfo rec = Request(c.query);
    if (c.prepare) c.prepare(rec);
    // The case name makes the refid unique, so no case replaces the context another one stored.
    const bool pass = wafRequestHandler(Engine(), "r-" + std::string(c.what), rec,
                                        MakeInspection(policy, app.obj->ModsecWhitelist.get()));
    EXPECT_EQ(pass, c.pass) << c.what;
    EXPECT_EQ(Findings(rec), c.want) << c.what;
    (void)O;
  }
  // Without the response bypass point nothing is kept, but the request is
  // marked as seen until its transaction ends.
  EXPECT_NE(ModsecGetInternalTransaction("r-blocking list"), nullptr);
  wafTransactionTimerCloseWrapper("r-blocking list");
  EXPECT_EQ(ModsecGetInternalTransaction("r-blocking list"), nullptr);
}

TEST_F(FirewallInspectTest, AuditTextOfAFinding) {
  const FirewallPolicyState policy = Policy();
  NormalizedMsgInfo rec = Request("q=attack");
  // The empty refid means no context is stored, and the null allow-list means nothing is excused.
  wafRequestHandler(Engine(), "", rec, MakeInspection(policy, nullptr));
  ASSERT_EQ(rec.WAFMatchedRules.size(), 1u);
  EXPECT_NE(rec.WAFMatchedRules[0].AuditLog.find("[id \"1001\"]"), std::string::npos) << rec.WAFMatchedRules[0].AuditLog;
  // Pins the length of the fixed text, so any edit that changes its size must update this number.
  EXPECT_EQ(kMissingContentTypeAuditLog.size(), 446u);
}

// The request step leaves 1005 and then 920340; the response step adds only 1004. 1005 is not
// repeated because the response side starts after the rules counted at the end of the request, and
// 920340 is not repeated although the record's flag is still set.
TEST_F(FirewallInspectTest, MergedRecordReportsEachRuleOnce) {
  bypass::InitBypassPoints("wafresponsebypass");
  const FirewallPolicyState policy = Policy();
  WAFPerAppPolicyObjType app{std::make_shared<const ModsecWhitelist>(), true};
  const auto in = MakeInspection(policy, app.ModsecWhitelist.get());
  NormalizedMsgInfo rec = Request("x=qs", PSrcInfo_PSourceType::MERGED_LOG);
  rec.ModuleSuggestions.MissingReqContentType = true;
  rec.HTTPResp.ResponseCode = 200;
  rec.HTTPResp.CannonicalHeaders["Content-Type"] = {"text/html"};
  rec.HTTPResp.Body = "<p>secret</p>";
  rec.HTTPResp.BodyLength = static_cast<int64_t>(rec.HTTPResp.Body.size());
  // 920340 is on the blocking list and the engine matched a rule: Block.
  EXPECT_FALSE(wafRequestHandler(Engine(), "m-1", rec, in));
  // Passes even though the record already carries the request's Block finding: 1004 is only on the
  // logging list.
  ASSERT_TRUE(wafResponseHandler("m-1", rec, in));
  EXPECT_EQ(Findings(rec), (std::vector<Finding>{{1005, ModuleAction::Log, WAF_RequestVulnerability},
                                                 {920340, ModuleAction::Block, WAF_RequestVulnerability},
                                                 {1004, ModuleAction::Log, WAF_ResponseVulnerability}}));
  // The response side took the context out itself, so no expiry call is needed.
  EXPECT_EQ(ModsecGetInternalTransaction("m-1"), nullptr);

  // A response with no request seen.
  const uint64_t missed = WAFStats.RequestMissed.load();
  NormalizedMsgInfo alone = Request("");
  EXPECT_TRUE(wafResponseHandler("m-2", alone, in));
  EXPECT_EQ(WAFStats.RequestMissed.load(), missed + 1);
}

// HTTP2 gives "2" without a minor version while HTTP2.0 gives "2.0", and an unrecognised name such
// as h2c falls back to 1.1. The response form puts a space, not a slash, before the version.
TEST_F(FirewallInspectTest, ProtocolTexts) {
  struct Case {
    const char* l7;
    const char* request;
    const char* response;
  };
  const Case cases[] = {{"HTTP2", "2", "HTTP 2"},     {"HTTP3", "3.0", "HTTP 3.0"}, {"HTTP10", "1.0", "HTTP 1.0"},
                        {"HTTP2.0", "2.0", "HTTP 2.0"}, {"HTTP11", "1.1", "HTTP 1.1"}, {"h2c", "1.1", "HTTP 1.1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(getProtocolString(c.l7), c.request);
    EXPECT_EQ(getResponseProtocolString(c.l7), c.response);
  }
}

// The wrapper reports a pass as Log. The query would match 1001 if it were inspected, so the empty
// findings at the end show that each call returned before reaching the engine.
TEST_F(FirewallInspectTest, HandlerPrechecks) {
  NormalizedMsgInfo rec = Request("q=attack");
  EXPECT_EQ(wafDataHandlerWrapper(nullptr, rec, nullptr).action, ModuleAction::Log);
  const uint64_t app_off = WAFStats.DisabledinApp.load();
  WAFPerAppPolicyObjType off{std::make_shared<const ModsecWhitelist>(), false};
  EXPECT_EQ(wafDataHandlerWrapper(nullptr, rec, &off).action, ModuleAction::Log);
  EXPECT_EQ(WAFStats.DisabledinApp.load(), app_off + 1);
  // On, but no instance loaded yet: pass.
  WAFPerAppPolicyObjType on{std::make_shared<const ModsecWhitelist>(), true};
  EXPECT_EQ(wafDataHandlerWrapper(nullptr, rec, &on).action, ModuleAction::Log);
  EXPECT_TRUE(rec.WAFMatchedRules.empty());
}

// The response side and the expiry clean-up reach the same contexts at
// once: every engine transaction is closed once and never used after.
TEST_F(FirewallInspectTest, ResponseAndCleanupRaceOnOneRefid) {
  // Without this point the request keeps no engine transaction, and the two threads would have
  // nothing to compete for.
  bypass::InitBypassPoints("wafresponsebypass");
  const FirewallPolicyState policy = Policy();
  const auto in = MakeInspection(policy, nullptr);
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::string refid = "race-" + std::to_string(i);
    NormalizedMsgInfo req = Request("x=qs");
    wafRequestHandler(Engine(), refid, req, in);
    NormalizedMsgInfo resp = Request("");
    resp.Src_info.Source = PSrcInfo_PSourceType::RESPONSE_LOG;
    resp.HTTPResp.ResponseCode = 200;
    resp.HTTPResp.Body = "secret";
    resp.HTTPResp.BodyLength = 6;
    // Both threads spin on this flag, so thread start-up time does not let one finish before the
    // other begins.
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go.load()) {
      }
      // The result is ignored because either side may win; if the clean-up comes first, the
      // response finds no stored request.
      wafResponseHandler(refid, resp, in);
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      wafTransactionTimerCloseWrapper(refid);
    });
    go = true;
    // Both joins must come before the round ends, as the threads hold references to its locals.
    a.join();
    b.join();
    EXPECT_EQ(ModsecGetInternalTransaction(refid), nullptr);
  }
  // A request that replaces a kept context closes the one it replaced.
  NormalizedMsgInfo r1 = Request("x=qs"), r2 = Request("x=qs");
  wafRequestHandler(Engine(), "again", r1, in);
  wafRequestHandler(Engine(), "again", r2, in);
  wafTransactionTimerCloseWrapper("again");
  // Counts the whole map, so a context left over from any of the rounds above would fail it too.
  EXPECT_EQ(ModsecContextCount(), 0u);
}

}  // namespace
}  // namespace dorrik::waf
