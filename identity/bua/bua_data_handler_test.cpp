/*
 * Exercises the token checks of single requests, first through BrokenUserAuthProcessReq and then
 * through the whole data handler. The fixture builds requests that start at one fixed instant, and
 * a test varies the token, its metadata or the policy before running them. Results are read in
 * three places: the vote returned, the words noted under "BUAEvent" on the request, and the
 * counters in BrokenUserAuthStats. Those counters are global, so they must be cleared before a
 * case whose exact count matters.
 */
#include "identity/bua/bua_data_handler.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Whole Unix seconds, so a test can place an expiry exactly on the limit: with a grace of 300,
// kStart - 300 is the last valid one.
constexpr int64_t kStart = 1700000000;

system_clock::time_point At(int64_t secs) { return system_clock::time_point(seconds(secs)); }

// An absent key and an empty list both give an empty vector, so a test that expects no events does
// not tell them apart.
std::vector<std::string> Events(const NormalizedMsgInfo& rec) {
  auto it = rec.HTTPReq.SessionMetaData.find("BUAEvent");
  return it == rec.HTTPReq.SessionMetaData.end() ? std::vector<std::string>{} : it->second.ToVector();
}

// GoogleTest makes a new fixture object for each test, so changes to cfg_ end with the test that
// made them. The global counters do not, which is why SetUp clears them.
class BuaDataHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrokenUserAuthStats.Clear();
    // The grace period is not set here and keeps its default of 300 seconds, on which the expiry
    // cases below rely. The four rule ids differ so that a whitelist can exempt one kind of
    // finding and leave the others.
    cfg_.Enabled = true;
    cfg_.Action = ModuleAction::Block;
    cfg_.MissingTokenPolicyRuleID = 7000;
    cfg_.ExpiredTokenPolicyRuleID = 7001;
    cfg_.MalformedTokenPolicyRuleID = 7002;
    cfg_.JWTKidPathTraversalPolicyRuleID = 7003;
  }
  // A request to "GET /shop/orders" that started at kStart.
  static NormalizedMsgInfo Request() {
    NormalizedMsgInfo rec;
    rec.ValidHTTPReq = true;
    rec.IdentifiedApp = "shop";
    rec.APIString = "GET /shop/orders";
    rec.HTTPReq.Uri = "/shop/orders";
    // Without a start time the expiry would be judged against the real clock, and the cases would
    // depend on the day they run.
    rec.SessionStats.StartTime = At(kStart);
    return rec;
  }
  // A request with a JWT auth token expiring at `exp` ("" for no claim).
  static NormalizedMsgInfo WithJwt(const std::string& exp) {
    NormalizedMsgInfo rec = Request();
    rec.AuthSessionKey = "hashed";
    rec.HTTPReq.SessionMetaData["auth_session_key_type"] = {"bearer.jwt"};
    // An empty `exp` leaves the key out altogether instead of storing an empty value, so the
    // request looks like one whose token had no expiry claim.
    if (!exp.empty()) rec.HTTPReq.SessionMetaData["auth_session_key_expiry"] = {exp};
    return rec;
  }
  // Passes `is_auth` straight in, where the full handler takes it from the context. The enabled,
  // SaaS and whitelisted-API conditions are tested on the handler further down.
  ModuleAction Run(NormalizedMsgInfo& rec, bool is_auth = true) {
    return BrokenUserAuthProcessReq(rec, cfg_, is_auth, rec.APIString);
  }
  ModulePolicyObjType Policy() const {
    ModulePolicyObjType o;
    // Copies cfg_ as it is now. A later change to cfg_ does not reach a policy object already
    // made, so call this after the change.
    o.PolicyObj = std::make_shared<const BrokenUserAuthConfigType>(cfg_);
    return o;
  }

  BrokenUserAuthConfigType cfg_;
};

