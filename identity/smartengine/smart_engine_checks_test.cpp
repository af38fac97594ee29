// The identity, response-size and data-handler steps of the smart engine,
// over a policy built from a "models" object as operators write it.
#include <gtest/gtest.h>

#include "core/stats/smart_engine_stats.h"
#include "core/stats/stats_records.h"
#include "identity/session/identity_cache.h"
#include "identity/session/session_cache.h"
#include "identity/smartengine/identity_check.h"
#include "identity/smartengine/response_size_check.h"
#include "identity/smartengine/smart_engine_data_handler.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "identity/testing/policy_fixture.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// Both response APIs use the range 10 to 20 and differ in corr_val and relationship, so the cases
// below show that "0" looks above the range and "-1" below it. The object must contain
// "identity-params": without it the policy update would turn to the component files. "GET /plain"
// has an empty list and still gets a table entry.
constexpr const char* kModels = R"("models": {
  "param-exclude-values": ["none"],
  "identity-params": {"policyruleid": "4100", "action": "ModuleActionBlock", "params_v1": [
    {"GET /profile": [{"param": "Request.Header.X-Account", "relationship_id": "r1"},
                      {"param": "Request.Query.acct", "relationship_id": "r3"}]},
    {"GET /plain": []}]},
  "response-size-controlling-model": {"policyruleid": "4200", "action": "ModuleActionLog", "API": [
    {"GET /items": [{"Response.Body.count": {"min_value": "10", "max_value": "20", "corr_val": "0",
                                             "relationship_id": "r2"}}]},
    {"GET /low": [{"Response.Body.count": {"min_value": "10", "max_value": "20", "corr_val": "-1",
                                           "relationship_id": "r4"}}]}]}})";

// Gives each test a policy loaded from kModels, cleared counters and a session of the policy's
// version. Tests replace session_ to get an empty identity cache or another version; Record then
// puts the current one on the record.
class SmartEngineChecksTest : public testing::IdentityPolicyTest {
 protected:
  void SetUp() override {
    IdentityPolicyTest::SetUp();
    // The counters outlive a single test, so they are cleared here; otherwise the exact counts
    // below would depend on which tests ran before.
    PerAPIIdentityStats.Clear();
    ResponseControllingStats.Clear();
    JSONPollutionGlobalStats.Clear();
    obj_ = SmartEngineIDRCPolicyUpdate(*App(std::string("{") + kModels + "}"), {}, {}).obj;
    cfg_ = PolicyObjAs<SmartIDMAPerAppConfigType>(obj_.PolicyObj);
    ASSERT_TRUE(cfg_);
    // The version must be held as uint32_t: the handler asks the std::any for that exact type, and
    // a plain int would read as no version and switch the comparison off.
    obj_.Info.Version = uint32_t{1};
    auto now = std::chrono::system_clock::now();
    // The last argument is the version that the handler compares with the policy's; the session
    // "old" further down passes 2 there.
    session_ = std::make_shared<SessionCacheType>("s", now, now, 1, 1);
  }

  // A merged record of one transaction of the session.
  NormalizedMsgPtr Record(const std::string& api, uint64_t code = 200) {
    auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::SOURCE_TYPE_NONE);
    // Both halves are marked valid, as in a merged record; a test that needs one half clears the
    // other flag.
    rec->ValidHTTPReq = rec->ValidHTTPResp = true;
    rec->APIString = api;
    rec->IdentifiedApp = "shop";
    rec->HTTPResp.ResponseCode = code;
    rec->SessionCache = session_;
    return rec;
  }
  ModuleAction Run(NormalizedMsgInfo& rec, TransactionContext& ctx) {
    // The handler takes the API from the context when there is one, so it has to be set here and
    // not just on the record.
    ctx.api_string = rec.APIString;
    return SmartEngineIDRCDataHandler(&ctx, nullptr, rec, nullptr, obj_).action;
  }
  ModuleAction Identity(NormalizedMsgInfo& rec, TransactionContext& ctx) {
    // Calls the identity check directly, past the handler's session, version and allow-list steps.
    // at() throws for an API that the policy does not name.
    return PerAPIIdentityParamDataHandler(&ctx, cfg_->APIPropertiesCfg_Identity_RC.at(rec.APIString), rec, *cfg_);
  }
  std::string Committed(const std::string& name, MetaDataLocation loc = MetaDataLocation::RequestHeader) {
    ParamCfgType p;
    p.Location = loc;
    p.Name = name;
    auto e = IdentityCacheRetrieve(session_.get(), IdentityGetCacheKey("GET /profile", p));
    return e.Commit ? e.Value : "<none>";
  }
  static uint64_t N(const std::atomic<uint64_t>& c) { return c.load(); }

  ModulePolicyObjType obj_;
  std::shared_ptr<const SmartIDMAPerAppConfigType> cfg_;
  std::shared_ptr<SessionCacheType> session_;
};

