/*
 * Runs the two override entry points with a fake hook and checks the resulting code, the log lines
 * and how often the hook ran. The fixture gives "shop" the code 404 and the default application
 * 409, so the code found afterwards shows whose policy was used. It replaces process-wide state,
 * the metadata services and the Session policy table; after each test the former is put back and
 * the latter emptied.
 */
#include "identity/session/response_code_override.h"

#include <gtest/gtest.h>

#include "core/config/global_config.h"
#include "core/settings/test_support.h"
#include "identity/metadata_services.h"
#include "identity/session/session_config.h"
#include "pipeline/modules/registry.h"

namespace dorrik {
namespace {

using P = PSrcInfo_PSourceType;

// Each application's Session policy names the code its override sets.
class ResponseCodeOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalConfig();
    // The module table outlives a test, so it is set up only when the Session row is missing;
    // Policy below needs that row.
    if (!ModuleRow(ModulesID::Session)) initModulesInfra();
    saved_ = GetMetaDataServices();
    MetaDataServices s;
    s.OverrideResponseCode = [this](NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
      ++calls_;
      // at() throws for a configuration that Policy did not register, so a wrong policy cannot
      // pass unnoticed.
      const uint64_t code = codes_.at(&cfg);
      // An equal code brings neither change nor mark, though the call was counted. Otherwise the
      // old code is saved first, so 200 becoming 404 leaves "200" under the mark.
      if (code == rec.HTTPResp.ResponseCode) return;
      NormalizeUpdateMetaData(rec, "other_status_code", std::to_string(rec.HTTPResp.ResponseCode));
      rec.HTTPResp.ResponseCode = code;
    };
    SetMetaDataServices(std::move(s));
    Policy("shop", 404);
    Policy(GetGlobalConfig()->DefaultAppName, 409);
  }
  void TearDown() override {
    // The installed hook holds this fixture's address and must not outlive it.
    SetMetaDataServices(saved_);
    ModuleRow(ModulesID::Session)->setPolicyTable(std::make_shared<AppPolicyObjType>());
  }
  void Policy(const std::string& app, uint64_t code) {
    auto cfg = std::make_shared<const SessionPerAppConfigType>();
    // The configurations are all default-made and told apart by address; the table entry keeps
    // each one alive, so its address stays valid as a key.
    codes_[cfg.get()] = code;
    (*table_)[app].PolicyObj = cfg;
    ModuleRow(ModulesID::Session)->setPolicyTable(table_);
  }
  void NoPolicy(const std::string& app) {
    table_->erase(app);
    ModuleRow(ModulesID::Session)->setPolicyTable(table_);
  }
  static NormalizedMsgInfo Rec(P source, std::string app = "shop") {
    NormalizedMsgInfo rec;
    rec.Id = "m1";
    rec.IdentifiedApp = std::move(app);
    rec.APIString = "GET /cart";
    rec.Src_info.Source = source;
    // A half is valid only for the side it logged; a merged record has both.
    rec.ValidHTTPReq = source != P::RESPONSE_LOG;
    rec.ValidHTTPResp = source != P::REQUEST_LOG;
    rec.HTTPResp.ResponseCode = 200;
    rec.HTTPResp.Body = R"({"error":{"code":404}})";
    // 22 bytes, the respBodyLen in the log checks. The 404 in the body plays no part: the fake
    // hook takes its code from codes_.
    rec.HTTPResp.BodyLength = static_cast<int64_t>(rec.HTTPResp.Body.size());
    return rec;
  }

  MetaDataServices saved_;
  std::map<const SessionPerAppConfigType*, uint64_t> codes_;
  std::shared_ptr<AppPolicyObjType> table_ = std::make_shared<AppPolicyObjType>();
  int calls_ = 0;
  // Trace level, since the skip lines are logged there.
  testing::LogCapture log_{log::Level::Trace};
};

