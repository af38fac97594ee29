/*
 * Drives the lookup of a record's session key from configured locations to the resulting key,
 * cache entry, metadata notes and counters. Each test puts locations into cfg_ and their values
 * into meta_, builds a record with Request() or Response(), and calls a resolution function.
 * Assertions compare with sessionKeyHash of the raw id, since resolution returns the hashed key.
 * The session cache, the counters and the per-application table are shared by the whole process,
 * so the fixture resets them before a test runs.
 */
#include "identity/session/session_key_resolution.h"

#include <gtest/gtest.h>

#include "core/config/per_app_config.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_key.h"
#include "identity/testing/fake_metadata.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/route/tree.h"

namespace dorrik {
namespace {

using testing::FakeMetaData;
using testing::Loc;
using K = MetaDataLocation;

// Reads one side's notes: the request's unless `response` is true. An absent key gives an empty
// vector, so a test can check for "not noted" without a separate lookup.
std::vector<std::string> Meta(const NormalizedMsgInfo& rec, const std::string& key, bool response = false) {
  const auto& m = response ? rec.HTTPResp.SessionMetaData : rec.HTTPReq.SessionMetaData;
  auto it = m.find(key);
  return it == m.end() ? std::vector<std::string>{} : it->second.ToVector();
}

bool Mentions(const ::dorrik::testing::LogCapture& log, std::string_view text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class SessionKeyResolutionTest : public ::testing::Test {
 protected:
  // Sessions, counts or options left by another test would change which keys are found and what
  // the exact counter checks see.
  void SetUp() override {
    Sessions().Clear();
    SessionGlobalStats.Clear();
    AuthLocationCacheStats.Clear();
    // An empty table leaves the client address fallback off until a test calls XffipOn().
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    // Values that count as no token at all. The entries are lower case, yet "NULL" is also
    // rejected in the first test.
    cfg_.paramsExcludeValuesCfg = {{"empty", {}}, {"nil", {}}, {"null", {}}, {"na", {}}};
  }
  // The published table and the sessions would otherwise stay visible to whatever test runs next
  // in the process.
  void TearDown() override {
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    Sessions().Clear();
  }
  // The API id decides whether learned locations take part: 7 allows them, 0 switches them off.
  // The application and API strings must match the keys the tests use in the tables, "shop" and
  // "GET /cart".
  NormalizedMsgInfo Request(uint64_t api_id = 7) {
    NormalizedMsgInfo rec;
    rec.Id = "r1";
    rec.IdentifiedApp = "shop";
    rec.APIID = api_id;
    rec.APIString = "GET /cart";
    rec.HTTPReq.Method = "GET";
    rec.ValidHTTPReq = true;
    rec.DownstreamL3L4.SourceIP = "203.0.113.9";
    return rec;
  }
  // Same application, API id and source address as Request(), so a different outcome comes from
  // the side flags alone.
  NormalizedMsgInfo Response() {
    NormalizedMsgInfo rec = Request();
    rec.ValidHTTPReq = false;
    rec.ValidHTTPResp = true;
    return rec;
  }
  // Publishes a whole new table with the option set for "shop" only, which works because Request()
  // names that application.
  void XffipOn() {
    PerAppGlobalConfigurablesType app;
    app.Config["XFFIPSessionID"] = true;
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(std::move(app));
    PublishPerAppConfigTable(table);
  }

  // No test passes this object to the code under test, yet its values are what the lookups find.
  // It also records reads, learned locations and redacted names.
  FakeMetaData meta_;
  SessionPerAppConfigType cfg_;
};

TEST_F(SessionKeyResolutionTest, EveryTokenOfTheConfiguredSearchIsLearnedAndTheFirstDecides) {
  // Only X-A carries the true flag, which is why it alone shows up in meta_.redacted although X-B
  // yields a token too.
  cfg_.ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "X-A", true), Loc(K::RequestQuery, "sid"),
                                                Loc(K::RequestHeader, "X-B")};
  meta_.values = {{"X-A", "tok-a"}, {"sid", "NULL"}, {"X-B", "tok-b"}};
  NormalizedMsgInfo rec = Request();
  SessionKeyAndEntry s = _sessionGetSessionRequestResponse(rec, true, false, cfg_);
  EXPECT_EQ(s.key, sessionKeyHash("tok-a"));
  EXPECT_EQ(s.entry, nullptr);  // not created here
  // Set because a search was configured for this key; the client address test shows a key found
  // with this flag still false.
  EXPECT_TRUE(rec.ModuleSuggestions.ValidSessionConfig);
  EXPECT_EQ(Meta(rec, "session_key_source"), std::vector<std::string>{"Request.Header.X-A"});
  EXPECT_EQ(Meta(rec, "session_key_type"), std::vector<std::string>{"custom"});
  // NULL is excluded in any case; both token locations are learned in order.
  EXPECT_EQ(meta_.sessionKey.Learned("shop", 7), (std::vector<std::string>{"X-A", "X-B"}));
  EXPECT_EQ(meta_.redacted, std::vector<std::string>{"X-A"});
  // X-A and X-B make the two header tokens. The excluded sid accounts for the one extraction
  // failure and the one excluded id, and the single miss comes from API 7 having nothing learned
  // yet.
  EXPECT_EQ(Get(SessionGlobalStats.ReqHeaderSessionID), 2u);
  EXPECT_EQ(Get(SessionGlobalStats.SessionIDExtractFail), 1u);
  EXPECT_EQ(Get(SessionGlobalStats.ExcludedID), 1u);
  EXPECT_EQ(Get(AuthLocationCacheStats.SessionKeyMiss), 1u);

