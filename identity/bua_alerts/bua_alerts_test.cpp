/*
 * Feeds hand-built records to the alert row's data handler and checks the answered action, the
 * alerts left on the record and the counters. The handler reads the BrokenUserAuth row's policy
 * table when it runs, so a test that edits cfg_ must call Publish() before Run() for the edit to
 * count. Counters and table belong to the process, not to the fixture: SetUp clears and refills
 * them, and TearDown takes the table away again. The time-text test at the end needs no policy and
 * no record.
 */
#include "identity/bua_alerts/bua_alerts.h"

#include <gtest/gtest.h>

#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using P = PSrcInfo_PSourceType;

// The adjacent literals join into one line of JSON, which is compared as exact text, so key order
// counts as well as wording. The fixture sets no severity, so "High" is what an untouched policy
// gives.
constexpr char kMissingData[] =
    R"({"BrokenUserAuth":{"details":"Authenticated API which must always have the authentication token was called )"
    R"(without Authentication Token","name":"Missing Token","severity":"High","summary":"API learned as )"
    R"(Authenticated was called without Authentication Attribute"}})";

class BuaAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrokenUserAuthStats.Clear();
    // The module registry outlives a single test, so it is built only when the row is not there
    // yet. This lets any test run alone or after others.
    if (!ModuleRow(ModulesID::BrokenUserAuth)) initModulesInfra();
    cfg_.Enabled = true;
    cfg_.Action = ModuleAction::Block;
    // Three different rule ids let a test tell from the alert which kind of finding raised it.
    cfg_.MissingTokenPolicyRuleID = 7000;
    cfg_.ExpiredTokenPolicyRuleID = 7001;
    cfg_.MalformedTokenPolicyRuleID = 7002;
    Publish();
  }
  void TearDown() override { ModuleRow(ModulesID::BrokenUserAuth)->setPolicyTable(nullptr); }
  void Publish() {
    // The table gets its own copy of cfg_, so later edits to cfg_ leave the published policy alone
    // until the next call.
    auto table = std::make_shared<AppPolicyObjType>();
    (*table)["shop"].PolicyObj = std::make_shared<const BrokenUserAuthConfigType>(cfg_);
    ModuleRow(ModulesID::BrokenUserAuth)->setPolicyTable(table);
  }
  // A record of `source` whose request noted `event`, answered `code`.
  static NormalizedMsgInfo Rec(P source, uint64_t code, const std::string& event = "MissingToken") {
    NormalizedMsgInfo rec;
    rec.IdentifiedApp = "shop";
    rec.APIString = "GET /shop/orders";
    rec.Src_info.Source = source;
    // A merged record has both halves valid, while a request or response log has only its own
    // half.
    rec.ValidHTTPReq = source != P::RESPONSE_LOG;
    rec.ValidHTTPResp = source != P::REQUEST_LOG;
    rec.HTTPResp.ResponseCode = code;
    // An empty event leaves the key out altogether, which stands for a request without a finding.
    if (!event.empty()) rec.HTTPReq.SessionMetaData["BUAEvent"] = {event};
    return rec;
  }
  ModuleAction Run(NormalizedMsgInfo& rec, BrokenUserAuthOptions options = {}) {
    return BrokenUserAuthAlertsDataHandler(rec, options).action;
  }

  BrokenUserAuthConfigType cfg_;
};

TEST_F(BuaAlertsTest, FailureResponsesAreCodes301To599) {
  struct Case {
    // The pairs 300/301 and 599/600 pin both ends of the failure range; 200 and 401 are ordinary
    // values outside and inside it.
    uint64_t code;
    bool raised;
  } cases[] = {{200, true}, {300, true}, {301, false}, {401, false}, {599, false}, {600, true}};
  for (const auto& tc : cases) {
    BrokenUserAuthStats.Clear();
    NormalizedMsgInfo rec = Rec(P::MERGED_LOG, tc.code);
    EXPECT_EQ(Run(rec), tc.raised ? ModuleAction::Block : ModuleAction::Ignore) << tc.code;
    ASSERT_EQ(rec.AlertInfo.size(), tc.raised ? 1u : 0u) << tc.code;
    // A suppressed finding is counted as skipped, so exactly one of these two counters moves in
    // each case.
    EXPECT_EQ(Get(BrokenUserAuthStats.SkipErrorResp), tc.raised ? 0u : 1u) << tc.code;
    EXPECT_EQ(Get(BrokenUserAuthStats.AlertsRaised), tc.raised ? 1u : 0u) << tc.code;
    if (!tc.raised) continue;
    const AlertInfoType& a = rec.AlertInfo[0];
    EXPECT_EQ(a.Rule, kRuleSmartAlert);
    EXPECT_EQ(a.SubCategory, alert_sub::Broken_User_Authentication);
    EXPECT_EQ(a.PolicyRuleID, 7000u);
    EXPECT_EQ(a.Action, ModuleAction::Block);
    EXPECT_EQ(a.Data, kMissingData);
  }
}