TEST_F(ResponseCodeOverrideTest, OnlyRecordsTheMergeBuiltAreOverriddenAfterIt) {
  struct Case {
    P record, inbound;
    bool applied_before;
    uint64_t want;
    const char* logged;
  } cases[] = {
      {P::MERGED_LOG, P::RESPONSE_LOG, false, 404, "response_code post-merge: status 200 -> 404 id=m1 inbound=RESPONSE_LOG app=shop API=GET /cart"},
      {P::MERGED_LOG, P::REQUEST_LOG, true, 200, "response_code post-merge: skip already applied id=m1 inbound=REQUEST_LOG"},
      {P::MERGED_LOG, P::MERGED_LOG, false, 200, "response_code post-merge: skip sensor pre-merged id=m1"},
      {P::RESPONSE_LOG, P::RESPONSE_LOG, false, 200, nullptr},
  };
  for (const Case& c : cases) {
    log_.Clear();
    NormalizedMsgInfo rec = Rec(c.record);
    // The mark is put on the response half here, while the hook's own mark on a merged record
    // lands on the request half, as the end of this test checks.
    if (c.applied_before) rec.HTTPResp.SessionMetaData["other_status_code"] = {"200"};
    ApplyPostMergeOverrideResponseCodeIfNeeded(&rec, c.inbound);
    EXPECT_EQ(rec.HTTPResp.ResponseCode, c.want) << static_cast<int>(c.record);
    if (c.logged) {
      EXPECT_TRUE(log_.Has(c.logged)) << c.logged;
    }
  }
  ApplyPostMergeOverrideResponseCodeIfNeeded(nullptr, P::RESPONSE_LOG);
  // Only the first case reached the hook; the null call and the other cases stopped before it.
  EXPECT_EQ(calls_, 1);

  // Applied once: a second pass over the overridden record changes nothing.
  NormalizedMsgInfo rec = Rec(P::MERGED_LOG);
  ApplyPostMergeOverrideResponseCodeIfNeeded(&rec, P::RESPONSE_LOG);
  ApplyPostMergeOverrideResponseCodeIfNeeded(&rec, P::RESPONSE_LOG);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(rec.HTTPReq.SessionMetaData["other_status_code"], std::vector<std::string>{"200"});
}

TEST_F(ResponseCodeOverrideTest, NoApplicationOrNoPolicyKeepsTheCode) {
  NormalizedMsgInfo rec = Rec(P::MERGED_LOG, "");
  // The default application has a policy for 409, but the post-merge path does not fall back on
  // it, so the code stays 200.
  ApplyPostMergeOverrideResponseCodeIfNeeded(&rec, P::REQUEST_LOG);
  EXPECT_TRUE(log_.Has("ApplyOverrideResponseCodeIfConfigured: skip empty IdentifiedApp id=m1"));
  EXPECT_TRUE(log_.Has("response_code post-merge: no status change id=m1 status=200 inbound=REQUEST_LOG"));
  NormalizedMsgInfo other = Rec(P::MERGED_LOG, "other");
  ApplyPostMergeOverrideResponseCodeIfNeeded(&other, P::REQUEST_LOG);
  EXPECT_TRUE(log_.Has("ApplyOverrideResponseCodeIfConfigured: no session policy app=other id=m1"));
  EXPECT_EQ(calls_, 0);
}

TEST_F(ResponseCodeOverrideTest, AnOrphanResponseWithABodyIsOverriddenOnce) {
  NormalizedMsgInfo rec = Rec(P::RESPONSE_LOG);
  ApplyMergeTimeoutOrphanResponseCodeOverride(&rec, "response_orphan_timeout");
  EXPECT_EQ(rec.HTTPResp.ResponseCode, 404u);
  EXPECT_TRUE(log_.Has("request_response_merge: merge timeout orphan reason=response_orphan_timeout msgid=m1 "
                       "source=RESPONSE_LOG identifiedApp=shop apiString=GET /cart httpResp=200 validHTTPResp=true "
                       "respBodyLen=22"));
  EXPECT_TRUE(log_.Has("response_code merge-timeout: status 200 -> 404 reason=response_orphan_timeout id=m1 "
                       "app=shop API=GET /cart"));
  // A different reason does not reopen the record: the mark from the first pass stops it.
  ApplyMergeTimeoutOrphanResponseCodeOverride(&rec, "response_orphan_timeout_debounce");
  EXPECT_TRUE(log_.Has("response_code merge-timeout: skip already applied reason=response_orphan_timeout_debounce id=m1"));
  EXPECT_EQ(calls_, 1);
}