TEST_F(SmartEngineChecksTest, AValueIsCommittedOnSuccessAndComparedWithoutCase) {
  ParamCfgType header;
  header.Location = MetaDataLocation::RequestHeader;
  header.Name = "X-Account";
  // The location sits in the key as one raw byte. The colon after \x01 ends the hex escape, so the
  // literal holds exactly that byte.
  EXPECT_EQ(IdentityGetCacheKey("GET /profile", header), std::string("GET /profile::\x01::X-Account"));

  // A 404 teaches the session nothing; the next success stages again.
  TransactionContext failed;
  auto r = Record("GET /profile", 404);
  r->HTTPReq.CannonicalHeaders["X-Account"] = {"zz"};
  EXPECT_EQ(Run(*r, failed), ModuleAction::Log);
  EXPECT_EQ(Committed("X-Account"), "<none>");

  // Staged on the request half, committed by the response half of one transaction.
  TransactionContext tx;
  auto req = Record("GET /profile");
  // With no valid response the value can be staged but not committed, since the outcome is still
  // open.
  req->ValidHTTPResp = false;
  req->HTTPReq.CannonicalHeaders["X-Account"] = {"ab"};
  EXPECT_EQ(Identity(*req, tx), ModuleAction::Log);
  EXPECT_EQ(Committed("X-Account"), "<none>");
  // This record carries no X-Account header, so the "ab" committed below must come from what the
  // request half left in the same transaction context.
  auto resp = Record("GET /profile");
  resp->ValidHTTPReq = false;
  EXPECT_EQ(Identity(*resp, tx), ModuleAction::Log);
  EXPECT_EQ(Committed("X-Account"), "ab");
  EXPECT_EQ(N(PerAPIIdentityStats.CacheUpdated), 1u);
  using Staged = std::map<std::string, ParamInfoType>;
  // The pointer form of any_cast gives null when the entry is empty or of another type; here it
  // shows that the staged values are gone after the commit.
  EXPECT_FALSE(std::any_cast<Staged>(&tx.moduleData["SmartEngine"]));

  TransactionContext t2;
  auto same = Record("GET /profile");
  // "AB" against the committed "ab" counts as a match, so no alert is due.
  same->HTTPReq.CannonicalHeaders["X-Account"] = {"AB"};
  EXPECT_EQ(Run(*same, t2), ModuleAction::Log);
  EXPECT_EQ(N(PerAPIIdentityStats.CacheMatch), 1u);
  EXPECT_TRUE(same->AlertInfo.empty());

  TransactionContext t3;
  auto changed = Record("GET /profile");
  changed->HTTPReq.CannonicalHeaders["X-Account"] = {"cd"};
  // Block is the identity section's action and outranks the other votes in the handler's fold.
  EXPECT_EQ(Run(*changed, t3), ModuleAction::Block);
  ASSERT_EQ(changed->AlertInfo.size(), 1u);
  const AlertInfoType& a = changed->AlertInfo[0];
  EXPECT_EQ(a.SubCategory, 16);
  EXPECT_EQ(a.PolicyRuleID, 4100u);
  EXPECT_EQ(a.RelationshipId, "r1");
  EXPECT_EQ(a.Data, R"({"ControlledParam":{"ActualValue":["cd"],"ExpectedValue":["ab"],)"
                    R"("Name":"Req.Header.X-Account","RelationshipId":"r1"}})");
  EXPECT_EQ(Committed("X-Account"), "ab");  // a committed value is never replaced
  EXPECT_EQ(N(PerAPIIdentityStats.CacheMisMatch), 1u);
  EXPECT_EQ(N(PerAPIIdentityStats.AlertRaised), 1u);
}