TEST_F(BuaAlertsTest, EachFindingHasItsSwitchForFailureResponses) {
  struct Case {
    std::string event;
    // A pointer to member lets one loop body turn on whichever switch the case names. ExpiredToken
    // and ExpiryNotFound share both the switch and rule 7001.
    bool BrokenUserAuthConfigType::*raise;
    uint64_t rule;
  } cases[] = {{"MissingToken", &BrokenUserAuthConfigType::RaiseMissing4xx, 7000},
               {"ExpiredToken", &BrokenUserAuthConfigType::RaiseExpiry4xx, 7001},
               {"ExpiryNotFound", &BrokenUserAuthConfigType::RaiseExpiry4xx, 7001},
               {"MalformedToken", &BrokenUserAuthConfigType::RaiseMalformed4xx, 7002}};
  const BrokenUserAuthConfigType saved = cfg_;
  for (const auto& tc : cases) {
    // The switch set by the previous case must go off again. Otherwise RaiseExpiry4xx from
    // ExpiredToken would still be on when ExpiryNotFound expects Ignore.
    cfg_ = saved;
    Publish();
    NormalizedMsgInfo off = Rec(P::MERGED_LOG, 401, tc.event);
    EXPECT_EQ(Run(off), ModuleAction::Ignore) << tc.event;
    EXPECT_TRUE(off.AlertInfo.empty()) << tc.event;
    cfg_.*tc.raise = true;
    Publish();
    NormalizedMsgInfo on = Rec(P::MERGED_LOG, 401, tc.event);
    EXPECT_EQ(Run(on), ModuleAction::Block) << tc.event;
    ASSERT_EQ(on.AlertInfo.size(), 1u) << tc.event;
    EXPECT_EQ(on.AlertInfo[0].PolicyRuleID, tc.rule) << tc.event;
  }
}

TEST_F(BuaAlertsTest, UnmergedRequestsOnlyWithTheSwitchAndNeverAsFailures) {
  NormalizedMsgInfo without = Rec(P::REQUEST_LOG, 401);
  EXPECT_EQ(Run(without), ModuleAction::Ignore);
  EXPECT_TRUE(without.AlertInfo.empty());
  cfg_.RaiseOnUnmergedReq = true;
  Publish();
  // All the failure-response switches are off here, yet code 401 does not hold the alert back: on
  // an unmerged request the code is not consulted.
  NormalizedMsgInfo with = Rec(P::REQUEST_LOG, 401);
  EXPECT_EQ(Run(with), ModuleAction::Block);
  EXPECT_EQ(with.AlertInfo.size(), 1u);
  // A response-only record never gets one.
  NormalizedMsgInfo resp = Rec(P::RESPONSE_LOG, 200);
  EXPECT_EQ(Run(resp), ModuleAction::Ignore);
  EXPECT_TRUE(resp.AlertInfo.empty());
}

