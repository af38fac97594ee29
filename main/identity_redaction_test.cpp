// Credentials at identity locations marked for redaction, through the
// wired session module and metadata library: every record of a session,
// and a record without one, reaches the upload with the credential hashed
// or replaced by a marker, under every hash setting.
#include <gtest/gtest.h>

#include <functional>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/config/per_app_config.h"
#include "core/json/base64.h"
#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"
#include "identity/session/session_data_handler.h"
#include "main/wiring.h"
#include "personaldata/metadata/redaction.h"

namespace dorrik {
namespace {

// JWT segments use the URL-safe base64 alphabet with no padding, so the plain encoding would not
// do here. The helper appends to its argument, hence the local string.
std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

// This stands as the third segment of the token just as written. The expected hashes are taken
// over this encoded text, not over the bytes it decodes to.
const std::string kSignature = "c2lnbmF0dXJlLXNlY3JldA";
// Built from kSignature, so it has to stay below it: namespace-scope strings in one source file
// are initialised in the order they are defined. The "sub" claim is where the user "alice" in the
// tests comes from.
const std::string kJwt = B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(R"({"sub":"alice"})") + "." + kSignature;

// Builds a location with redaction switched on; a caller that wants it off clears Redact
// afterwards, as Policy does for the session header.
MetaDataType Loc(MetaDataLocation where, std::string sub, MetaDataTokenType type = MetaDataTokenType::MetaDataTokenRaw,
                 std::string jwt_key = "") {
  MetaDataType m;
  m.Redact = true;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.Type = type;
  m.JWTKey = std::move(jwt_key);
  // Leaving out the first letter matches both "Cookie.sid" and "cookie.sid", while "Authorization"
  // stays a plain header. The test reads m.SubLocation because sub has already been moved from.
  m.IsCookie = m.SubLocation.find("ookie") != std::string::npos;
  return m;
}

// The text expected in a rewritten field. The prefix belongs to the field alone: the redaction
// list holds the bare hash.
std::string H(std::string_view v) { return "hash:" + SessionKeyHashSha256(v); }

// One location kind: where the credential is configured, how a record
// carries it, where the upload reads it, and what replaces it.
struct Kind {
  const char* name;
  MetaDataType loc;
  std::string clear;  // never in the redacted field
  // Writes the credential into a fresh record, as the last step of Record.
  std::function<void(NormalizedMsgInfo&)> put;
  // Returns the whole field and not just the credential, so the comparison also covers the text
  // around it.
  std::function<std::string(const NormalizedMsgInfo&)> read;
  std::string hashed;  // with tokens hashed
  std::string marker;  // without hashing, and with the hash type "none"
};

// A missing header and one with no values both give an empty string, so a lost header shows up as
// a failed comparison and not as a read past the end.
std::string FirstHeader(const NormalizedMsgInfo& rec, const std::string& name) {
  auto it = rec.HTTPReq.CannonicalHeaders.find(name);
  return it == rec.HTTPReq.CannonicalHeaders.end() || it->second.empty() ? "" : it->second.front();
}

// Tests pick entries by position (0 is the bearer JWT, 1 the cookie), so new kinds go at the end.
// The expected values differ in reach: for the JWT the whole header value goes, "Bearer "
// included, and just the signature is hashed, while the cookie, query and body keep their
// surroundings, as in "a=1; sid=" followed by the hash.
std::vector<Kind> Kinds() {
  return {
      {"bearer JWT header", Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::jwt, "sub"),
       kJwt,
       [](NormalizedMsgInfo& r) { r.HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer " + kJwt}; },
       [](const NormalizedMsgInfo& r) { return FirstHeader(r, "Authorization"); }, H(kSignature),
       "[REDACTED][Type:bearer.jwt]"},
      {"cookie", Loc(MetaDataLocation::RequestHeader, "Cookie.sid"), "xyz-secret",
       [](NormalizedMsgInfo& r) { r.HTTPReq.CannonicalHeaders["Cookie"] = {"a=1; sid=xyz-secret"}; },
       [](const NormalizedMsgInfo& r) { return FirstHeader(r, "Cookie"); }, "a=1; sid=" + H("xyz-secret"),
       "a=1; sid=[REDACTED][Type:custom]"},
      {"query", Loc(MetaDataLocation::RequestQuery, "token"), "q-secret",
       [](NormalizedMsgInfo& r) {
         // The query is carried twice, parsed and raw. The two must name the same value, since the
         // check reads the raw string.
         r.QueryParams["token"] = {"q-secret"};
         r.HTTPReq.Query = "token=q-secret";
       },
       [](const NormalizedMsgInfo& r) { return r.HTTPReq.Query; }, "token=" + H("q-secret"), "token=[REDACTED]"},
      {"JSON body", Loc(MetaDataLocation::RequestBody, "user.id"), "b-secret",
       [](NormalizedMsgInfo& r) {
         r.HTTPReq.Body = R"({"user":{"id":"b-secret"}})";
         r.HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
       },
       [](const NormalizedMsgInfo& r) { return r.HTTPReq.Body; },
       R"({"user":{"id":")" + H("b-secret") + R"("}})", R"({"user":{"id":"[REDACTED][Type:custom]"}})"},
  };
}

enum class State { NewSession, KnownSession, NoSessionKey };
// The switch has no default, so a compiler can warn when a new state lacks a name; the return
// after it serves values outside the enumerators.
const char* StateName(State s) {
  switch (s) {
    case State::NewSession: return "new session";
    case State::KnownSession: return "known session";
    case State::NoSessionKey: return "no session key";
  }
  return "";
}

class IdentityRedactionTest : public ::testing::Test {
 protected:
  // Wiring is process-wide, so it is done once, before the first test of the suite.
  static void SetUpTestSuite() {
    StartupSeams seams;
    WireAll(seams);
  }
  // Sessions, the global policy and the per-app table are shared by the whole process, so they are
  // set afresh for each test. The table's key "shop" must equal the IdentifiedApp that Record
  // sets.
  void SetUp() override {
    Hashing("hashed");
    Sessions().Clear();
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(
        ReadGetPerAppGlobalPolicy(*testing::PolicyObject("shop", R"({"globalconfig":{}})")));
    PublishPerAppConfigTable(table);
  }
  // Publishes an empty table, not a null one, and puts hashing back, so a test that ended under
  // "none" leaves nothing to later suites.
  void TearDown() override {
    Sessions().Clear();
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    Hashing("hashed");
  }
  // "hashed", "unhashed" ("hash-tokens" "no") or "none" (the hash type).
  static void Hashing(std::string_view setting) {
    // "none" keeps "hash-tokens" at "yes", so the hash type alone is what changes: the policy
    // becomes {"globalconfig":{"hash-tokens":"yes","token-redaction-hash-type":"none"}}. A failed
    // assertion below returns from this helper, not from the test that called it.
    InitGlobalConfig();
    std::string gc = R"({"globalconfig":{"hash-tokens":")";
    gc += setting == "unhashed" ? "no\"" : "yes\"";
    if (setting == "none") gc += R"(,"token-redaction-hash-type":"none")";
    gc += "}}";
    ASSERT_TRUE(UpdateGlobalPolicy(*testing::PolicyObject("global", gc)));
  }
  static ModulePolicyObjType Policy(const MetaDataType& user_loc) {
    auto cfg = std::make_shared<SessionPerAppConfigType>();
    cfg->ReqMetadataConfig["*"]["session_key"] = {Loc(MetaDataLocation::RequestHeader, "X-Session")};
    // Loc turns redaction on; it is cleared here so that the user's location is the one marked for
    // redaction.
    cfg->ReqMetadataConfig["*"]["session_key"][0].Redact = false;
    cfg->ReqMetadataConfig["*"]["user_id"] = {user_loc};
    ModulePolicyObjType p;
    p.PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(std::move(cfg));
    return p;
  }
  // Without a session the X-Session header is left out, which leaves the handler no session key to
  // find.
  static NormalizedMsgInfo Record(const Kind& kind, bool with_session) {
    NormalizedMsgInfo rec;
    rec.Id = "r";
    rec.IdentifiedApp = "shop";
    rec.APIString = "GET /cart";
    rec.HTTPReq.Method = "GET";
    rec.ValidHTTPReq = true;
    rec.SendCompleteMsg = true;
    if (with_session) rec.HTTPReq.CannonicalHeaders["X-Session"] = {"sid-1"};
    kind.put(rec);
    return rec;
  }
};

// Runs 3 settings by 4 kinds by 3 states, 36 cases. In each, the handler lists the credential's
// location and metaDataPerformRedaction then rewrites the field, so the two calls must keep this
// order.
TEST_F(IdentityRedactionTest, EveryRecordOfASessionIsRedactedAlike) {
  for (const char* setting : {"hashed", "unhashed", "none"}) {
    Hashing(setting);
    for (const Kind& kind : Kinds()) {
      for (State state : {State::NewSession, State::KnownSession, State::NoSessionKey}) {
        SCOPED_TRACE(std::string(setting) + ", " + kind.name + ", " + StateName(state));
        // All cases share the session key "sid-1"; without the clearing, a "new session" case
        // would meet the session left by the case before.
        Sessions().Clear();
        const ModulePolicyObjType policy = Policy(kind.loc);
        if (state == State::KnownSession) {
          // The session's first record teaches the session its user.
          NormalizedMsgInfo first = Record(kind, true);
          sessionDataHandler(nullptr, nullptr, first, nullptr, policy);
          ASSERT_FALSE(first.UserId.empty());
        }
        NormalizedMsgInfo rec = Record(kind, state != State::NoSessionKey);
        sessionDataHandler(nullptr, nullptr, rec, nullptr, policy);
        // Confirms that the case really took the path its state names.
        EXPECT_EQ(rec.SessionKey.empty(), state == State::NoSessionKey);
        metaDataPerformRedaction(rec);
        const std::string got = kind.read(rec);
        // The setting is a char pointer, so it is wrapped to compare text and not addresses. Both
        // "unhashed" and "none" expect the marker.
        EXPECT_EQ(got, std::string_view(setting) == "hashed" ? kind.hashed : kind.marker);
        EXPECT_EQ(got.find(kind.clear), std::string::npos) << got;
      }
    }
  }
}

// A session's later records list the location without asking the
// metadata library for the user again.
TEST_F(IdentityRedactionTest, AKnownSessionKeepsItsUserAndStillLists) {
  const Kind kind = Kinds()[0];
  const ModulePolicyObjType policy = Policy(kind.loc);
  NormalizedMsgInfo first = Record(kind, true);
  sessionDataHandler(nullptr, nullptr, first, nullptr, policy);
  EXPECT_EQ(first.UserId, "alice");
  // "session_created" tells the two paths apart: the record that opens the session carries it, the
  // next one must not.
  EXPECT_EQ(first.HTTPReq.SessionMetaData.count("session_created"), 1u);
  NormalizedMsgInfo second = Record(kind, true);
  second.HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer " + kJwt};
  sessionDataHandler(nullptr, nullptr, second, nullptr, policy);
  EXPECT_EQ(second.UserId, "alice");
  EXPECT_EQ(second.HTTPReq.SessionMetaData.count("session_created"), 0u);
  EXPECT_EQ(second.HTTPReq.SessionMetaData.count("user_id_source"), 1u);  // from the session
  // Stops the test here if the entry is absent, because at() below would throw.
  ASSERT_EQ(second.MetaDataRedactionList.count("1.Authorization"), 1u);
  EXPECT_EQ(second.MetaDataRedactionList.at("1.Authorization").Hash, SessionKeyHashSha256(kSignature));
}

// A token at a redacted location that does not parse as the location's
// kind still leaves the record only as a marker.
TEST_F(IdentityRedactionTest, AnUnparsedTokenGetsTheMarker) {
  const MetaDataType loc = Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::jwt, "sub");
  const ModulePolicyObjType policy = Policy(loc);
  NormalizedMsgInfo rec = Record(Kinds()[0], true);
  // Replaces the JWT that Record put in. With no dots there are no claims to read, so no user is
  // found, and the marker is expected although the fixture has hashing on.
  rec.HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer opaque-secret-token"};
  sessionDataHandler(nullptr, nullptr, rec, nullptr, policy);
  EXPECT_TRUE(rec.UserId.empty());
  metaDataPerformRedaction(rec);
  EXPECT_EQ(FirstHeader(rec, "Authorization"), "[REDACTED][Type:bearer.jwt]");
}

// With the application's redaction off, nothing is listed.
TEST_F(IdentityRedactionTest, RedactionOffListsNothing) {
  // Replaces the table that SetUp published. The location itself still has Redact set, so the
  // application's setting has to win over it.
  auto table = std::make_shared<PerAppConfigTable>();
  (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(
      ReadGetPerAppGlobalPolicy(*testing::PolicyObject("shop", R"({"globalconfig":{"redaction":"no"}})")));
  PublishPerAppConfigTable(table);
  const Kind kind = Kinds()[1];
  const ModulePolicyObjType policy = Policy(kind.loc);
  // Two records with one session key cover both the opening of a session and its reuse.
  NormalizedMsgInfo first = Record(kind, true), second = Record(kind, true);
  sessionDataHandler(nullptr, nullptr, first, nullptr, policy);
  sessionDataHandler(nullptr, nullptr, second, nullptr, policy);
  EXPECT_TRUE(first.MetaDataRedactionList.empty());
  EXPECT_TRUE(second.MetaDataRedactionList.empty());
}

}  // namespace
}  // namespace dorrik
