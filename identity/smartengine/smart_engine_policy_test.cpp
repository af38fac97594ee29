/*
 * Checks how an application's JSON configuration becomes the smart engine's policy object. Each
 * test builds the configuration as text, some also write component files to the test directory,
 * and passes it to the policy update, to the IDOR reader or to the module's policy slot. The
 * result is then compared with the expected table entries, rule ids, version and log lines. Loads
 * are chained by handing the info of one result to the next as its predecessor, which is how the
 * version count is followed. Log text and identity marks gather in the fixture over a test, so
 * checks for absence need a cleared log.
 */
#include "identity/smartengine/smart_engine_policy.h"

#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "core/stats/stats_records.h"
#include "identity/testing/policy_fixture.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace {

using L = MetaDataLocation;

// The helpers keep the three parts of a load apart: the application text, the info of the previous
// load and the options. A test can thus vary one of them and hold the others still.
class SmartEnginePolicyTest : public testing::IdentityPolicyTest {
 protected:
  // An application whose component files live in the test directory.
  std::string AppJson(const std::string& checksum, const std::string& extra = "") {
    // An empty checksum leaves the "identity-params" object empty instead of giving it an empty
    // "checksum" member.
    std::string c = checksum.empty() ? "" : R"("checksum": ")" + checksum + R"(")";
    // `extra` is spliced in as further top-level members, so it must be valid member text without
    // a leading comma or outer braces. The "}}" closes the two nested URL objects and the last
    // brace closes the application.
    return R"({"localpolicydir": ")" + Dir() + R"(", "remotepolicycomponenturls": {"identity-params": {)" + c +
           "}}" + (extra.empty() ? "" : ", " + extra) + "}";
  }
  // With the default `previous` the update acts as a first load. To test a reload, pass the
  // `obj.Info` of an earlier result.
  PolicyUpdateResult Update(const std::string& app_json, const ModulePolicyInfoType& previous = {}) {
    return SmartEngineIDRCPolicyUpdate(*App(app_json), previous, options_);
  }
  static std::shared_ptr<const SmartIDMAPerAppConfigType> Cfg(const PolicyUpdateResult& r) {
    return PolicyObjAs<SmartIDMAPerAppConfigType>(r.obj.PolicyObj);
  }
  // The cast needs the exact type uint32_t and throws std::bad_any_cast when no version was set,
  // so use it only on results that carry one.
  static uint32_t Version(const PolicyUpdateResult& r) { return std::any_cast<uint32_t>(r.obj.Info.Version); }

  // Holds the calls in order, as "set shop" or "reset shop", so that a test can check both which
  // mark came last and that no other was made.
  std::vector<std::string> marks_;
  // The functions capture `this`, so copies of the options, such as the one made in the row test,
  // still write to this fixture's `marks_`.
  SmartEngineOptions options_{
      .allowList = {},
      .setAppIdentityFlag = [this](const std::string& a) { marks_.push_back("set " + a); },
      .resetAppIdentityFlag = [this](const std::string& a) { marks_.push_back("reset " + a); }};
};