TEST_F(BuaAlertsTest, AlertTextsOfTheOtherFindings) {
  NormalizedMsgInfo expired = Rec(P::MERGED_LOG, 200, "ExpiredToken");
  // The three parts come out joined by dots, as Request.Header.Authorization.
  expired.HTTPReq.SessionMetaData["auth_session_key_source"] = {"Request", "Header", "Authorization"};
  expired.HTTPReq.SessionMetaData["auth_session_key_expiry"] = {"1577836800"};
  // 1700000000123 ms is 1700000000 s plus 123 ms; the text drops the fraction and shows 22:13:20.
  expired.SessionStats.StartTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  Run(expired);
  ASSERT_EQ(expired.AlertInfo.size(), 1u);
  EXPECT_EQ(expired.AlertInfo[0].Data,
            R"({"BrokenUserAuth":{"details":"Authenticated API was called with expired Authentication Token at )"
            R"(location \u003cRequest.Header.Authorization\u003e, with expiry UTC 2020-01-01T00:00:00Z and accessed )"
            R"(on UTC 2023-11-14T22:13:20Z","name":"Expired Token","severity":"High","summary":"API learned as )"
            R"(Authenticated was called with expired Authentication Token"}})");

  // Unknown location, expiry and start: empty brackets and the epoch.
  NormalizedMsgInfo bare = Rec(P::MERGED_LOG, 200, "ExpiredToken");
  Run(bare);
  ASSERT_EQ(bare.AlertInfo.size(), 1u);
  EXPECT_NE(bare.AlertInfo[0].Data.find(R"(location \u003c\u003e, with expiry UTC 1970-01-01T00:00:00Z and )"
                                        R"(accessed on UTC 1970-01-01T00:00:00Z")"),
            std::string::npos)
      << bare.AlertInfo[0].Data;

  // The severity is free text from the policy and must be escaped like the rest. It stays in force
  // for the malformed case below, whose search text therefore ends before the severity.
  cfg_.Severity = "Low & <b>";
  Publish();
  // This finding shares the name "Expired Token" with the expired one but has its own details and
  // summary.
  NormalizedMsgInfo no_exp = Rec(P::MERGED_LOG, 200, "ExpiryNotFound");
  Run(no_exp);
  ASSERT_EQ(no_exp.AlertInfo.size(), 1u);
  EXPECT_EQ(no_exp.AlertInfo[0].Data,
            R"({"BrokenUserAuth":{"details":"Authenticated API which was called with no expiry in Authentication )"
            R"(Token","name":"Expired Token","severity":"Low \u0026 \u003cb\u003e","summary":"API learned as )"
            R"(Authenticated was called with no expiry in Authentication Token"}})");

  NormalizedMsgInfo malformed = Rec(P::MERGED_LOG, 200, "MalformedToken");
  malformed.HTTPReq.SessionMetaData["auth_session_parse_err"] = {"Invalid bearer token"};
  Run(malformed);
  ASSERT_EQ(malformed.AlertInfo.size(), 1u);
  EXPECT_NE(malformed.AlertInfo[0].Data.find(
                R"("details":"Authenticated API was called with a malformed authentication token. The token failed )"
                R"(validation with error: Invalid bearer token","name":"Malformed Token")"),
            std::string::npos)
      << malformed.AlertInfo[0].Data;
}

TEST_F(BuaAlertsTest, OnlyTheFirstOfSeveralEventsCounts) {
  NormalizedMsgInfo two = Rec(P::MERGED_LOG, 200);
  // The list is now MissingToken, ExpiredToken. Rule 7000 rather than 7001 on the single alert
  // shows that the first entry decided.
  two.HTTPReq.SessionMetaData["BUAEvent"].push_back("ExpiredToken");
  Run(two);
  ASSERT_EQ(two.AlertInfo.size(), 1u);
  EXPECT_EQ(two.AlertInfo[0].PolicyRuleID, 7000u);
  NormalizedMsgInfo unknown = Rec(P::MERGED_LOG, 200, "Other");
  EXPECT_EQ(Run(unknown), ModuleAction::Ignore);
  EXPECT_TRUE(unknown.AlertInfo.empty());
  NormalizedMsgInfo none = Rec(P::MERGED_LOG, 200, "");
  EXPECT_EQ(Run(none), ModuleAction::Ignore);
}

TEST_F(BuaAlertsTest, NoAlertWithoutAnEnabledLocalPolicy) {
  struct Case {
    const char* name;
    std::function<void(BrokenUserAuthConfigType&)> change;
    BrokenUserAuthOptions options;
    // Only the last case names another app; it has no entry in the table, so the handler finds no
    // policy for it.
    std::string app = "shop";
  } cases[] = {
      {"run in SaaS", [](auto& c) { c.RunBrokenUserAuthInSaaS = true; }, {}},
      {"not enabled", [](auto& c) { c.Enabled = false; }, {}},
      {"feature disabled", [](auto&) {}, {.featureDisabled = true, .allowList = {}}, "shop"},
      {"no policy", [](auto&) {}, {}, "other"},
  };
  const BrokenUserAuthConfigType saved = cfg_;
  for (auto& tc : cases) {
    cfg_ = saved;
    tc.change(cfg_);
    Publish();
    // Under the unchanged policy this record would raise an alert, so Ignore can only come from
    // the case's own change.
    NormalizedMsgInfo rec = Rec(P::MERGED_LOG, 200);
    rec.IdentifiedApp = tc.app;
    EXPECT_EQ(Run(rec, tc.options), ModuleAction::Ignore) << tc.name;
    EXPECT_TRUE(rec.AlertInfo.empty()) << tc.name;
  }
}

TEST(BuaAlertsTime, UtcSecondsText) {
  EXPECT_EQ(UTCSecondsText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UTCSecondsText(1577836800), "2020-01-01T00:00:00Z");
  // Times before 1970 must round down to the previous day: -1 is second 86399 of 1969-12-31.
  EXPECT_EQ(UTCSecondsText(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(UTCSecondsText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(UTCSecondsText(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(UTCSecondsText(-62135596800), "0001-01-01T00:00:00Z");
  // One second after the last four-digit year the text grows to five digits instead of being cut
  // or wrapped.
  EXPECT_EQ(UTCSecondsText(253402300800), "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace dorrik
