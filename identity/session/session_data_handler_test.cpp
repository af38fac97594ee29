/*
 * Drives sessionDataHandler with hand-built records and checks the session, the metadata notes and
 * the counters it leaves behind. The fixture empties the session store and counters before each
 * test and installs a policy with one session id header and an auth header on each side. A fake
 * metadata source supplies the values found there and gives X-Session the same id until a test
 * changes it. Successive records in one test therefore meet the same session, which shows what a
 * new session takes from a record and what a later record takes from the session.
 */
#include "identity/session/session_data_handler.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_config.h"
#include "identity/session/session_key.h"
#include "identity/testing/fake_metadata.h"
#include "pipeline/transaction/transaction_table.h"

namespace dorrik {
namespace {

using testing::FakeMetaData;
using testing::Loc;
using K = MetaDataLocation;

// Looks on the request half first and falls back to the response half, so a test need not know
// which half holds a note. A missing key gives an empty list, which the empty() checks rely on.
std::vector<std::string> Meta(const NormalizedMsgInfo& rec, const std::string& key) {
  auto it = rec.HTTPReq.SessionMetaData.find(key);
  if (it != rec.HTTPReq.SessionMetaData.end()) return it->second.ToVector();
  it = rec.HTTPResp.SessionMetaData.find(key);
  return it == rec.HTTPResp.SessionMetaData.end() ? std::vector<std::string>{} : it->second.ToVector();
}

class SessionDataHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sessions().Clear();
    SessionGlobalStats.Clear();
    InitGlobalConfig();
    StatsFreq("10");
    auto cfg = std::make_shared<SessionPerAppConfigType>();
    cfg->paramsExcludeValuesCfg = {{"null", {}}};
    cfg->ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "X-Session")};
    cfg->ReqMetadataConfig["*"]["auth_session_key"] = {Loc(K::RequestHeader, "Authorization")};
    cfg->RespMetadataConfig["*"]["auth_session_key"] = {Loc(K::ResponseHeader, "X-Token")};
    cfg_ = cfg;
    // Points at the same object as cfg_, so a test that edits cfg_ after this changes the policy
    // the handler reads.
    policy_.PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(cfg_);
    meta_.values["X-Session"] = "sid-1";
  }
  void TearDown() override {
    Sessions().Clear();
    InitGlobalConfig();
  }
  // The ASSERT ends only this helper, not the calling test, which goes on but is marked as failed.
  void StatsFreq(const std::string& v) {
    ASSERT_TRUE(UpdateGlobalPolicy(
        *testing::PolicyObject("global", R"({"globalconfig":{"session-stats-freq":")" + v + R"("}})")));
  }
  // The two flags decide which halves are searched: with `req` false, the fake's X-Session is out
  // of reach because it is a request header.
  NormalizedMsgInfo Rec(bool req, bool resp) {
    NormalizedMsgInfo rec;
    rec.Id = "r1";
    rec.IdentifiedApp = "shop";
    rec.APIString = "GET /cart";
    rec.HTTPReq.Method = "GET";
    rec.ValidHTTPReq = req;
    rec.ValidHTTPResp = resp;
    return rec;
  }
  // The record is changed in place, and a null `tc` means it has no earlier request record to take
  // a session from.
  ModuleReturn Run(NormalizedMsgInfo& rec, TransactionContext* tc = nullptr) {
    return sessionDataHandler(tc, nullptr, rec, nullptr, policy_);
  }

  FakeMetaData meta_;
  std::shared_ptr<SessionPerAppConfigType> cfg_;
  ModulePolicyObjType policy_;
};

TEST_F(SessionDataHandlerTest, WithoutAPolicyTheRecordPassesUnchanged) {
  NormalizedMsgInfo rec = Rec(true, true);
  ModuleReturn r = sessionDataHandler(nullptr, nullptr, rec, nullptr, ModulePolicyObjType{});
  EXPECT_EQ(r.action, ModuleAction::Ignore);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(rec.SessionKey.empty());
  EXPECT_EQ(meta_.overrides, 0);
  EXPECT_EQ(Get(SessionGlobalStats.AppPolicyMissing), 1u);
}