  // The next record reads the learned locations only, and stops at the first token.
  meta_.reads.clear();
  // Same application and API id as before, so the list learned above, X-A then X-B, applies.
  NormalizedMsgInfo next = Request();
  EXPECT_EQ(_sessionGetSessionRequestResponse(next, true, false, cfg_).key, sessionKeyHash("tok-a"));
  // Neither sid nor X-B is read: the learned list replaces the configured search, and its first
  // entry already gave a token.
  EXPECT_EQ(meta_.reads, std::vector<std::string>{"X-A"});
  EXPECT_EQ(Get(AuthLocationCacheStats.SessionKeyHit), 1u);

  // A learned location that stops giving tokens is passed over.
  meta_.values["X-A"] = "";
  // X-A is still first in the learned list but now empty, so X-B decides.
  NormalizedMsgInfo third = Request();
  EXPECT_EQ(_sessionGetSessionRequestResponse(third, true, false, cfg_).key, sessionKeyHash("tok-b"));
}

TEST_F(SessionKeyResolutionTest, AnApiWithoutIdNeitherLearnsNorUsesLearnedLocations) {
  cfg_.ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "X-A")};
  meta_.values = {{"X-A", "tok-a"}};
  NormalizedMsgInfo rec = Request(0);
  // Id 0 turns off learning and not the search itself, so the configured header must still give a
  // key.
  EXPECT_FALSE(_sessionGetSessionRequestResponse(rec, true, false, cfg_).key.empty());
  EXPECT_TRUE(meta_.sessionKey.lists.empty());
  EXPECT_EQ(Get(AuthLocationCacheStats.SessionKeyHit), 0u);
}

TEST_F(SessionKeyResolutionTest, ParseErrorsAreNotedAndTheTokenStaysOutOfTheLog) {
  ::dorrik::testing::LogCapture log(log::Level::Trace);
  cfg_.ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "X-A", true)};
  // The fake fails to parse this value with "token is malformed", so the only configured location
  // yields no key.
  meta_.values = {{"X-A", "bad:secret-token"}};
  NormalizedMsgInfo rec = Request();
  EXPECT_TRUE(_sessionGetSessionRequestResponse(rec, true, false, cfg_).key.empty());
  EXPECT_EQ(Meta(rec, "session_key_parse_err"), std::vector<std::string>{"token is malformed"});
  EXPECT_TRUE(meta_.redacted.empty());  // only parsed tokens are listed
  // One bad token counts twice: as an empty session id and as a failed extraction.
  EXPECT_EQ(Get(SessionGlobalStats.SessionIDEmptyFail), 1u);
  EXPECT_EQ(Get(SessionGlobalStats.SessionIDExtractFail), 1u);
  EXPECT_TRUE(log.Has("_sessionExtractSessionID: Token parse err:token is malformed type:custom"));
  // The trace line above names the error and the token type, and the value must appear in no
  // captured line.
  EXPECT_FALSE(Mentions(log, "secret-token"));

  // A found id is logged hashed only.
  meta_.values["X-A"] = "plain-secret";
  NormalizedMsgInfo ok = Request();
  const std::string key = _sessionGetSessionRequestResponse(ok, true, false, cfg_).key;
  // `key` is already the hash, so the log can be matched with a session without showing the raw
  // id.
  EXPECT_TRUE(log.Has("Session id is: " + key));
  EXPECT_FALSE(Mentions(log, "plain-secret"));
}