TEST_F(BuaDataHandlerTest, ExpiryPlusGraceEqualToTheInstantIsValid) {
  const int64_t exp = 1000;
  // The limit is 1000 + 300 = 1300 seconds. That instant itself is still valid, and one nanosecond
  // later is expired.
  EXPECT_FALSE(TokenExpiredAt(exp, 300, At(exp + 300)));
  EXPECT_TRUE(TokenExpiredAt(exp, 300, At(exp + 300) + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(TokenExpiredAt(exp, 0, At(exp + 1)));
  EXPECT_FALSE(TokenExpiredAt(exp, 0, At(exp)));
  EXPECT_FALSE(TokenExpiredAt(exp, 0, At(exp) - std::chrono::nanoseconds(1)));
  // Near the end of time the limit saturates instead of wrapping.
  EXPECT_FALSE(TokenExpiredAt(std::numeric_limits<int64_t>::max() - 10, 1800, At(kStart)));
  // A negative expiry has to be added as a signed number: -100 + 1800 gives 1700, long before
  // kStart. Treated as unsigned it would look like a far future time.
  EXPECT_TRUE(TokenExpiredAt(-100, 1800, At(kStart)));
}

TEST_F(BuaDataHandlerTest, TokenChecksNoteOneWordAndVoteThePolicyAction) {
  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    bool is_auth;
    ModuleAction action;
    std::vector<std::string> events;
    // A pointer to member lets each row name the one counter it expects to rise; the loop reads it
    // with `.*`.
    std::atomic<uint64_t> StatsBrokenUserAuthType::*counter;
  };
  // Takes the record by value, so each case gets its own copy with the error added.
  auto parse_err = [](NormalizedMsgInfo r) {
    r.HTTPReq.SessionMetaData["auth_session_parse_err"] = {"Invalid bearer token"};
    return r;
  };
  // A token of a type other than JWT: it counts as present, and no expiry is asked of it even on
  // an authenticated API.
  NormalizedMsgInfo opaque = Request();
  opaque.AuthSessionKey = "hashed";
  opaque.HTTPReq.SessionMetaData["auth_session_key_type"] = {"custom"};
  // With the default grace, an expiry of kStart - 301 reaches its limit at kStart - 1 and is past,
  // while kStart - 300 reaches it exactly at kStart and passes. A malformed token on an API not
  // marked authenticated is counted but neither noted nor voted on. A parse error beside a token
  // skips the expiry check, so even an expiry of 1 gives no finding.
  Case cases[] = {
      {"missing on an auth API", Request(), true, ModuleAction::Block, {"MissingToken"},
       &StatsBrokenUserAuthType::AuthKeyMissing},
      {"missing on an unauth API", Request(), false, ModuleAction::Ignore, {}, &StatsBrokenUserAuthType::SkipUnauthApi},
      {"malformed on an auth API", parse_err(Request()), true, ModuleAction::Block, {"MalformedToken"},
       &StatsBrokenUserAuthType::MalformedTokenDetected},
      {"malformed on an unauth API", parse_err(Request()), false, ModuleAction::Ignore, {},
       &StatsBrokenUserAuthType::MalformedTokenDetected},
      {"expired by one second", WithJwt(std::to_string(kStart - 301)), true, ModuleAction::Block, {"ExpiredToken"},
       &StatsBrokenUserAuthType::TokenExpired},
      {"expiry plus grace is the start", WithJwt(std::to_string(kStart - 300)), true, ModuleAction::Ignore, {},
       &StatsBrokenUserAuthType::TokenValid},
      {"no expiry claim", WithJwt(""), true, ModuleAction::Block, {"ExpiryNotFound"},
       &StatsBrokenUserAuthType::TokenExpiryNotAvailable},
      {"expiry that does not parse", WithJwt("soon"), true, ModuleAction::Block, {"ExpiryNotFound"},
       &StatsBrokenUserAuthType::TokenExpiryParseFailed},
      {"expiry zero", WithJwt("0"), true, ModuleAction::Ignore, {}, &StatsBrokenUserAuthType::AuthKeyExists},
      {"expired on an unauth API", WithJwt("1"), false, ModuleAction::Ignore, {},
       &StatsBrokenUserAuthType::AuthKeyExists},
      {"parse error beside a token", parse_err(WithJwt("1")), true, ModuleAction::Ignore, {},
       &StatsBrokenUserAuthType::SkipExpiryCheckParseErr},
      {"not a JWT", std::move(opaque), true, ModuleAction::Ignore, {}, &StatsBrokenUserAuthType::AuthKeyExists},
  };
  for (auto& tc : cases) {
    // Cleared per case, so the count of 1 below belongs to this case alone.
    BrokenUserAuthStats.Clear();
    EXPECT_EQ(Run(tc.rec, tc.is_auth), tc.action) << tc.name;
    EXPECT_EQ(Events(tc.rec), tc.events) << tc.name;
    EXPECT_EQ(Get(BrokenUserAuthStats.*tc.counter), 1u) << tc.name;
  }
  // Expiry "0" is neither checked nor counted.
  BrokenUserAuthStats.Clear();
  NormalizedMsgInfo zero = WithJwt("0");
  Run(zero);
  // The counters are unsigned and cannot cancel out, so a sum of zero means each of them is zero.
  EXPECT_EQ(Get(BrokenUserAuthStats.TokenValid) + Get(BrokenUserAuthStats.TokenExpired) +
                Get(BrokenUserAuthStats.TokenExpiryNotAvailable),
            0u);
}

TEST_F(BuaDataHandlerTest, ExpiryIsJudgedAtTheStartWhenKnownElseNow) {
  // A token valid when the logged request was made is not expired because
  // its log arrived late.
  NormalizedMsgInfo late = WithJwt(std::to_string(kStart + 10));
  // The limit is kStart + 310 and the request started at kStart, so the token was valid then,
  // whatever the clock says now.
  EXPECT_EQ(Run(late), ModuleAction::Ignore);
  NormalizedMsgInfo unknown = WithJwt(std::to_string(kStart + 10));
  // With no start time the current time is used, which lies well past kStart + 310.
  unknown.SessionStats.StartTime.reset();
  EXPECT_EQ(Run(unknown), ModuleAction::Block);
  EXPECT_EQ(Events(unknown), std::vector<std::string>{"ExpiredToken"});
}

TEST_F(BuaDataHandlerTest, GraceZeroExpiresAtTheNextInstant) {
  cfg_.TokenExpiryGraceSeconds = 0;
  // With no grace the limit is the expiry itself: equal to the start is valid, one second earlier
  // is expired.
  NormalizedMsgInfo at = WithJwt(std::to_string(kStart));
  EXPECT_EQ(Run(at), ModuleAction::Ignore);
  NormalizedMsgInfo after = WithJwt(std::to_string(kStart - 1));
  EXPECT_EQ(Run(after), ModuleAction::Block);
  cfg_.TokenExpiryGraceSeconds = 1800;
  // The largest grace the policy loader accepts: kStart - 1800 + 1800 is exactly the start, so the
  // token still passes.
  NormalizedMsgInfo within = WithJwt(std::to_string(kStart - 1800));
  EXPECT_EQ(Run(within), ModuleAction::Ignore);
}

TEST_F(BuaDataHandlerTest, IgnoreActionCountsFindingsWithoutNotingThem) {
  cfg_.Action = ModuleAction::Ignore;
  NormalizedMsgInfo missing = Request();
  NormalizedMsgInfo expired = WithJwt("1");
  NormalizedMsgInfo no_exp = WithJwt("");
  NormalizedMsgInfo malformed = Request();
  malformed.HTTPReq.SessionMetaData["auth_session_parse_err"] = {"bad"};
  // Pointers, because Run writes to the request it is given and Events must look at that same
  // record, not at a copy.
  for (NormalizedMsgInfo* r : {&missing, &expired, &no_exp, &malformed}) {
    EXPECT_EQ(Run(*r), ModuleAction::Ignore);
    EXPECT_TRUE(Events(*r).empty());
  }
  EXPECT_EQ(Get(BrokenUserAuthStats.MissingTokenActionIgnore), 1u);
  // An ignored expiry raises two counters, the finding's own and the one for the Ignore action, so
  // findings stay visible in the statistics while a policy only watches.
  EXPECT_EQ(Get(BrokenUserAuthStats.TokenExpired), 1u);
  EXPECT_EQ(Get(BrokenUserAuthStats.TokenExpiredActionIgnore), 1u);
  EXPECT_EQ(Get(BrokenUserAuthStats.TokenExpiryNotAvailableActionIgnore), 1u);
  EXPECT_EQ(Get(BrokenUserAuthStats.MalformedTokenActionIgnore), 1u);
}

TEST_F(BuaDataHandlerTest, WhitelistedRulesAnswerIgnore) {
  // Rule 7000 is exempt for the whole application, 7001 and 7002 only for this API string, which
  // must equal the request's APIString. Both forms have to silence the vote and the event.
  cfg_.WhiteList.Rule = {7000};
  cfg_.WhiteList.APIRule["GET /shop/orders"] = {7001, 7002};
  NormalizedMsgInfo missing = Request();
  NormalizedMsgInfo expired = WithJwt("1");
  NormalizedMsgInfo malformed = Request();
  malformed.HTTPReq.SessionMetaData["auth_session_parse_err"] = {"bad"};
  for (NormalizedMsgInfo* r : {&missing, &expired, &malformed}) {
    EXPECT_EQ(Run(*r), ModuleAction::Ignore);
    EXPECT_TRUE(Events(*r).empty());
  }
  // One count for each of the three requests, whichever of the two lists exempted it.
  EXPECT_EQ(Get(BrokenUserAuthStats.WhiteListedRule), 3u);
}

TEST_F(BuaDataHandlerTest, TheHandlerChecksOnlyEnabledApplicationsAndRequests) {
  TransactionContext ctx;
  ctx.config.IsAuth = true;
  const BrokenUserAuthOptions on{};

  NormalizedMsgInfo rec = Request();
  EXPECT_EQ(BrokenUserAuthDataHandler(&ctx, rec, Policy(), on).action, ModuleAction::Block);
  EXPECT_EQ(Events(rec), std::vector<std::string>{"MissingToken"});
  EXPECT_EQ(Get(BrokenUserAuthStats.Invoked), 1u);

  // Without a context the API counts as not authenticated.
  NormalizedMsgInfo no_ctx = Request();
  EXPECT_EQ(BrokenUserAuthDataHandler(nullptr, no_ctx, Policy(), on).action, ModuleAction::Ignore);

  struct Case {
    const char* name;
    std::function<void(BrokenUserAuthConfigType&, NormalizedMsgInfo&)> change;
    // The defaults describe a case that stops before the Invoked counter, so a row states only
    // what differs. The response-only row expects 1: the handler counts it and then finds no
    // request to check.
    bool feature_disabled = false;
    bool no_policy = false;
    uint64_t invoked = 0;
  } cases[] = {
      {"feature disabled", [](auto&, auto&) {}, true},
      {"no policy", [](auto&, auto&) {}, false, true},
      {"not enabled", [](auto& c, auto&) { c.Enabled = false; }},
      {"run in SaaS", [](auto& c, auto&) { c.RunBrokenUserAuthInSaaS = true; }},
      {"whitelisted API", [](auto& c, auto&) { c.WhiteList.API.insert("GET /shop/orders"); }},
      {"response only", [](auto&, auto& r) { r.ValidHTTPReq = false; r.ValidHTTPResp = true; }, false, false, 1},
  };
  // Each change edits cfg_ itself, so the loop restores this copy first. Otherwise one case's
  // switch would make the next one pass for the wrong reason.
  const BrokenUserAuthConfigType saved = cfg_;
  for (auto& tc : cases) {
    BrokenUserAuthStats.Clear();
    cfg_ = saved;
    NormalizedMsgInfo r = Request();
    tc.change(cfg_, r);
    // An object with nothing in it plays the application without a policy. Otherwise Policy() must
    // run after the change, since it copies cfg_.
    const ModulePolicyObjType obj = tc.no_policy ? ModulePolicyObjType{} : Policy();
    const ModuleReturn ret = BrokenUserAuthDataHandler(&ctx, r, obj, {.featureDisabled = tc.feature_disabled, .allowList = {}});
    EXPECT_EQ(ret.action, ModuleAction::Ignore) << tc.name;
    EXPECT_FALSE(ret.err) << tc.name;
    EXPECT_TRUE(Events(r).empty()) << tc.name;
    // Checked as well so that the response-only case cannot pass by noting its finding on the
    // response.
    EXPECT_TRUE(r.HTTPResp.SessionMetaData.empty()) << tc.name;
    EXPECT_EQ(Get(BrokenUserAuthStats.Invoked), tc.invoked) << tc.name;
    EXPECT_EQ(Get(BrokenUserAuthStats.AuthKeyMissing), 0u) << tc.name;
  }
  cfg_ = saved;
  BrokenUserAuthStats.Clear();
  NormalizedMsgInfo wl = Request();
  cfg_.WhiteList.API.insert("GET /shop/orders");
  BrokenUserAuthDataHandler(&ctx, wl, Policy(), on);
  EXPECT_EQ(Get(BrokenUserAuthStats.WhiteListedAPI), 1u);
}

TEST_F(BuaDataHandlerTest, JwtAndExpiryFactsComeFromTheRequestMetadata) {
  NormalizedMsgInfo rec = Request();
  EXPECT_FALSE(isJwtToken(rec));
  EXPECT_FALSE(getAuthTokenExpiryTime(rec));
  // The two lookups above add one count between them, not one each.
  EXPECT_EQ(Get(BrokenUserAuthStats.SessionMetadataMissing), 1u);
  // The JWT type is the second value and written in other letter case, so the whole list is
  // searched and case is ignored.
  rec.HTTPReq.SessionMetaData["auth_session_key_type"] = {"custom", "Bearer.JWT"};
  EXPECT_TRUE(isJwtToken(rec));
  rec.HTTPReq.SessionMetaData["auth_session_key_expiry"] = {"-42", "7"};
  // Here only the first value counts: -42 is taken and 7 is passed over. A negative expiry is a
  // valid number, not a failed parse.
  EXPECT_EQ(getAuthTokenExpiryTime(rec), -42);
  // The metadata is still on the record, but it is not used once the request is marked invalid.
  rec.ValidHTTPReq = false;
  EXPECT_FALSE(isJwtToken(rec));
  EXPECT_FALSE(getAuthTokenExpiryTime(rec));
}

}  // namespace
}  // namespace dorrik