TEST_F(SessionDataHandlerTest, ARequestOnlyRecordCreatesTheSessionWithoutAHit) {
  meta_.users = {{"user_id", "alice"}, {"user_role", "admin"}};
  NormalizedMsgInfo rec = Rec(true, false);
  EXPECT_EQ(Run(rec).action, ModuleAction::Ignore);
  EXPECT_EQ(meta_.overrides, 1);
  EXPECT_EQ(rec.SessionKey, sessionKeyHash("sid-1"));
  EXPECT_EQ(rec.ParentSessionKey, rec.SessionKey);
  ASSERT_NE(rec.SessionCache, nullptr);
  EXPECT_EQ(Meta(rec, "session_created"), std::vector<std::string>{"true"});
  EXPECT_TRUE(Meta(rec, "session_hitcount").empty());
  EXPECT_EQ(rec.SessionCache->Stats.Hit.load(), 0u);
  EXPECT_EQ(rec.UserId, "alice");
  EXPECT_EQ(rec.UserRole, "admin");
  EXPECT_EQ(rec.SessionCache->UserID, "alice");
  EXPECT_EQ(rec.SessionCache->UserIDSource, "Request.Header.X-User");
  EXPECT_EQ(rec.SessionCache->UserIDJWTEncoded, "snip-alice");
  EXPECT_EQ(rec.SessionCache->UserRole, "");  // a new session keeps the role it was created with
  EXPECT_EQ(Get(SessionGlobalStats.CacheLookUpFail), 1u);
  EXPECT_EQ(Get(SessionGlobalStats.CacheCreated), 1u);
  // The request's Authorization location is configured but the fake has no value for it: the
  // configuration counts as valid, the key stays empty and the extraction counts as failed.
  EXPECT_TRUE(rec.ModuleSuggestions.ValidAuthSessionConfig);
  EXPECT_TRUE(rec.AuthSessionKey.empty());
  EXPECT_EQ(Get(SessionGlobalStats.AuthIDExtractFail), 1u);
}

// Both records carry sid-1, so the second meets the entry the first one made. Its "mallory" gives
// way to the stored "alice", who comes with the source and JWT snippet stored beside her.
TEST_F(SessionDataHandlerTest, TheSessionsUserWinsOverTheRecordsOwn) {
  meta_.users = {{"user_id", "alice"}};
  NormalizedMsgInfo first = Rec(true, false);
  Run(first);
  meta_.users = {{"user_id", "mallory"}, {"user_role", "admin"}};
  NormalizedMsgInfo second = Rec(true, false);
  Run(second);
  EXPECT_EQ(second.UserId, "alice");
  EXPECT_EQ(second.HTTPReq.SessionMetaData["user_id_source"], std::vector<std::string>{"Request.Header.X-User"});
  EXPECT_EQ(second.HTTPReq.SessionMetaData["user_id_jwt_encoded"], std::vector<std::string>{"snip-alice"});
  EXPECT_TRUE(Meta(second, "session_created").empty());
  EXPECT_EQ(Get(SessionGlobalStats.CacheLookUpSuccess), 1u);
  // The known session had no role: this record found one and the session keeps it.
  EXPECT_EQ(second.UserRole, "admin");
  EXPECT_EQ(second.SessionCache->UserRole, "admin");
}

TEST_F(SessionDataHandlerTest, AFirstRoleIsLookedUpAgainByTheNextRecord) {
  meta_.users = {{"user_role", "viewer"}};
  NormalizedMsgInfo first = Rec(true, false);
  Run(first);
  EXPECT_EQ(first.UserRole, "viewer");
  EXPECT_EQ(first.SessionCache->UserRole, "");
  const int lookups = meta_.user_lookups;
  NormalizedMsgInfo second = Rec(true, false);
  Run(second);
  EXPECT_EQ(meta_.user_lookups, lookups + 2);  // the user id and the role, both still unknown
  EXPECT_EQ(second.SessionCache->UserRole, "viewer");
}