TEST_F(SessionKeyResolutionTest, TheClientAddressStandsInOnTheRequestSideOnly) {
  XffipOn();
  // No locations are configured in this test, so any key must come from the source address.
  NormalizedMsgInfo rec = Request();
  SessionKeyAndEntry s = _sessionGetSessionRequestResponse(rec, true, false, cfg_);
  EXPECT_EQ(s.key, sessionKeyHash("203.0.113.9"));
  EXPECT_EQ(Meta(rec, "session_key_source"), std::vector<std::string>{"XFFIP"});
  EXPECT_FALSE(rec.ModuleSuggestions.ValidSessionConfig);
  EXPECT_EQ(Get(SessionGlobalStats.SessionIDFromXFFIP), 1u);

  // Response() carries the same source address, so the empty key below is due to the side and not
  // to a missing address.
  NormalizedMsgInfo resp = Response();
  EXPECT_TRUE(_sessionGetSessionRequestResponse(resp, false, false, cfg_).key.empty());
  // The total covers both calls so far: the request that fell back and the response that found
  // nothing.
  EXPECT_EQ(Get(SessionGlobalStats.SessionIDExtractFail), 1u);

  // Without an address there is nothing to stand in.
  NormalizedMsgInfo bare = Request();
  // The option is still on here; only the address is gone.
  bare.DownstreamL3L4.SourceIP.clear();
  EXPECT_TRUE(_sessionGetSessionRequestResponse(bare, true, false, cfg_).key.empty());
}

TEST_F(SessionKeyResolutionTest, AKeyFoundUnderAnOlderChildIsACollision) {
  // The cache gets one parent session, "p", and two children added in order, "c1" and then "c2",
  // which makes "c1" the older child.
  const std::string parent = sessionKeyHash("p"), older = sessionKeyHash("c1"), newer = sessionKeyHash("c2");
  NormalizedMsgInfo seed = Request();
  ASSERT_NE(sessionCreateCache(seed, parent, nullptr), nullptr);
  ASSERT_NE(sessionDuplicateCache(seed, parent, older), nullptr);
  ASSERT_NE(sessionDuplicateCache(seed, parent, newer), nullptr);
  cfg_.ReqMetadataConfig["*"]["session_key"] = {Loc(K::RequestHeader, "X-A")};

  // The parent's key and the newest child's key give the entry. The older child's key gives no
  // entry and leaves a collision note instead.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{{"p", true}, {"c2", true}, {"c1", false}}) {
    meta_.values["X-A"] = id;
    // Id 0 keeps learned locations out, so each round goes through the configured search.
    NormalizedMsgInfo rec = Request(0);
    SessionKeyAndEntry s = _sessionGetSessionRequestResponse(rec, true, false, cfg_);
    EXPECT_EQ(s.entry != nullptr, ok) << id;
    EXPECT_EQ(Meta(rec, "session_cache_collision").empty(), ok) << id;
  }
  // X-A still holds "c1" from the last round, so this repeats the collision. That makes two in
  // all, which the counter check below relies on.
  NormalizedMsgInfo rec = Request(0);
  _sessionGetSessionRequestResponse(rec, true, false, cfg_);
  EXPECT_EQ(Meta(rec, "session_cache_collision"), std::vector<std::string>{"Existing:" + parent + " New:" + older});
  EXPECT_EQ(Get(SessionGlobalStats.CollisionDetected), 2u);
}

TEST_F(SessionKeyResolutionTest, AResponseTokenBecomesAChildOfTheRequestsSession) {
  const std::string parent = sessionKeyHash("req-sid");
  TransactionContext tc;
  // The context stands for a transaction whose request was already resolved: it holds the
  // request's key, its cache entry and the note on where the key came from.
  tc.req_msg = std::make_unique<NormalizedMsgInfo>(Request());
  tc.req_msg->SessionKey = parent;
  tc.req_msg->SessionCache = sessionCreateCache(*tc.req_msg, parent, nullptr);
  NormalizeUpdateMetaData(*tc.req_msg, "session_key_source", "Request.Header.X-A");
  // Only the API's own locations re-derive; the default "*" does not.
  cfg_.RespMetadataConfig["*"]["session_key"] = {Loc(K::ResponseHeader, "X-Default")};
  meta_.values = {{"X-Default", "d"}, {"Set-Sid", "resp-sid"}};
  {
    NormalizedMsgInfo resp = Response();
    // With locations under "*" only, the response takes over the request's key and entry, although
    // X-Default has a value.
    SessionKeyAndEntry s = _sessionGetSessionCache(&tc, resp, cfg_);
    EXPECT_EQ(s.key, parent);
    EXPECT_EQ(s.entry, tc.req_msg->SessionCache);
    EXPECT_TRUE(Meta(resp, "session_rederived", true).empty());
  }
  // The table key equals the record's APIString, which makes this location the API's own and lets
  // the response derive a new key.
  cfg_.RespMetadataConfig["GET /cart"]["session_key"] = {Loc(K::ResponseHeader, "Set-Sid")};
  NormalizedMsgInfo resp = Response();
  SessionKeyAndEntry s = _sessionGetSessionCache(&tc, resp, cfg_);
  const std::string child = sessionKeyHash("resp-sid");
  EXPECT_EQ(s.key, child);
  // The child has no entry of its own: the new key comes back with the parent's entry, which now
  // remembers the child's key.
  EXPECT_EQ(s.entry, tc.req_msg->SessionCache);
  EXPECT_EQ(s.entry->ChildSessionKey(), child);
  EXPECT_EQ(Meta(resp, "session_rederived", true), std::vector<std::string>{"true"});
  EXPECT_EQ(Meta(resp, "session_new_key", true), std::vector<std::string>{child});
  EXPECT_EQ(Meta(resp, "session_key_source", true), std::vector<std::string>{"Response.Header.Set-Sid"});
  EXPECT_TRUE(Meta(*tc.req_msg, "session_key_source").empty());  // moved to the new key's record

  // A re-derived key whose parent left the cache: the record keeps the request's session.
  Sessions().Clear();
  // A fresh id, so the key cannot match the child recorded earlier. The transaction still points
  // to the old entry, while a lookup by key in the emptied cache finds nothing.
  meta_.values["Set-Sid"] = "resp-sid-2";
  NormalizedMsgInfo late = Response();
  SessionKeyAndEntry l = _sessionGetSessionCache(&tc, late, cfg_);
  // The fallback is the parent's key and not the newly derived one, so key and entry still belong
  // together.
  EXPECT_EQ(l.key, parent);
  EXPECT_EQ(l.entry, tc.req_msg->SessionCache);
}