TEST_F(SmartEnginePolicyTest, VersionFollowsTheIdentityChecksum) {
  // This is a first load and the test has written no component files, yet the update must report
  // success and log both paths it tried.
  auto first = Update(AppJson("abc"));
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: Initiated, Starting with Identity"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: identity-resps config file:" + Dir() +
                     "identity-params/identity-params.json"));
  EXPECT_TRUE(Logged("identity-resps config file:" + Dir() + "respsize-params/respsize-params.json"));
  // The count starts at 1, and "abc" differs from the empty checksum of a first load, which makes
  // it 2.
  EXPECT_EQ(Version(first), 2u);
  EXPECT_EQ(first.obj.Info.CheckSum, "abc");
  auto same = Update(AppJson("abc"), first.obj.Info);
  EXPECT_EQ(Version(same), 2u);
  // Only the last letter of the checksum differs, and that is enough: 2 becomes 3.
  auto next = Update(AppJson("abd"), same.obj.Info);
  EXPECT_EQ(Version(next), 3u);

  // From "models": no file is read, the version stays, no checksum.
  ClearLog();
  // The counter is compared with its value just before the load, not with a fixed number, since
  // the loads above may already have moved it.
  uint64_t bumps = PerAPIIdentityStats.PolicyVersion.load();
  // The checksum "abe" is new, so a load from files would have given version 4. The "models"
  // object takes precedence and the checksum is left out of account.
  auto models = Update(AppJson("abe", R"("models": {"identity-params": {}})"), next.obj.Info);
  // This holds only because the log was cleared first: the earlier loads logged "config file:"
  // lines of their own.
  EXPECT_FALSE(Logged("config file:"));
  EXPECT_EQ(Version(models), 3u);
  EXPECT_EQ(models.obj.Info.CheckSum, "");
  EXPECT_EQ(PerAPIIdentityStats.PolicyVersion.load(), bumps);

  // Nothing anywhere: an empty table at the defaults, version 1.
  auto none = SmartEngineIDRCPolicyUpdate(*App("{}"), {}, options_);
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: No models config found in APP Config"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: Local policy dir not present in policy, assuming default"));
  EXPECT_EQ(Version(none), 1u);
  // Even an application that configures nothing gets a policy object, so a reader finds defaults
  // and not a null pointer.
  EXPECT_TRUE(Cfg(none)->APIPropertiesCfg_Identity_RC.empty());
  EXPECT_EQ(Cfg(none)->IdentityCfg.Action, ModuleAction::Log);
  EXPECT_EQ(Cfg(none)->ResponseControllingCfg.PolicyRuleID, 0u);
}