TEST_F(SessionDataHandlerTest, AnInvalidUserIdIsRefused) {
  meta_.users = {{"user_id", "0"}};
  NormalizedMsgInfo rec = Rec(true, false);
  Run(rec);
  EXPECT_TRUE(rec.UserId.empty());
  EXPECT_TRUE(rec.SessionCache->UserID.empty());
}

TEST_F(SessionDataHandlerTest, EveryTenthResponseCarriesTheCreationTime) {
  for (int i = 1; i <= 20; ++i) {
    NormalizedMsgInfo rec = Rec(true, true);
    Run(rec);
    // Each record has a response and meets the same session, so the hit count follows i and the
    // creation time is due at 10 and 20.
    EXPECT_EQ(Meta(rec, "session_hitcount"), std::vector<std::string>{std::to_string(i)});
    const auto created = Meta(rec, "session_created_time");
    if (i % 10 == 0) {
      ASSERT_EQ(created.size(), 1u) << i;
      EXPECT_EQ(created[0], SessionCreatedTimeText(rec.SessionCache->CreatedTime));
      EXPECT_EQ(created[0].size(), 23u);
    } else {
      EXPECT_TRUE(created.empty()) << i;
    }
  }
  // A frequency of 0 writes none and does not fault.
  StatsFreq("0");
  // The session lives on through the change of frequency, so this is hit 21.
  NormalizedMsgInfo rec = Rec(true, true);
  Run(rec);
  EXPECT_EQ(Meta(rec, "session_hitcount"), std::vector<std::string>{"21"});
  EXPECT_TRUE(Meta(rec, "session_created_time").empty());
}

// The date and hour depend on the machine's time zone, so only the fixed parts are checked: 10
// characters of date, a space, 8 of time and ".123" make 23, with the milliseconds starting at
// index 19.
TEST_F(SessionDataHandlerTest, CreationTimeIsLocalWithMilliseconds) {
  const std::string t = SessionCreatedTimeText(SessionTime{} + std::chrono::milliseconds(1'700'000'000'123));
  ASSERT_EQ(t.size(), 23u);
  EXPECT_EQ(t.substr(19), ".123");
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}

// A token is on offer on both halves, yet without a valid request no auth key is set and the skip
// is counted.
TEST_F(SessionDataHandlerTest, AResponseOnlyRecordSkipsTheAuthSearch) {
  NormalizedMsgInfo rec = Rec(false, true);
  rec.HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer x"};
  meta_.values["X-Token"] = "resp-token";
  Run(rec);
  EXPECT_TRUE(rec.AuthSessionKey.empty());
  EXPECT_EQ(Get(SessionGlobalStats.AuthRedactionSkippedNoValidReq), 1u);
}

// Both halves offer a token. sessionExtractSessionID tries the response first and stops at its
// token, so the key is the hash of resp-token and the source names X-Token.
TEST_F(SessionDataHandlerTest, ACompleteRecordTakesTheResponsesAuthToken) {
  meta_.values["Authorization"] = "jwt:req-token";
  meta_.values["X-Token"] = "resp-token";
  NormalizedMsgInfo rec = Rec(true, true);
  Run(rec);
  EXPECT_EQ(rec.AuthSessionKey, sessionKeyHash("resp-token"));
  EXPECT_EQ(Meta(rec, "auth_session_key_source"), std::vector<std::string>{"Response.Header.X-Token"});

  // Without any auth location the record is counted.
  cfg_->ReqMetadataConfig["*"].erase("auth_session_key");
  cfg_->RespMetadataConfig.clear();
  // The first run learned X-Token, and a learned location that gives a token counts as configured
  // even when the policy lists none, so the fake's lists are emptied too.
  meta_.authSessionKey.lists.clear();
  NormalizedMsgInfo bare = Rec(true, false);
  Run(bare);
  EXPECT_FALSE(bare.ModuleSuggestions.ValidAuthSessionConfig);
  EXPECT_EQ(Get(SessionGlobalStats.AuthRedactionConfigMissing), 1u);
}