TEST_F(SmartEngineChecksTest, CopiesThatDifferAndValuesThatAreExcluded) {
  struct Case {
    const char* what;
    std::vector<std::string> query;  // values of "acct" in the record
    bool committed_first;            // the session already holds "q1"
    const char* data;                // null: no alert
  };
  // In the first case "q1" equals the committed value, yet the alert comes, because the copies are
  // compared with each other: "q1" and "Q2" differ even without case. Its expected value is empty,
  // as no cached value took part. In the last case there is nothing committed to miss, so an
  // excluded value stays quiet.
  const Case cases[] = {
      {"copies differ, whatever the cache", {"q1", "Q2"}, true,
       R"({"ControlledParam":{"ActualValue":["q1"],"ExpectedValue":[""],"Name":"Req.Query.acct","RelationshipId":"r3"}})"},
      {"copies equal without case", {"q1", "Q1"}, true, nullptr},
      {"only an excluded value, with a committed one", {"NULL"}, true,
       R"({"ControlledParam":{"ActualValue":[""],"ExpectedValue":[""],"Name":"Req.Query.acct","RelationshipId":"r3"}})"},
      {"only an excluded value, nothing committed", {"none"}, false, nullptr},
  };
  for (const Case& c : cases) {
    // A new session per case keeps a value committed for one case out of the next.
    session_ = std::make_shared<SessionCacheType>("s", std::chrono::system_clock::now(),
                                                  std::chrono::system_clock::now(), 1, 1);
    if (c.committed_first) {
      ParamCfgType q;
      q.Location = MetaDataLocation::RequestQuery;
      q.Name = "acct";
      // Writes the committed value straight into the cache, so no earlier transaction has to be
      // played for it.
      IdentityCacheUpdate(session_.get(), IdentityGetCacheKey("GET /profile", q), "q1", 3, true);
    }
    const uint64_t missing = N(PerAPIIdentityStats.IdentityParamMissing);
    TransactionContext tx;
    // A failed response still has its request values checked: two of these cases raise an alert
    // with status 500.
    auto rec = Record("GET /profile", 500);
    rec->QueryParams["acct"] = c.query;
    ModuleAction a = Identity(*rec, tx);
    if (!c.data) {
      EXPECT_EQ(a, ModuleAction::Log) << c.what;
      EXPECT_TRUE(rec->AlertInfo.empty()) << c.what;
    } else {
      EXPECT_EQ(a, ModuleAction::Block) << c.what;
      ASSERT_EQ(rec->AlertInfo.size(), 1u) << c.what;
      EXPECT_EQ(rec->AlertInfo[0].Data, c.data) << c.what;
    }
    // The cases with a single copy are the two with an excluded value; both count as a missing
    // parameter, whether or not an alert follows.
    if (c.query.size() == 1) {
      EXPECT_EQ(N(PerAPIIdentityStats.IdentityParamMissing), missing + 1) << c.what;
    }
  }
  // Of the four cases, the pair "q1" and "Q2" is the one that counts as differing.
  EXPECT_EQ(N(PerAPIIdentityStats.ParamCopyNotMatching), 1u);

  // An API without identity parameters.
  TransactionContext tx;
  auto plain = Record("GET /plain");
  EXPECT_EQ(Identity(*plain, tx), ModuleAction::Log);
  EXPECT_EQ(N(PerAPIIdentityStats.NoIdentityParams), 1u);
}

