/*
 * Writes a policy file and an application object that points at it, runs the policy update on the
 * pair, and then inspects everything the update leaves behind. That is the returned config and
 * version, the log text, the application marks, the debounce handler registry and the model
 * statistics. The registry and the statistics are reached through globals, so a handler id one
 * test registers can still be found later in the same process. Feeding one result's Info into the
 * next update is how version growth is followed. The last test needs no file and checks the text
 * form of the finding flags.
 */
#include "identity/controlparam/control_param_policy.h"

#include <gtest/gtest.h>

#include "core/holdqueue/hold_queue.h"
#include "core/json/writer.h"
#include "identity/testing/policy_fixture.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace {

using L = MetaDataLocation;

class ControlParamPolicyTest : public testing::IdentityPolicyTest {
 protected:
  // An empty checksum leaves the "control-params" component as an empty object, so the update sees
  // no checksum at all. `extra` is appended as one more top-level member and must therefore be
  // complete JSON text such as "key": {...}, without a leading comma.
  std::string AppJson(const std::string& checksum, const std::string& extra = "") {
    std::string c = checksum.empty() ? "" : R"("checksum": ")" + checksum + R"(")";
    return R"({"localpolicydir": ")" + Dir() + R"(", "remotepolicycomponenturls": {"control-params": {)" + c +
           "}}" + (extra.empty() ? "" : ", " + extra) + "}";
  }
  void File(const std::string& text) { Write("control-params/control-params.json", text); }
  // With the default `previous` the update behaves as the first one for the application. To test
  // how the version carries over, pass the Info of an earlier result.
  PolicyUpdateResult Update(const std::string& app_json, const ModulePolicyInfoType& previous = {}) {
    return controlParamPolicyUpdate(*App(app_json), previous, options_);
  }
  static std::shared_ptr<const ControlParamPerAppConfigType> Cfg(const PolicyUpdateResult& r) {
    return PolicyObjAs<ControlParamPerAppConfigType>(r.obj.PolicyObj);
  }
  static bool HasHandler(uint64_t id) {
    auto ids = holdqueue::AlertDebounceRegistry<NormalizedMsgInfo>().RuleIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  std::vector<std::string> marks_;
  // The two functions append to `marks_`, so a test sees both which mark was touched and in what
  // order. The lambdas hold `this` and must not outlive the fixture.
  ControlParamOptions options_{
      .allowList = {},
      .setAppBolaFlag = [this](const std::string& a) { marks_.push_back("set " + a); },
      .resetAppBolaFlag = [this](const std::string& a) { marks_.push_back("reset " + a); }};
};

TEST_F(ControlParamPolicyTest, FailuresAndVersions) {
  // No file.
  auto none = Update(AppJson("abc"));
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(Logged("Error reading control params file:" + Dir() + "control-params/control-params.json err:"));
  // The version line is logged although the file cannot be read, so the checksum is compared
  // before the file is opened.
  EXPECT_TRUE(Logged("New Control Params Global Config ModuleVersion is: 2"));  // empty previous checksum

  File("{}");
  EXPECT_FALSE(Update(AppJson("")).ok);
  EXPECT_TRUE(Logged("No relevant configurations present for control param"));
  File("not json");
  ClearLog();
  EXPECT_FALSE(Update(AppJson("")).ok);
  EXPECT_TRUE(Logged("No relevant configurations present for control param"));

  // The handler is registered before the update fails.
  File(R"({"policyruleid": "12345"})");
  EXPECT_FALSE(Update(AppJson("")).ok);
  EXPECT_TRUE(Logged("No controlled params config present"));
  EXPECT_TRUE(HasHandler(12345));
  // A failed update must leave the application's mark as it was; none of the four failures so far
  // set or cleared it.
  EXPECT_TRUE(marks_.empty());

  // An empty list succeeds, configures nothing and clears the mark.
  File(R"({"controlled-params-v1": []})");
  auto first = Update(AppJson("abc"));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(marks_, std::vector<std::string>{"reset shop"});
  // With no previous info the new checksum "abc" gives 2, the same checksum again keeps 2, and
  // "abd" then gives 3. Sessions are compared with this number, so an unchanged component must not
  // raise it.
  EXPECT_EQ(std::any_cast<uint32_t>(first.obj.Info.Version), 2u);
  EXPECT_EQ(first.obj.Info.CheckSum, "abc");
  EXPECT_TRUE(Cfg(first)->APIPropertiesCfg.empty());
  EXPECT_TRUE(HasHandler(kControlParamDefaultRuleId));
  const auto& g = *Cfg(first)->controlParamGlobalCfg;
  EXPECT_EQ(g.PolicyRuleID, 2600000u);
  EXPECT_EQ(g.MaxSamples, 2000u);
  EXPECT_EQ(g.Action, ModuleAction::Log);
  auto same = Update(AppJson("abc"), first.obj.Info);
  EXPECT_EQ(std::any_cast<uint32_t>(same.obj.Info.Version), 2u);
  auto next = Update(AppJson("abd"), same.obj.Info);
  EXPECT_EQ(std::any_cast<uint32_t>(next.obj.Info.Version), 3u);
}

TEST_F(ControlParamPolicyTest, RelationshipsAndAllowLists) {
  // One file for many rules at once. The three global settings are odd on purpose: "letters" ends
  // as rule id 0, "0" is kept as a sample limit of 0, and "Block" ends as NoSimulationModeAction.
  // None of them falls back to the defaults of 2600000, 2000 and Log.
  File(R"({
    "policyruleid": "letters", "max_samples": "0", "action": "Block",
    "whitelisted-relationship-ids": ["r-wl"],
    "whitelisted-apis": [{"route": "GET /wl"}],
    "controlled-params-v1": [
      {"GET /accounts/{id}": [
         {"Request.Path.id": {"relationship_id": "r1", "controlling-params-v1": [
            {"GET /me": [{"param": "Response.Body.account.id", "relationship": "equalset"},
                         {"param": "Response.Body.other", "relationship": "Global"}]}]},
          "Request.Query.x": {"relationship_id": "r-wl", "controlling-params-v1": [
            {"GET /me": [{"param": "Response.Body.x", "relationship": "equalset"}]}]},
          "Request.Header.x-owner": {"relationship_id": "r2", "controlling-params-v1": [
            {"GET /accounts/{id}": [{"param": "Request.Header.Authorization.sub", "relationship": "global"}]},
            {"GET /me": [{"param": "Response.Body.owner", "relationship": "global"}]}]}}],
       "GET /wl": [{"Request.Query.a": {"controlling-params-v1": []}}],
       "GET /cat": [{"Request.Query.a": {"controlling-params-v1": []}}],
       "GET /bad": "not a list"}],
    "whitelisted-rule-api": {"0": ["GET /me"], "x": ["GET /me"], "9": ["GET /new"]},
    "whitelisted-rules": ["2600001", "0"]})");
  // This allow-list comes from the application object and not from the policy file, which is why
  // "GET /cat" is logged with the category wording and "GET /wl" without it.
  auto r = Update(AppJson("", R"("smartdetection": {"whitelisted-apis": [{"route": "GET /cat"}]})"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(marks_, std::vector<std::string>{"set shop"});
  auto cfg = Cfg(r);
  const auto& g = *cfg->controlParamGlobalCfg;
  EXPECT_EQ(g.PolicyRuleID, 0u);
  EXPECT_EQ(g.MaxSamples, 0u);
  EXPECT_EQ(g.Action, ModuleAction::NoSimulationModeAction);
  const auto& t = cfg->APIPropertiesCfg;

  // The controlled API: "Global" is not global (code 0); the allow-listed
  // relationship is not loaded at all.
  const auto& acc = t.at("GET /accounts/{id}");
  ASSERT_TRUE(acc.ControlledParams);
  // Two remain of the five relationships written for this API: the "equalset" one and the "Global"
  // one of r1. The r-wl one is dropped, and the two spelled exactly "global" go to the other list.
  ASSERT_EQ(acc.ControlledParams->size(), 2u);
  const auto& p0 = (*acc.ControlledParams)[0];
  EXPECT_EQ(p0.ControllingAPI, "GET /me");
  EXPECT_EQ(p0.ControllingParam, "Response.Body.account.id");
  EXPECT_EQ(p0.ControlledParam, (ParamCfgType{L::RequestPath, "id", {}, "r1"}));
  EXPECT_EQ(p0.ControlledPath, "Request.Path.id");
  EXPECT_EQ(p0.Relation, kRelationEqualSet);
  EXPECT_EQ((*acc.ControlledParams)[1].Relation, kRelationNone);
  EXPECT_TRUE(Logged("controlParamPolicyUpdate: Relationship:r-wl is whitelisted, not loading"));

  // Its global relationships: the first global one names the API itself
  // (so it has an entry by then); both elements share one list of two.
  ASSERT_TRUE(acc.GlobalRelationShip);
  ASSERT_EQ(acc.GlobalRelationShip->size(), 2u);
  const auto& shared = (*acc.GlobalRelationShip)[0].ControlledParams;
  // Pointer equality is meant here: both elements refer to one list object. A check that walks the
  // elements and then their lists therefore meets each relationship twice.
  EXPECT_EQ(shared, (*acc.GlobalRelationShip)[1].ControlledParams);
  ASSERT_EQ(shared->size(), 2u);
  // The file says "x-owner"; the header name is stored in canonical form, so it can match the
  // record's canonical header map.
  EXPECT_EQ((*shared)[0].ControlledParam, (ParamCfgType{L::RequestHeader, "X-Owner", {}, "r2"}));
  EXPECT_EQ((*shared)[0].Relation, kRelationGlobal);
  ASSERT_TRUE(acc.ControllingParams);
  EXPECT_EQ(acc.ControllingParams->at("Request.Header.Authorization.sub").Param,
            (ParamCfgType{L::RequestHeader, "Authorization.sub", {}, ""}));

  // The controlling API: every controlling path, the relation of the last.
  const auto& me = t.at("GET /me");
  ASSERT_TRUE(me.ControllingParams);
  // The three are account.id, other and owner. Response.Body.x belongs to the allow-listed r-wl,
  // so it must not be learned from responses either.
  EXPECT_EQ(me.ControllingParams->size(), 3u);
  EXPECT_EQ(me.ControllingParams->at("Response.Body.account.id").Param,
            (ParamCfgType{L::ResponseBody, "account.id", {}, ""}));
  EXPECT_EQ(me.ControllingParams->at("Response.Body.owner").Relation, kRelationGlobal);
  EXPECT_FALSE(me.ControlledParams);

  EXPECT_EQ(t.count("GET /wl") + t.count("GET /cat") + t.count("GET /bad"), 0u);
  EXPECT_TRUE(Logged("controlParamPolicyUpdate: API:GET /wl is whitelisted, not loading"));
  EXPECT_TRUE(Logged("ControlParamPolicyUpdate: API:GET /cat is category whitelisted, not loading"));
  EXPECT_TRUE(Logged("controlParamPolicyUpdate: GET /bad is not a list, skipping: not a list"));

  // Rule allow-lists: per API (creating "GET /new"), then for every API.
  EXPECT_TRUE(Logged("Invalid rule id, err:"));
  // 0 comes from the per-API list and 2600001 from the list for every API. The "0" in that second
  // list has no effect, as "GET /new" shows by holding only 9 and 2600001.
  EXPECT_EQ(*me.ControlParamWhitelist, (std::set<uint64_t>{0, 2600001}));
  EXPECT_EQ(*t.at("GET /new").ControlParamWhitelist, (std::set<uint64_t>{9, 2600001}));
  EXPECT_EQ(*acc.ControlParamWhitelist, (std::set<uint64_t>{2600001}));

  std::string stats = JsonText([](JsonWriter& w) {
    AppendParamModelStatsJson(w, ParamModelGetStats(ControlParamModelStats, "shop"));
  });
  // The statistics have one entry for each relationship id that was loaded; r-wl has none because
  // its parameter was skipped.
  EXPECT_EQ(stats, R"({"ParamStats":{"r1":{},"r2":{}}})");
}

// Order matters when a global relationship is read: it is attached to the controlled API's entry,
// which must already exist. Here only "GET /y" is named as controlling, so "GET /x" gets its entry
// after its parameters are read, with an empty list and no global part. Naming the API itself as
// the controlling one, as the test above does, creates the entry in time.
TEST_F(ControlParamPolicyTest, GlobalRelationshipReadBeforeTheControlledAPIHasAnEntry) {
  File(R"({"controlled-params-v1": [{"GET /x": [{"Request.Query.a": {"controlling-params-v1": [
      {"GET /y": [{"param": "Response.Body.a", "relationship": "global"}]}]}}]}]})");
  auto r = Update(AppJson(""));
  ASSERT_TRUE(r.ok);
  const auto& x = Cfg(r)->APIPropertiesCfg.at("GET /x");
  EXPECT_FALSE(x.GlobalRelationShip);
  EXPECT_FALSE(x.ControllingParams);
  ASSERT_TRUE(x.ControlledParams);
  EXPECT_TRUE(x.ControlledParams->empty());
}

TEST(ParamValidateFlagsTest, Names) {
  EXPECT_EQ(ParamValidateFlagsToString(0), "");
  // 9 is 1 + 8, so the first and the fourth name appear; 63 sets all six bits.
  EXPECT_EQ(ParamValidateFlagsToString(9), "MissingControllingAPICache,ParamMismatch");
  EXPECT_EQ(ParamValidateFlagsToString(63),
            "MissingControllingAPICache,MissingControllingParamCache,MissingControlledParam,ParamMismatch,"
            "MissingControllingParam,MissingControllingParamCacheOOO");
}

}  // namespace
}  // namespace dorrik
