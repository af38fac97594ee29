/*
 * Tests the kid check from its text functions up to its effect on a record. Plain kids go to
 * checkJWTKidTraversal and whole tokens to extractJWTKid; after that, tokens are placed in a
 * record's TokenData and BrokenUserAuthCheckJWTKidTraversal runs over them. The fixture tests then
 * look at the alerts, the session metadata and the BrokenUserAuthStats counters, which outlive a
 * single test and so are cleared in SetUp.
 */
#include "identity/bua/jwt_kid.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/json/base64.h"
#include "core/stats/stats_records.h"
#include "identity/bua/bua_policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// Gives the unpadded URL-safe form, which the extractor requires; it refuses a header with "=" at
// its end.
std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

// A token whose header is `header` (JSON text).
std::string Token(const std::string& header) { return B64(header) + "." + B64(R"({"sub":"a"})") + ".c2ln"; }
// The kid is pasted into the JSON as it stands, so a backslash must arrive already escaped for
// JSON. The literal "..\\\\win" is ..\\win in the header and ..\win once parsed.
std::string KidToken(const std::string& kid) { return Token(R"({"alg":"HS256","kid":")" + kid + R"("})"); }

TEST(JwtKid, TraversalTable) {
  // Neighbouring rows mark the borders. One inner "/" passes ("keys/current") and a second one
  // does not ("a/b/c"); ".." without a "/" passes. An http address excuses its slashes but not a
  // backslash or an encoded dot pair. "gopher:x" lacks the "://" that the scheme test needs.
  struct Case {
    std::string kid;
    bool traversal;
  } cases[] = {
      {"../../etc/passwd", true},
      {"keys/current", false},
      {"a/b/c", true},
      {"/etc/passwd", true},
      {"./key", true},
      {"key\\..\\x", true},
      {"https://x/y", false},
      {"HTTP://x/y/z", false},
      {"https://x/y\\z", true},
      {"https://x/%2e%2e/z", true},
      {"file:///etc/passwd", true},
      {"FTP://host", true},
      {"gopher:x", false},
      {"..%2Fsecret", true},
      {"..", false},
      {"%2e%2e%2fkey", true},
      {"%252e%252e", true},
      {"%c0%ae", true},
      {"%C0%AE", true},
      {"key%00", true},
      {"key%2500", true},
      {std::string("key\0x", 5), true},
      {"a+b", false},
      {"%41BC", false},
      {"%zz/..", true},  // the raw text holds ".." and "/"
      {"%zz", false},    // no percent form, and the raw text is clean
      {"%2", false},
      {"", false},
      {"2024-key-1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(checkJWTKidTraversal(tc.kid), tc.traversal) << tc.kid;
  // Only the decoded form gives it away: "%2F" is found on the raw text
  // already, so a plain decode needs "+" to reach a traversal.
  EXPECT_FALSE(containsPathTraversal("a+/b"));
  // A blank changes nothing: the backslash alone decides.
  EXPECT_TRUE(containsPathTraversal("a b\\"));
}

TEST(JwtKid, KidExtraction) {
  struct Case {
    std::string token;
    std::string kid;
  } cases[] = {
      {KidToken("keys/current"), "keys/current"},
      {Token(R"({"kid":"a\/b\u002e"})"), "a/b."},
      {Token(R"({"kid":7})"), ""},
      {Token(R"({"kid":{"x":1}})"), ""},
      {Token(R"({"alg":"none"})"), ""},
      {Token(R"(["kid"])"), ""},
      {Token("not json"), ""},
      {B64(R"({"kid":"k"})") + ".payload", ""},
      {B64(R"({"kid":"k"})"), ""},
      {B64(R"({"kid":"k"})") + ".p.s.extra", "k"},
      {B64(R"({"kid":"k"} )") + "=.p.s", ""},  // padding is refused
      {"!!!.p.s", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(extractJWTKid(tc.token), tc.kid) << tc.token;
}

class JwtKidCheckTest : public ::testing::Test {
 protected:
  // The check itself does not read Enabled. APIString matters for the allow-list that is keyed by
  // API, and Severity is left at its default, "High".
  void SetUp() override {
    BrokenUserAuthStats.Clear();
    cfg_.Enabled = true;
    cfg_.Action = ModuleAction::Block;
    cfg_.JWTKidPathTraversalPolicyRuleID = 7003;
    rec_.ValidHTTPReq = true;
    rec_.APIString = "GET /shop/orders";
  }
  void AddToken(const std::string& name, const std::string& raw, MetaDataTokenType type = MetaDataTokenType::jwt) {
    auto t = std::make_shared<TokenDataType>();
    t->Present = true;
    t->DetectedType.Type = type;
    t->TokenRaw = raw;
    rec_.TokenData[name] = std::move(t);
  }
  // Looks the key up with find, so asking does not add it to the record; an empty list means that
  // nothing was noted.
  std::vector<std::string> Noted() {
    auto it = rec_.HTTPReq.SessionMetaData.find("jwt_kid_path_traversal");
    return it == rec_.HTTPReq.SessionMetaData.end() ? std::vector<std::string>{} : it->second.ToVector();
  }

  BrokenUserAuthConfigType cfg_;
  NormalizedMsgInfo rec_;
};

TEST_F(JwtKidCheckTest, ATraversalRaisesOneAlertAtOnce) {
  AddToken("Request.Header.Authorization", KidToken("../../etc/passwd"));
  // A second offending token must not add an alert: the walk stops at its first hit, and the alert
  // names that location.
  AddToken("Request.Header.X-Other", KidToken("../x"));
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  ASSERT_EQ(rec_.AlertInfo.size(), 1u);
  const AlertInfoType& a = rec_.AlertInfo[0];
  EXPECT_EQ(a.Rule, kRuleSmartAlert);
  EXPECT_EQ(a.SubCategory, alert_sub::Broken_User_Authentication);
  EXPECT_EQ(a.PolicyRuleID, 7003u);
  EXPECT_EQ(a.Action, ModuleAction::Block);
  EXPECT_TRUE(a.RelationshipId.empty());
  EXPECT_EQ(a.Data,
            R"({"BrokenUserAuth":{"details":"API was called with a JWT at \u003cRequest.Header.Authorization\u003e )"
            R"(containing a path traversal sequence in the kid header \u003c../../etc/passwd\u003e, indicating a )"
            R"(potential key file manipulation attack","name":"JWT kid path traversal","severity":"High",)"
            R"("summary":"API was called with a JWT containing a path traversal sequence in the kid header"}})");
  EXPECT_EQ(Noted(), std::vector<std::string>{"true"});
  EXPECT_EQ(Get(BrokenUserAuthStats.JWTKidPathTraversalDetected), 1u);
  EXPECT_EQ(Get(BrokenUserAuthStats.AlertsRaised), 1u);
}

// Each token is passed over for its own reason: a harmless kid, an http address, a type other than
// jwt despite a traversal, text with no kid, and a null entry.
TEST_F(JwtKidCheckTest, CleanKidsAndOtherTokensRaiseNothing) {
  AddToken("Request.Header.Authorization", KidToken("keys/current"));
  AddToken("Request.Header.X-Url", KidToken("https://x/y"));
  AddToken("Request.Header.X-Raw", KidToken("../../etc/passwd"), MetaDataTokenType::MetaDataTokenRaw);
  AddToken("Request.Header.X-Null", "");
  rec_.TokenData["Request.Header.X-Gone"] = nullptr;
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  EXPECT_TRUE(rec_.AlertInfo.empty());
  EXPECT_TRUE(Noted().empty());
  EXPECT_EQ(Get(BrokenUserAuthStats.JWTKidPathTraversalDetected), 0u);
}

TEST_F(JwtKidCheckTest, ASkippedKidDoesNotStopTheWalk) {
  cfg_.JWTKidSkipRegex = std::make_shared<const RE2>("^\\.\\./legacy");
  cfg_.Action = ModuleAction::Ignore;
  AddToken("Request.Header.A", KidToken("../legacy/key"));
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  // The only token so far matches the skip expression. It stays in the record for the second run,
  // which must go past it to reach the new one.
  EXPECT_TRUE(rec_.AlertInfo.empty());
  AddToken("Request.Header.B", KidToken("..\\\\win"));
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  ASSERT_EQ(rec_.AlertInfo.size(), 1u);
  // The alert is raised whatever the action, and carries it.
  EXPECT_EQ(rec_.AlertInfo[0].Action, ModuleAction::Ignore);
  // The kid holds one backslash, and the alert's JSON doubles it.
  EXPECT_NE(rec_.AlertInfo[0].Data.find(R"(\u003c..\\win\u003e)"), std::string::npos) << rec_.AlertInfo[0].Data;
}

TEST_F(JwtKidCheckTest, DisabledOrWhitelistedChecksLookAtNothing) {
  AddToken("Request.Header.Authorization", KidToken("../../etc/passwd"));
  cfg_.JWTKidTraversalCheckDisabled = true;
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  cfg_.JWTKidTraversalCheckDisabled = false;
  cfg_.WhiteList.Rule = {7003};
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  cfg_.WhiteList.Rule.clear();
  cfg_.WhiteList.APIRule["GET /shop/orders"] = {7003};
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  EXPECT_TRUE(rec_.AlertInfo.empty());
  // Three runs but a count of two: the disabled switch returns before the allow-lists are looked
  // at, while the rule list and the API's own list each count once.
  EXPECT_EQ(Get(BrokenUserAuthStats.WhiteListedRule), 2u);
  cfg_.WhiteList.APIRule.clear();
  // With every exemption gone the same token raises its alert, which proves that the silence
  // before came from the settings.
  BrokenUserAuthCheckJWTKidTraversal(rec_, cfg_);
  EXPECT_EQ(rec_.AlertInfo.size(), 1u);
}

}  // namespace
}  // namespace dorrik