TEST_F(SessionDataHandlerTest, TokenExpiriesAreNotedUnderEveryNameThatUsedTheToken) {
  // One header now serves as session id and as auth token, so both searches parse the same value.
  cfg_->ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "Authorization")};
  meta_.values["Authorization"] = "jwt:abc";
  meta_.claims["exp"] = "1900000000";
  NormalizedMsgInfo rec = Rec(true, false);
  Run(rec);
  // The fake parser keeps one token per location; the last name to parse it names it.
  ASSERT_EQ(rec.TokenData.count("Request.Header.Authorization"), 1u);
  EXPECT_EQ(rec.HTTPReq.SessionMetaData["session_key_expiry"], std::vector<std::string>{"1900000000"});
  EXPECT_EQ(Meta(rec, "auth_session_key_type"), std::vector<std::string>{"bearer.jwt"});
}

TEST_F(SessionDataHandlerTest, AnMcpSessionLearnsItsServerOnce) {
  auto mcp = [&](bool with_id) {
    NormalizedMsgInfo rec = Rec(true, true);
    rec.IsMCPApp = true;
    rec.HTTPReq.CannonicalHeaders["Host"] = {"files.example"};
    if (with_id) {
      rec.HTTPResp.CannonicalHeaders["Mcp-Session-Id"] = {"m1"};
      rec.HTTPResp.Body = R"({"result":{"serverInfo":{"name":"Files"}}})";
    }
    return rec;
  };
  NormalizedMsgInfo first = mcp(true);
  Run(first);
  EXPECT_EQ(first.SessionCache->MCPServerID, "Files");
  EXPECT_EQ(first.SessionCache->MCPServerHostname, "files.example");
  EXPECT_EQ(Meta(first, "mcp_server_id"), std::vector<std::string>{"Files"});
  EXPECT_EQ(Meta(first, "mcp_server_hostname"), std::vector<std::string>{"files.example"});

  NormalizedMsgInfo later = mcp(false);
  // Planted on the request half, where Meta looks first, so a guess that the handler left in place
  // would fail the check below.
  later.HTTPReq.SessionMetaData["mcp_server_id"] = {"own-guess"};
  Run(later);
  EXPECT_EQ(Meta(later, "mcp_server_id"), std::vector<std::string>{"Files"});

  // A new MCP session without "Mcp-Session-Id" learns nothing.
  meta_.values["X-Session"] = "sid-2";
  NormalizedMsgInfo other = mcp(false);
  Run(other);
  EXPECT_TRUE(other.SessionCache->MCPServerID.empty());
  EXPECT_EQ(Get(SessionGlobalStats.MCPSessionMiss), 1u);
}

// The response half finds no session id of its own, since X-Session is a request header. It takes
// key and entry from the transaction's request record, and its hit is the first because a request
// without a response counts none.
TEST_F(SessionDataHandlerTest, AResponseHalfJoinsItsRequestsSession) {
  TransactionContext tc;
  tc.req_msg = std::make_unique<NormalizedMsgInfo>(Rec(true, false));
  Run(*tc.req_msg);
  NormalizedMsgInfo resp = Rec(false, true);
  Run(resp, &tc);
  EXPECT_EQ(resp.SessionKey, tc.req_msg->SessionKey);
  EXPECT_EQ(resp.SessionCache, tc.req_msg->SessionCache);
  EXPECT_EQ(Meta(resp, "session_hitcount"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace dorrik