TEST_F(ResponseCodeOverrideTest, AnOrphanWithoutApplicationTakesTheDefaultApplicationsPolicy) {
  NormalizedMsgInfo rec = Rec(P::RESPONSE_LOG, "");
  ApplyMergeTimeoutOrphanResponseCodeOverride(&rec, "response_orphan_timeout");
  // 409 and not 404 shows that the default application's policy decided.
  EXPECT_EQ(rec.HTTPResp.ResponseCode, 409u);
  EXPECT_TRUE(rec.IdentifiedApp.empty());
  EXPECT_TRUE(log_.Has("response_code merge-timeout: empty IdentifiedApp, trying default app policy "
                       "reason=response_orphan_timeout id=m1"));

  NoPolicy(GetGlobalConfig()->DefaultAppName);
  NormalizedMsgInfo none = Rec(P::RESPONSE_LOG, "");
  ApplyMergeTimeoutOrphanResponseCodeOverride(&none, "response_orphan_timeout");
  // With no policy to apply the code stays 200, which also brings the 2xx line checked below, with
  // an empty app.
  EXPECT_EQ(none.HTTPResp.ResponseCode, 200u);
  EXPECT_TRUE(log_.Has("response_code merge-timeout: no session policy for default app reason=response_orphan_timeout id=m1"));
  EXPECT_TRUE(log_.Has("response_code merge-timeout: upstream still 2xx after override attempt "
                       "reason=response_orphan_timeout id=m1 app= API=GET /cart bodyLen=22"));
}

TEST_F(ResponseCodeOverrideTest, OtherOrphansOnlyLogTheirRelease) {
  struct Case {
    P source;
    int64_t body_len;
    uint64_t code;
  } cases[] = {{P::REQUEST_LOG, 22, 200}, {P::RESPONSE_LOG, 0, 200}, {P::MERGED_LOG, 22, 200}, {P::RESPONSE_LOG, 22, 404}};
  for (const Case& c : cases) {
    log_.Clear();
    NormalizedMsgInfo rec = Rec(c.source);
    // Only the length changes while the body text stays, so the second case shows that the length
    // decides.
    rec.HTTPResp.BodyLength = c.body_len;
    rec.HTTPResp.ResponseCode = c.code;
    ApplyMergeTimeoutOrphanResponseCodeOverride(&rec, "request_orphan_timeout");
    EXPECT_TRUE(log_.Has("request_response_merge: merge timeout orphan reason=request_orphan_timeout"));
    EXPECT_EQ(rec.HTTPResp.ResponseCode, c.code);
    // The first three cases return before the hook; the fourth runs it, but 404 stays 404, which
    // is neither a change nor 2xx.
    EXPECT_FALSE(log_.Has("response_code merge-timeout: upstream still 2xx"));
    EXPECT_FALSE(log_.Has("response_code merge-timeout: status"));
    EXPECT_EQ(log_.Has("request_response_merge: merge timeout unexpected source=MERGED_LOG reason=request_orphan_timeout id=m1"),
              c.source == P::MERGED_LOG);
  }
  ApplyMergeTimeoutOrphanResponseCodeOverride(nullptr, "request_orphan_timeout");
  EXPECT_EQ(calls_, 1);  // only the 404 response was tried
}

}  // namespace
}  // namespace dorrik
