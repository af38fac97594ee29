/*
 * Checks how the globalconfig members and the broken_user_auth section of an application's JSON
 * become a BrokenUserAuthConfigType, and how that record is dumped as JSON. Most tests build the
 * text with Enabled, send it through Update, which runs BrokenUserAuthPolicyUpdate and unwraps the
 * typed record, then compare fields and log lines. Log lines pile up over the updates of a test,
 * so a test that ties a line to one case has to clear the log first.
 */
#include "identity/bua/bua_policy.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#include "identity/testing/policy_fixture.h"

namespace dorrik {
namespace {

class BuaPolicyTest : public testing::IdentityPolicyTest {
 protected:
  // The checks inside are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. A failed update therefore still reaches the return, and a caller should
  // ASSERT the pointer before it reads fields.
  std::shared_ptr<const BrokenUserAuthConfigType> Update(const std::string& app_json,
                                                         BrokenUserAuthOptions options = {}) {
    PolicyUpdateResult r = BrokenUserAuthPolicyUpdate(*App(app_json), {}, options);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.obj.Info.CheckSum.empty());
    return PolicyObjAs<BrokenUserAuthConfigType>(r.obj.PolicyObj);
  }
  // An enabled section with `extra` members and `globalconfig` members.
  static std::string Enabled(const std::string& extra = "", const std::string& globalconfig = "") {
    // Callers pass bare members without braces or a leading comma. Enabled("\"action\": 5") gives
    // {"globalconfig": {}, "broken_user_auth": {"enabled": "yes", "action": 5}}; the comma is
    // added just for a non-empty `extra`, since JSON refuses a trailing one.
    return R"({"globalconfig": {)" + globalconfig + R"(}, "broken_user_auth": {"enabled": "yes")" +
           (extra.empty() ? "" : ", " + extra) + "}}";
  }
};

TEST_F(BuaPolicyTest, AnEnabledSectionSetsActionSeverityVersionRuleIdsAndAllowLists) {
  // Each allow-list but the first key set mixes a good entry with one that cannot be used, to show
  // that a bad entry does not cost the good one beside it.
  auto c = Update(Enabled(R"("action": "ModuleActionBlock", "severity": "Low", "version": 7.9,
      "policyruleid": "7000",
      "whitelisted-apis": [{"route": "GET /open"}, "not an object"],
      "whitelisted-rules": ["7001", "x"],
      "whitelisted-rule-api": {"7003": ["GET /keys"], "bad": ["GET /x"]})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Enabled);
  EXPECT_EQ(c->Action, ModuleAction::Block);
  EXPECT_EQ(c->Severity, "Low");
  // The fraction is dropped, not rounded: 7.9 becomes 7.
  EXPECT_EQ(c->Version, 7);
  // One configured id yields four consecutive ones: 7000 for a missing token, then 7001 expired,
  // 7002 malformed and 7003 for the kid check.
  EXPECT_EQ(c->MissingTokenPolicyRuleID, 7000u);
  EXPECT_EQ(c->ExpiredTokenPolicyRuleID, 7001u);
  EXPECT_EQ(c->MalformedTokenPolicyRuleID, 7002u);
  EXPECT_EQ(c->JWTKidPathTraversalPolicyRuleID, 7003u);
  EXPECT_TRUE(IsAPIWhitelisted(c->WhiteList, "GET /open"));
  EXPECT_TRUE(IsRuleWhitelisted(c->WhiteList, 7001));
  EXPECT_TRUE(IsAPIRuleWhitelisted(c->WhiteList, "GET /keys", 7003));
  // The key "bad" is no rule number and leaves no entry, so 7003 stands alone.
  EXPECT_EQ(c->WhiteList.APIRule.size(), 1u);
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: BUA policy: "));
}

TEST_F(BuaPolicyTest, MissingOrDisabledSectionsLeaveTheModuleOff) {
  // The section's own "enabled" is compared by exact case: "Yes" leaves the module off here,
  // although the globalconfig switches accept that spelling. A JSON true is not text and does not
  // enable it either.
  struct Case {
    std::string json;
    std::string line;
  } cases[] = {
      {"{}", "BrokenUserAuthPolicyUpdate: broken_user_auth policy not found"},
      {R"({"broken_user_auth": {"enabled": "Yes", "action": "ModuleActionBlock"}})",
       "BrokenUserAuthPolicyUpdate: policy not enabled"},
      {R"({"broken_user_auth": {"enabled": true}})", "enabled is not a text"},
      {R"({"broken_user_auth": "yes"})", "broken_user_auth is not an object"},
  };
  for (const auto& tc : cases) {
    // Without this, a line logged for an earlier case could satisfy the check of a later one.
    ClearLog();
    auto c = Update(tc.json);
    // Even an absent or unusable section must yield a record, not a null pointer; the module is
    // off by its Enabled field.
    ASSERT_TRUE(c) << tc.json;
    EXPECT_FALSE(c->Enabled) << tc.json;
    // Only "enabled" counts for a section that does not enable the module.
    EXPECT_EQ(c->Action, ModuleAction::Ignore) << tc.json;
    EXPECT_TRUE(Logged(tc.line)) << tc.json;
  }
}

TEST_F(BuaPolicyTest, ValuesOfAnotherTypeKeepTheirDefaultWithALineNamingTheKey) {
  // Every value here is valid JSON of the wrong type. None is converted: "3" is not read as
  // version 3, nor the number 7000 as a rule id. The update as a whole still succeeds and the
  // module stays enabled.
  auto c = Update(Enabled(R"("action": 5, "severity": ["x"], "version": "3", "policyruleid": 7000,
      "whitelisted-apis": {"route": "GET /a"}, "whitelisted-rules": "7001", "whitelisted-rule-api": ["7003"])"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Enabled);
  EXPECT_EQ(c->Action, ModuleAction::Ignore);
  EXPECT_EQ(c->Severity, "High");
  EXPECT_EQ(c->Version, 0);
  EXPECT_EQ(c->MissingTokenPolicyRuleID, 0u);
  EXPECT_TRUE(c->WhiteList.API.empty());
  EXPECT_TRUE(c->WhiteList.Rule.empty());
  EXPECT_TRUE(c->WhiteList.APIRule.empty());
  for (const char* key : {"action is not a text", "severity is not a text", "version is not a number",
                          "policyruleid is not a text", "whitelisted-apis is not a list",
                          "whitelisted-rules is not a list", "whitelisted-rule-api is not an object"})
    EXPECT_TRUE(Logged(key)) << key;

  // Text that does not parse gives rule ids 0 to 3; no action stays Ignore.
  auto bad = Update(Enabled(R"("policyruleid": "seven")"));
  EXPECT_EQ(bad->MissingTokenPolicyRuleID, 0u);
  // This id shows that the offsets were applied to a base of 0. The missing-token id alone would
  // not, as it is 0 for a value of the wrong type too.
  EXPECT_EQ(bad->JWTKidPathTraversalPolicyRuleID, 3u);
  EXPECT_EQ(bad->Action, ModuleAction::Ignore);
  EXPECT_EQ(Update(Enabled(R"("action": "Detection")"))->Action, ModuleAction::Log);
  // An unknown action text is not treated like an absent one: it gives NoSimulationModeAction,
  // where a missing or non-text action stays Ignore.
  EXPECT_EQ(Update(Enabled(R"("action": "Whatever")"))->Action, ModuleAction::NoSimulationModeAction);
}

TEST_F(BuaPolicyTest, SwitchesAreReadWhetherOrNotTheSectionEnablesTheModule) {
  struct Case {
    std::string value;
    bool on;
  } cases[] = {{"TRUE", true}, {"Yes", true}, {"yes", true}, {"true", true}, {"no", false}, {"1", false},
               {"", false}};
  // One value is written to all seven switches at once, so each round proves that they share the
  // same reading: "yes" and "true" in any of the tested spellings turn a switch on, while "no" and
  // "1" do not.
  for (const auto& tc : cases) {
    const std::string v = "\"" + tc.value + "\"";
    const std::string gc = R"("bua-raise-missing-token-4xx": )" + v + R"(, "bua-raise-expired-token-unauth": )" + v +
                           R"(, "bua-raise-expired-token-4xx": )" + v + R"(, "bua-raise-malformed-token-4xx": )" + v +
                           R"(, "bua-raise-on-unmerged-req": )" + v + R"(, "run-bua-in-saas": )" + v +
                           R"(, "bua-jwt-kid-traversal-disabled": )" + v;
    // There is no broken_user_auth section at all, which shows that the switches come from
    // globalconfig alone.
    auto c = Update(R"({"globalconfig": {)" + gc + "}}");
    EXPECT_FALSE(c->Enabled);
    EXPECT_EQ(c->RaiseMissing4xx, tc.on) << tc.value;
    EXPECT_EQ(c->RaiseExpiryUnauth, tc.on) << tc.value;
    EXPECT_EQ(c->RaiseExpiry4xx, tc.on) << tc.value;
    EXPECT_EQ(c->RaiseMalformed4xx, tc.on) << tc.value;
    EXPECT_EQ(c->RaiseOnUnmergedReq, tc.on) << tc.value;
    EXPECT_EQ(c->RunBrokenUserAuthInSaaS, tc.on) << tc.value;
    EXPECT_EQ(c->JWTKidTraversalCheckDisabled, tc.on) << tc.value;
  }
  // The log is not cleared between rounds, so the lines for both settings can be looked up after
  // the loop.
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: Run BUA in SaaS set to true"));
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: Run BUA in SaaS set to false"));
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: raise BUA alerts on unmerged requests enabled"));
}

TEST_F(BuaPolicyTest, GraceSecondsFromZeroTo1800AreTaken) {
  // Both ends of the range are taken, so 0 is a real setting that means no grace. A value outside
  // it falls back to the default of 300 and is not clamped: 1801 gives 300, not 1800.
  struct Case {
    std::string value;
    uint64_t grace;
  } cases[] = {{"1800", 1800}, {"1801", 300}, {"0", 0}, {"60", 60}, {"-5", 300}, {"ten", 300}, {"", 300}};
  for (const auto& tc : cases) {
    auto c = Update(Enabled("", R"("bua-expiry-grace-seconds": ")" + tc.value + "\""));
    EXPECT_EQ(c->TokenExpiryGraceSeconds, tc.grace) << tc.value;
  }
}

TEST_F(BuaPolicyTest, TheKidSkipExpressionIsCompiledOnceOrIgnored) {
  auto c = Update(Enabled("", R"("bua-jwt-kid-skip-regex": "^keys/")"));
  ASSERT_TRUE(c->JWTKidSkipRegex);
  EXPECT_TRUE(RE2::PartialMatch("keys/current", *c->JWTKidSkipRegex));
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: JWT kid skip regex configured: ^keys/"));

  // A pattern that does not compile costs just the skip expression. Update still expects the whole
  // update to succeed, and the field stays null, which the kid check reads as nothing to skip.
  auto bad = Update(Enabled("", R"("bua-jwt-kid-skip-regex": "(unclosed")"));
  EXPECT_FALSE(bad->JWTKidSkipRegex);
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: bua-jwt-kid-skip-regex invalid regex '(unclosed': "));
  EXPECT_TRUE(Logged(" \u2013 skip regex ignored"));
  EXPECT_FALSE(Update(Enabled("", R"("bua-jwt-kid-skip-regex": "")"))->JWTKidSkipRegex);
}

TEST_F(BuaPolicyTest, TheFeatureSwitchKeepsTheDefaults) {
  // The JSON turns on both the section and a globalconfig switch, so the defaults below can come
  // from nothing but the feature option.
  auto c = Update(Enabled(R"("action": "ModuleActionBlock")", R"("run-bua-in-saas": "yes")"),
                  {.featureDisabled = true, .allowList = {}});
  EXPECT_FALSE(c->Enabled);
  EXPECT_FALSE(c->RunBrokenUserAuthInSaaS);
  EXPECT_EQ(c->Action, ModuleAction::Ignore);
  EXPECT_TRUE(Logged("BrokenUserAuthPolicyUpdate: feature disabled"));
}

TEST_F(BuaPolicyTest, WhitelistedApisAreReadOnlyFromAnEnabledSection) {
  EXPECT_TRUE(GetBrokenUserAuthWhitelistAPIs(*App("{}")).empty());
  EXPECT_TRUE(Logged("GetBrokenUserAuthWhitelistAPIs: No BUA config found in APP Config"));
  // This reader takes no options, so it returns the entry that the update below drops under
  // disableApiOnlyWhitelisting.
  EXPECT_EQ(GetBrokenUserAuthWhitelistAPIs(*App(Enabled(R"("whitelisted-apis": [{"route": "GET /a"}])"))).size(), 1u);
  // API-only allow-listing switched off by the process settings.
  auto c = Update(Enabled(R"("whitelisted-apis": [{"route": "GET /a"}])"),
                  {.featureDisabled = false, .allowList = {.disableApiOnlyWhitelisting = true}});
  EXPECT_TRUE(c->WhiteList.API.empty());
}

TEST_F(BuaPolicyTest, TheDumpShowsWLAlwaysAndNeverTheSkipExpression) {
  auto off = Update("{}");
  // The comparison is on exact text, so the order of members counts as well. A disabled flag and
  // unset rule ids are left out, while Severity and an empty WL are written. Ignore is printed as
  // 3 and Block, below, as 5.
  EXPECT_EQ(boost::json::serialize(BrokenUserAuthConfigToJson(*off)),
            R"({"TokenExpiryGraceSeconds":300,"Action":3,"Severity":"High","WL":{}})");
  // The grace is set to 0 and then missing from the expected text, so a dump without that member
  // means 0 and not the default, which is printed as 300. Rule ids run from 10 to 13.
  auto on = Update(Enabled(R"("action": "ModuleActionBlock", "policyruleid": "10", "whitelisted-rules": ["11"])",
                           R"("bua-jwt-kid-skip-regex": "x", "bua-expiry-grace-seconds": "0")"));
  EXPECT_EQ(boost::json::serialize(BrokenUserAuthConfigToJson(*on)),
            R"({"Enabled":true,"MissingTokenPolicyRuleID":10,"ExpiredTokenPolicyRuleID":11,)"
            R"("MalformedTokenPolicyRuleID":12,"JWTKidPathTraversalPolicyRuleID":13,"Action":5,)"
            R"("Severity":"High","WL":{"Rule":{"11":true}}})");
}

}  // namespace
}  // namespace dorrik