TEST_F(SmartEnginePolicyTest, IdentitySectionFromFile) {
  // The list of "GET /a" holds seven entries, of which two are usable. The others are a bare
  // string, one without a name, one whose name is a number, one without a relationship and one
  // with an allow-listed relationship.
  Write("identity-params/identity-params.json", R"({"identity-params": {
    "action": "ModuleActionBlock", "policyruleid": "4100",
    "whitelisted-relationship-ids": ["r-wl"],
    "whitelisted-apis": [{"route": "GET /skip"}],
    "params_v1": [
      {"GET /a": [
         {"param": "Request.Header.x-user", "relationship_id": "r1"},
         "not an object",
         {"relationship_id": "r2"},
         {"param": 7, "relationship_id": "r3"},
         {"param": "Request.Query.id"},
         {"param": "Request.Query.id", "relationship_id": "r-wl"},
         {"param": "Response.Body.users.#.role.<admin>.id", "relationship_id": "r4"}],
       "GET /skip": [{"param": "Request.Query.q", "relationship_id": "r5"}],
       "GET /cat": [{"param": "Request.Query.q", "relationship_id": "r6"}],
       "GET /empty": []}],
    "whitelisted-rule-api": {"77": ["GET /only-wl"], "x": ["GET /bad"]},
    "whitelisted-rules": ["0", "x", "2600000"]}})");
  // The category allow-list comes from the application's own text, while the other allow-lists of
  // this test stand in the component file. "GET /cat" is therefore kept out by a different source
  // than "GET /skip".
  auto r = Update(AppJson("", R"("smartdetection": {"whitelisted-apis": [{"route": "GET /cat"}]})"));
  auto cfg = Cfg(r);
  ASSERT_TRUE(cfg);
  // Comparing the whole vector also shows that the mark was set once and not reset during the same
  // load.
  EXPECT_EQ(marks_, std::vector<std::string>{"set shop"});
  EXPECT_EQ(cfg->IdentityCfg.Action, ModuleAction::Block);
  EXPECT_EQ(cfg->IdentityCfg.PolicyRuleID, 4100u);

  const auto& t = cfg->APIPropertiesCfg_Identity_RC;
  ASSERT_EQ(t.count("GET /a"), 1u);
  const auto& params = t.at("GET /a").IdentityCfg->Params;
  ASSERT_EQ(params.size(), 2u);
  // The prefix "Request.Header." selects the location, and the header name is brought to canonical
  // form: "x-user" is stored as "X-User".
  EXPECT_EQ(params[0].ParamCfg, (ParamCfgType{L::RequestHeader, "X-User", {}, "r1"}));
  EXPECT_EQ(params[1].ParamCfg.Location, L::ResponseBody);
  // The path "users.#.role.<admin>.id" is taken apart into the array "users", the key "role", the
  // value "admin" without its angle brackets, and the field "id" to read from the matching
  // element.
  EXPECT_EQ(params[1].ParamCfg.DereivedDetails, (DerivedVarDetailsType{"users", "role", "admin", "id"}));
  EXPECT_TRUE(Logged("Identity params has invalid format in cfg, val:not an object"));
  EXPECT_TRUE(Logged("Identity params has invalid format in cfg, no name specified:"));
  EXPECT_TRUE(Logged("Identity params has invalid format in cfg, no relationship_id specified:"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: Identity Relationship:r-wl is whitelisted, not loading"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: Identity API:GET /skip is whitelisted, not loading"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: API:GET /cat is category whitelisted, not loading"));
  // Each count is 0 or 1 and cannot be negative, so a sum of 0 means that neither API has an
  // entry.
  EXPECT_EQ(t.count("GET /skip") + t.count("GET /cat"), 0u);
  // An API with an empty list still gets a parameter configuration, only without parameters. That
  // differs from "GET /only-wl" below, whose configuration is absent.
  ASSERT_TRUE(t.at("GET /empty").IdentityCfg);
  EXPECT_TRUE(t.at("GET /empty").IdentityCfg->Params.empty());

  // The rule allow-lists: 77 for its API only (which gets an entry),
  // 2600000 for every API known by then; 0 and x ignored.
  EXPECT_TRUE(Logged("Invalid rule id, err:"));
  // The order of the two lists matters. The per-API rules create this entry with 77 first, and the
  // general rules then add 2600000 to the entries present. In the reverse order this API would
  // hold 77 alone.
  EXPECT_EQ(*t.at("GET /only-wl").IdentityWhitelist, (RuleIdSet{77, 2600000}));
  EXPECT_FALSE(t.at("GET /only-wl").IdentityCfg);
  EXPECT_EQ(*t.at("GET /a").IdentityWhitelist, (RuleIdSet{2600000}));
  EXPECT_EQ(*t.at("GET /empty").IdentityWhitelist, (RuleIdSet{2600000}));

  std::string stats = JsonText([](JsonWriter& w) {
    AppendParamModelStatsJson(w, ParamModelGetStats(IdentityParamModelStats, "shop"));
  });
  // Only the two loaded relationships have statistics. The allow-listed r-wl and those of the
  // skipped APIs, r5 and r6, leave no entry.
  EXPECT_EQ(stats, R"({"ParamStats":{"r1":{},"r4":{}}})");

  // An empty list clears the mark; the section's action still applies.
  Write("identity-params/identity-params.json",
        R"({"identity-params": {"params_v1": [], "action": "ModuleActionSkip"}})");
  auto empty = Update(AppJson(""));
  // The last mark is checked because the vector still begins with "set shop" from the first load.
  EXPECT_EQ(marks_.back(), "reset shop");
  EXPECT_TRUE(Logged("No identity params config present"));
  EXPECT_EQ(Cfg(empty)->IdentityCfg.Action, ModuleAction::Skip);
}

TEST_F(SmartEnginePolicyTest, ResponseSizeSectionFromModels) {
  // The layout differs from the identity section: here the parameter's path is the member name and
  // its settings are the value, so one object can carry several parameters.
  std::string models = R"("models": {"identity-params": {}, "response-size-controlling-model": {
    "policyruleid": "4200", "whitelisted-relationship-ids": ["r-wl"],
    "API": [{"GET /orders": [
      {"Response.Body.total": {"relationship_id": "r1", "min_value": "-5", "max_value": "90", "corr_val": "-0.5"},
       "Response.Body.count": {"min_value": 0, "max_value": "x", "corr_val": "-1.5"},
       "Response.Body.big": {"min_value": "+3", "corr_val": "+2.9"}, "Response.Body.inf": {"corr_val": "inf"}},
      {"Response.Body.hidden": {"relationship_id": "r-wl"}, "Response.Body.n": "not an object"}]}],
    "whitelisted-rules": ["4200"]}})";
  auto r = Update(AppJson("", models));
  auto cfg = Cfg(r);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ResponseControllingCfg.PolicyRuleID, 4200u);
  const auto& e = cfg->APIPropertiesCfg_Identity_RC.at("GET /orders");
  ASSERT_TRUE(e.ResponseCfg);
  const auto& p = e.ResponseCfg->Params;
  // Six parameters are named. "hidden" is dropped for its relationship and "n" because its value
  // is not an object, which leaves four. The indexes below rely on the members being read in the
  // order written.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].ParamCfg, (ParamCfgType{L::ResponseBody, "total", {}, "r1"}));
  EXPECT_EQ(p[0].MinVal, -5);
  EXPECT_EQ(p[0].MaxVal, 90);
  EXPECT_EQ(p[0].CorrVal, 0);  // -0.5 truncated toward zero
  // A missing relationship is accepted here and stored as empty text, whereas the identity section
  // rejects such an entry.
  EXPECT_EQ(p[1].ParamCfg.RelationshipId, "");
  EXPECT_EQ(p[1].MinVal, 0);  // a number, not a text
  // The text "x" cannot be read as a number, so the bound becomes 0 and the parameter itself is
  // kept.
  EXPECT_EQ(p[1].MaxVal, 0);
  EXPECT_EQ(p[1].CorrVal, -1);
  // A leading plus sign is accepted: "+3" gives 3, and "+2.9" below is cut to 2.
  EXPECT_EQ(p[2].MinVal, 3);
  EXPECT_EQ(p[2].CorrVal, 2);
  EXPECT_EQ(p[3].CorrVal, 0);  // not a finite number
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: ResponseControlling Relationship:r-wl is whitelisted, not loading"));
  // The general rule reaches this API because its entry exists by then. The parameters stay loaded
  // beside the allow-list.
  EXPECT_EQ(*e.ResponseWhitelist, (RuleIdSet{4200}));
  // The allow-listed relationship keeps its statistics entry.
  std::string stats = JsonText([](JsonWriter& w) {
    AppendParamModelStatsJson(w, ParamModelGetStats(ResponseParamModelStats, "shop"));
  });
  EXPECT_EQ(stats, R"({"ParamStats":{"r-wl":{},"r1":{}}})");
  EXPECT_EQ(Version(r), 1u);

  // A section without "API": the record so far, no version, no checksum.
  auto cut = Update(AppJson("abc", R"("models": {"identity-params": {"params_v1": [{"GET /i": []}]},
                                                "response-size-controlling-model": {}})"));
  EXPECT_TRUE(Logged("SmartEngineIDRCPolicyUpdate: response controlling section in policy missing"));
  EXPECT_TRUE(cut.ok);
  // `Version` would throw on this result, so the test asks whether a value is present at all.
  EXPECT_FALSE(cut.obj.Info.Version.has_value());
  EXPECT_EQ(cut.obj.Info.CheckSum, "");
  // The identity section is handled before the response section, so its entry survives the early
  // end of the update.
  EXPECT_EQ(Cfg(cut)->APIPropertiesCfg_Identity_RC.count("GET /i"), 1u);
}