TEST_F(SessionKeyResolutionTest, TheAuthTokenIsTakenFromTheResponseFirst) {
  cfg_.ReqMetadataConfig["*"]["auth_session_key"] = {Loc(K::RequestHeader, "Authorization")};
  cfg_.RespMetadataConfig["*"]["auth_session_key"] = {Loc(K::ResponseHeader, "X-Token")};
  meta_.values = {{"Authorization", "jwt:req"}, {"X-Token", "resp"}};
  // A record with both sides valid, so that both configured locations could give a token and the
  // order matters.
  NormalizedMsgInfo both = Request();
  both.ValidHTTPResp = true;
  SessionExtractResult r = sessionExtractSessionID(both, "auth_session_key", cfg_);
  EXPECT_EQ(r.value, "resp");
  EXPECT_TRUE(r.configured);
  // The token came from the response, but the source is noted in the request's metadata for this
  // record.
  EXPECT_EQ(Meta(both, "auth_session_key_source"), std::vector<std::string>{"Response.Header.X-Token"});
  // Authorization is not learned, because the search ended on the response side.
  EXPECT_EQ(meta_.authSessionKey.Learned("shop", 7), std::vector<std::string>{"X-Token"});

  // X-Token was learned for API 7, yet this record has no response to read it from, so the
  // request's Authorization decides.
  NormalizedMsgInfo req = Request();
  r = sessionExtractSessionID(req, "auth_session_key", cfg_);
  EXPECT_EQ(r.value, "jwt:req");
  EXPECT_EQ(Meta(req, "auth_session_key_type"), std::vector<std::string>{"bearer.jwt"});

  // Nothing configured, nothing learned: not configured.
  SessionPerAppConfigType none;
  // Another API id, because API 7 has learned a location by now and would count as configured.
  NormalizedMsgInfo bare = Request(8);
  r = sessionExtractSessionID(bare, "auth_session_key", none);
  EXPECT_TRUE(r.value.empty());
  EXPECT_FALSE(r.configured);
  // Other names have no learned locations.
  EXPECT_FALSE(sessionGetCachedLocation(bare, "user_id", cfg_, true).found);
}

TEST_F(SessionKeyResolutionTest, AWildcardApiServesItsRecords) {
  auto tree = std::make_shared<route::node>();
  // The handler does nothing; the test only needs the route to be matched.
  ASSERT_NE(tree->InsertRoute(route::mGET, "/users/*", [] {}), nullptr);
  cfg_.WildCardTreeConfig = tree;
  cfg_.ReqMetadataConfig["GET /users/*"]["session_key"] = {Loc(K::RequestHeader, "X-Wild")};
  meta_.values = {{"X-Wild", "w"}};
  // With id 7 the first lookup would teach X-Wild, and the second could then find a key without
  // any route match. Id 0 rules that out.
  NormalizedMsgInfo rec = Request(0);
  rec.APIString = "GET /users/42";
  EXPECT_EQ(_sessionGetSessionRequestResponse(rec, true, false, cfg_).key, sessionKeyHash("w"));
  // The path still fits the pattern, so the missing key is due to the method alone.
  rec.APIString = "FOO /users/42";
  EXPECT_TRUE(_sessionGetSessionRequestResponse(rec, true, false, cfg_).key.empty());
}

}  // namespace
}  // namespace dorrik