TEST_F(SmartEngineChecksTest, ResponseValuesFarOutsideTheirRange) {
  struct Case {
    const char* api;
    const char* body;
    const char* actual;  // null: no alert
  };
  // The allowed excess is ten times the width of the range: (20 - 10) * 10 = 100. For "GET /items"
  // 121 - 20 = 101 is over it and 120 - 20 = 100 is not; for "GET /low" 10 - (-91) = 101 is over
  // it and 10 - (-90) = 100 is not. Values far out on the other side, -1000 and 1000, raise
  // nothing.
  const Case cases[] = {
      {"GET /items", R"({"count":121})", "121"},
      {"GET /items", R"({"count":120})", nullptr},
      {"GET /items", R"({"count":-1000})", nullptr},
      {"GET /items", R"({"count":[12.5, 15, 500]})", "500"},  // 12.5 is skipped, the later values still read
      {"GET /items", R"({"count":null})", ""},                 // present, every value excluded
      {"GET /low", R"({"count":-91})", "-91"},
      {"GET /low", R"({"count":-90})", nullptr},
      {"GET /low", R"({"count":1000})", nullptr},
  };
  for (const Case& c : cases) {
    TransactionContext tx;
    auto rec = Record(c.api);
    rec->HTTPResp.Body = c.body;
    rec->HTTPResp.ContentType = ContentIdentifierType::ContentJSON;
    ModuleAction a = Run(*rec, tx);
    // The configured action is Log, the same vote a quiet check gives, so the alert list has to
    // tell the cases apart.
    EXPECT_EQ(a, ModuleAction::Log) << c.body;
    if (!c.actual) {
      EXPECT_TRUE(rec->AlertInfo.empty()) << c.api << " " << c.body;
      continue;
    }
    ASSERT_EQ(rec->AlertInfo.size(), 1u) << c.api << " " << c.body;
    const std::string rid = std::string(c.api) == "GET /items" ? "r2" : "r4";
    EXPECT_EQ(rec->AlertInfo[0].Data, std::string(R"({"ResponseControl":{"ActualValue":[")") + c.actual +
                                          R"("],"MaxVal":["20"],"MinVal":["10"],"Name":"Resp.Body.count",)"
                                          R"("RelationshipId":")" + rid + R"("}})")
        << c.body;
    EXPECT_EQ(rec->AlertInfo[0].SubCategory, 5);
    EXPECT_EQ(rec->AlertInfo[0].PolicyRuleID, 4200u);
  }
  EXPECT_EQ(N(ResponseControllingStats.NonInteger), 1u);
  // The four alerts are 121, 500, the empty value and -91.
  EXPECT_EQ(N(ResponseControllingStats.AlertRaised), 4u);

  // The allowed excess wraps as signed 64-bit arithmetic does.
  ResponseControllingPerParamCfgType wide;
  // The width max - min does not fit in 64 bits and wraps to -1 before it is multiplied by ten.
  wide.MinVal = INT64_MIN;
  wide.MaxVal = INT64_MAX;
  EXPECT_FALSE(ResponseValueExcessive(wide, 0));  // (max - min) * 10 wraps to -10: 0 - max is below it
  ResponseControllingPerParamCfgType flat;
  // A range of width zero allows no excess: 8 - 7 = 1 is above 0, while 7 - 7 = 0 is not.
  flat.MinVal = flat.MaxVal = 7;
  EXPECT_TRUE(ResponseValueExcessive(flat, 8));
  EXPECT_FALSE(ResponseValueExcessive(flat, 7));
}

TEST_F(SmartEngineChecksTest, TheHandlerFoldsItsChecksAndSkipsOtherSessions) {
  // No policy object: Ignore, nothing counted.
  TransactionContext tx;
  auto rec = Record("GET /profile");
  EXPECT_EQ(SmartEngineIDRCDataHandler(&tx, nullptr, *rec, nullptr, {}).action, ModuleAction::Ignore);
  EXPECT_EQ(N(PerAPIIdentityStats.Invoked), 0u);

  // No session: the IDOR result only.
  auto lone = Record("GET /profile");
  lone->SessionCache = nullptr;
  // The policy has no "idor" section, so the result handed back without a session is Ignore.
  EXPECT_EQ(Run(*lone, tx), ModuleAction::Ignore);
  EXPECT_EQ(N(PerAPIIdentityStats.NoSession), 1u);

  // A session of another version: noted, neither check runs.
  session_ = std::make_shared<SessionCacheType>("old", std::chrono::system_clock::now(),
                                                std::chrono::system_clock::now(), 1, 2);
  auto old = Record("GET /items");
  // This value would raise an alert if the response check ran, so the empty list below proves that
  // it was skipped.
  old->HTTPResp.Body = R"({"count":121})";
  EXPECT_EQ(Run(*old, tx), ModuleAction::Ignore);
  EXPECT_TRUE(old->AlertInfo.empty());
  EXPECT_EQ(old->HTTPReq.SessionMetaData["identity_param_cfg_changed"], std::vector<std::string>{"true"});
  EXPECT_EQ(N(PerAPIIdentityStats.IdentityParamsIgnoredCfgChange), 1u);
  // A policy without a version runs for sessions of every version.
  ModulePolicyObjType unversioned = obj_;
  unversioned.Info.Version.reset();
  tx.api_string = "GET /items";
  // The same record is run again, so its one alert comes from this call. Clearing the version is
  // the one change to the policy.
  EXPECT_EQ(SmartEngineIDRCDataHandler(&tx, nullptr, *old, nullptr, unversioned).action, ModuleAction::Log);
  EXPECT_EQ(old->AlertInfo.size(), 1u);

  // An API the policy does not name.
  session_ = std::make_shared<SessionCacheType>("new", std::chrono::system_clock::now(),
                                                std::chrono::system_clock::now(), 1, 1);
  auto other = Record("GET /other");
  EXPECT_EQ(Run(*other, tx), ModuleAction::Ignore);
  // NoCfg is counted after the session and version checks pass, so this case needs the session of
  // version 1 made above.
  EXPECT_EQ(N(PerAPIIdentityStats.NoCfg), 1u);
}

}  // namespace
}  // namespace dorrik