TEST_F(SmartEnginePolicyTest, IdorConfiguration) {
  // The expected result of one configuration. An empty `{}` for a rule stands for its defaults,
  // rule id 0 and action Ignore.
  struct Case {
    const char* app;
    bool enabled;
    IDORRuleType query;
    IDORRuleType json;
  };
  // Only the exact text "yes" together with a "policy" object enables the rules: "Yes", a boolean
  // true and a missing policy do not, and the rules are then left unread. The last two rows show
  // that id and action are read separately. A rule without an action keeps Ignore, and an
  // unreadable id gives 0 while Block still applies.
  const Case cases[] = {
      {R"({})", false, {}, {}},
      {R"({"idor": {"enabled": "Yes", "policy": {"query": {"policyruleid": "7"}}}})", false, {}, {}},
      {R"({"idor": {"enabled": "yes"}})", false, {}, {}},
      {R"({"idor": {"enabled": true, "policy": {}}})", false, {}, {}},
      {R"({"idor": {"enabled": "yes", "policy": {"query": {"policyruleid": "7"}}}})", true, {7, ModuleAction::Ignore}, {}},
      {R"({"idor": {"enabled": "yes", "policy": {"json": {"policyruleid": "x", "action": "ModuleActionBlock"}}}})",
       true, {}, {0, ModuleAction::Block}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    IDORCfgType idor = IDORReadConfig(*App(c.app), {});
    EXPECT_EQ(idor.Enabled, c.enabled);
    EXPECT_EQ(idor.Query.PolicyRuleID, c.query.PolicyRuleID);
    EXPECT_EQ(idor.Query.Action, c.query.Action);
    EXPECT_EQ(idor.JSON.PolicyRuleID, c.json.PolicyRuleID);
    EXPECT_EQ(idor.JSON.Action, c.json.Action);
  }
  // The line stems from the first row, the only one without an "idor" object.
  EXPECT_TRUE(Logged("IDORCFG : No idor config found in APP Config"));

  IDORCfgType wl = IDORReadConfig(*App(R"({"idor": {"enabled": "yes", "policy": {}},
      "smartdetection": {"whitelisted-apis": [{"route": "GET /a"}], "whitelisted-rules": ["5"],
                         "whitelisted-rule-api": {"6": ["GET /b"]}}})"), {});
  // The three checks cover the three kinds of allow-list: an API for every rule, a rule for every
  // API, and one rule for one API.
  EXPECT_TRUE(IsAPIWhitelisted(wl.WL, "GET /a"));
  EXPECT_TRUE(IsRuleWhitelisted(wl.WL, 5));
  EXPECT_TRUE(IsAPIRuleWhitelisted(wl.WL, "GET /b", 6));
  // The process setting turns API-only allow-listing off.
  IDORCfgType off = IDORReadConfig(*App(R"({"idor": {"enabled": "yes", "policy": {}},
      "smartdetection": {"whitelisted-apis": [{"route": "GET /a"}]}})"), {.disableApiOnlyWhitelisting = true});
  EXPECT_FALSE(IsAPIWhitelisted(off.WL, "GET /a"));
}

TEST_F(SmartEnginePolicyTest, RowReadsItsOptionsWhenThePolicyIsApplied) {
  // main wires the rows before the environment is read: the setting must
  // be taken when a policy is applied, not when the slots are made.
  bool disable = false;
  // `disable` is captured by reference, so the function returns whatever the setting is at the
  // time of the call.
  ModuleSlots slots = SmartEngineModuleSlots([&] {
    SmartEngineOptions o = options_;
    o.allowList.disableApiOnlyWhitelisting = disable;
    return o;
  });
  // Changed after the slots exist. Had the options been read on creation, the value would still be
  // false and "GET /a" would be allow-listed below.
  disable = true;
  auto r = slots.policy(*App(R"({"idor": {"enabled": "yes", "policy": {}},
      "smartdetection": {"whitelisted-apis": [{"route": "GET /a"}]}})"), {});
  ASSERT_TRUE(Cfg(r));
  EXPECT_FALSE(IsAPIWhitelisted(Cfg(r)->IDORCfg.WL, "GET /a"));
}

}  // namespace
}  // namespace dorrik
