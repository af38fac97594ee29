/*
 * Checks the path from a parsed token to the redacted record. Found parses a value and lists its
 * location, and metaDataPerformRedaction then rewrites the record, whose headers, query, bodies
 * and counters are compared. The fixture publishes global and per-application settings for the
 * whole process, so TearDown puts empty ones back. Hashing is off by default here, which makes the
 * expected text a fixed marker; tests that need a hash turn hashing on or set the hash themselves.
 */
#include "personaldata/metadata/redaction.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/json/base64.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/token_parse.h"

namespace dorrik {
namespace {

// Encodes with the URL-safe base64 alphabet and no padding, as the parts of a JWT require.
std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

std::string Jwt() { return B64(R"({"alg":"HS256"})") + "." + B64(R"({"sub":"alice"})") + ".c2ln"; }

MetaDataType Loc(MetaDataLocation where, std::string sub, MetaDataTokenType type = MetaDataTokenType::MetaDataTokenRaw,
                 bool redact = true) {
  MetaDataType m;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.Type = type;
  m.Redact = redact;
  // Searching for "ookie" accepts both "Cookie.sid" and "cookie.sid" without a case-insensitive
  // search.
  m.IsCookie = m.SubLocation.find("ookie") != std::string::npos;
  return m;
}

class RedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Global(R"({"hash-tokens":"no"})");
    // Empty settings are enough for "shop" to have redaction on; an application absent from the
    // table has it off.
    App(R"({})");
    rec_.Id = "r1";
    rec_.IdentifiedApp = "shop";
    rec_.ValidHTTPReq = true;
    // Body redaction depends on this flag, so it is on unless a test clears it.
    rec_.SendCompleteMsg = true;
  }
  void TearDown() override {
    Global("{}");
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
  }
  static void Global(const std::string& globalconfig) {
    // The hashing test counts on a later call with "{}" undoing the "hash-tokens" value that SetUp
    // gave.
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":)" + globalconfig + "}"));
  }
  // The application "shop" with these "globalconfig" settings.
  static void App(const std::string& globalconfig) {
    // Each call publishes a new table holding "shop" alone, so settings from an earlier call do
    // not add up.
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(
        ReadGetPerAppGlobalPolicy(*testing::PolicyObject("shop", R"({"globalconfig":)" + globalconfig + "}")));
    PublishPerAppConfigTable(table);
  }
  // What the identity lookup does with a value found at `loc`: parse it,
  // and list the location when the parse succeeded.
  void Found(const MetaDataType& loc, std::string_view value) {
    const MetaDataTokenResult r = metaDataParseGetAndCacheToken(rec_, value, "user_id", loc);
    // A failed ASSERT leaves only this helper; the calling test carries on with the location
    // unlisted.
    ASSERT_FALSE(r.error) << *r.error;
    // The result is passed on whatever the settings say, since the called function itself decides
    // whether to list.
    metaDataUpdateRedactionList(rec_, &loc, r.scheme, r.type, r.hash);
  }
  NormalizedMsgInfo rec_;
};

// The marker joins the scheme and the token form: a JWT after "Bearer" is "bearer.jwt" and one
// without a scheme is "jwt". An opaque value takes the scheme alone, or "custom" when it has none.
TEST_F(RedactionTest, HeaderMarkersNameTheTokenForm) {
  const struct {
    std::string value;
    MetaDataTokenType type;
    std::string want;
  } cases[] = {
      {"Bearer " + Jwt(), MetaDataTokenType::jwt, "[REDACTED][Type:bearer.jwt]"},
      {"Bearer opaque123", MetaDataTokenType::MetaDataTokenRaw, "[REDACTED][Type:bearer]"},
      {"opaque123", MetaDataTokenType::MetaDataTokenRaw, "[REDACTED][Type:custom]"},
      {Jwt(), MetaDataTokenType::jwt, "[REDACTED][Type:jwt]"},
      {"Basic YWxpY2U6cHc=", MetaDataTokenType::MetaDataTokenRaw, "[REDACTED][Type:basic]"},  // alice:pw
  };
  for (const auto& c : cases) {
    rec_ = NormalizedMsgInfo{};
    // A fresh record has lost its application and flags, so the set-up runs again for each case;
    // without the application nothing would be listed.
    SetUp();
    rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {c.value, "second"}}};
    const uint64_t before = Get(MetaDataStats.HeaderRedactions);
    Found(Loc(MetaDataLocation::RequestHeader, "Authorization", c.type), c.value);
    // Checked before the redaction runs, so a fault in listing is not mistaken for one in
    // rewriting.
    ASSERT_EQ(rec_.MetaDataRedactionList.count("1.Authorization"), 1u) << c.value;
    metaDataPerformRedaction(rec_);
    // Only the first value is replaced.
    EXPECT_EQ(rec_.HTTPReq.CannonicalHeaders["Authorization"], (std::vector<std::string>{c.want, "second"}));
    EXPECT_EQ(Get(MetaDataStats.HeaderRedactions), before + 1);
  }
}

TEST_F(RedactionTest, HashReplacesTheTokenWhenHashingIsOn) {
  Global("{}");  // "hash-tokens" absent: on, with sha256
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Bearer opaque123"}}};
  rec_.HTTPResp.CannonicalHeaders = {{"X-Token", {"opaque456"}}};
  Found(Loc(MetaDataLocation::RequestHeader, "Authorization"), "Bearer opaque123");
  Found(Loc(MetaDataLocation::ResponseHeader, "X-Token"), "opaque456");
  metaDataPerformRedaction(rec_);
  // A sha256 digest has 32 bytes, hence 64 hexadecimal digits. regex_match must cover the entire
  // value, so no part of the token can remain beside the hash.
  const std::regex hash("hash:[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(rec_.HTTPReq.CannonicalHeaders["Authorization"][0], hash))
      << rec_.HTTPReq.CannonicalHeaders["Authorization"][0];
  EXPECT_TRUE(std::regex_match(rec_.HTTPResp.CannonicalHeaders["X-Token"][0], hash));
  // Different tokens must keep different hashes, so that they can still be told apart after
  // redaction.
  EXPECT_NE(rec_.HTTPReq.CannonicalHeaders["Authorization"][0], rec_.HTTPResp.CannonicalHeaders["X-Token"][0]);
}

TEST_F(RedactionTest, CookieIsRewrittenInPlace) {
  const struct {
    std::string header, want;
  } cases[] = {
      {"a=1; SID=xyz; flag", "a=1; sid=[REDACTED][Type:custom]; flag"},
      // Malformed pairs are dropped, quotes dropped, spacing normalized.
      {"a=\"q\";bad name=2;  sid=xyz ;b=", "a=q; sid=[REDACTED][Type:custom]; b"},
      // No cookie of that name: the others are written again as read.
      {"a=1;b=2", "a=1; b=2"},
  };
  for (const auto& c : cases) {
    rec_.MetaDataRedactionList.clear();
    rec_.HTTPReq.CannonicalHeaders = {{"Cookie", {c.header}}};
    // The value is handed over directly and not read from the header, so the entry is listed even
    // in the case whose header has no such cookie.
    Found(Loc(MetaDataLocation::RequestHeader, "Cookie.sid"), "xyz");
    metaDataPerformRedaction(rec_);
    EXPECT_EQ(rec_.HTTPReq.CannonicalHeaders["Cookie"][0], c.want) << c.header;
  }
  // A header that is missing or has no value is left alone.
  rec_.HTTPReq.CannonicalHeaders = {{"Cookie", {}}};
  // The entry of the last case is still listed, so this run does reach the header with its empty
  // value list instead of stopping at an empty redaction list.
  metaDataPerformRedaction(rec_);
  EXPECT_TRUE(rec_.HTTPReq.CannonicalHeaders["Cookie"].empty());
}

TEST_F(RedactionTest, QueryParameterAndRebuiltQuery) {
  // The pairs start out as b, a, b, c to show that the rebuilt text follows the order of the
  // names.
  rec_.HTTPReq.Query = "b=1&a=x%26y&b=2&c=%3D";
  rec_.QueryParams = {{"a", {"x&y"}}, {"b", {"1", "2"}}, {"c", {"="}}};
  Found(Loc(MetaDataLocation::RequestQuery, "b"), "1");
  metaDataPerformRedaction(rec_);
  // Both values of b are gone, although only "1" was parsed as a token.
  EXPECT_EQ(rec_.QueryParams["b"], (std::vector<std::string>{"[REDACTED]"}));
  // Keys in order; encoded separators inside values stay encoded.
  EXPECT_EQ(rec_.HTTPReq.Query, "a=x%26y&b=[REDACTED]&c=%3D");

  // With a hash the value is "hash:" and the hash.
  rec_.MetaDataRedactionList.begin()->second.Hash = "abc";
  // The parameter already holds the marker from the first run; running the list again simply
  // overwrites it with the hash form.
  metaDataPerformRedaction(rec_);
  EXPECT_EQ(rec_.HTTPReq.Query, "a=x%26y&b=hash:abc&c=%3D");

  // A listed parameter the record lacks is counted; the query stays.
  rec_.MetaDataRedactionList.clear();
  const uint64_t failed = Get(MetaDataStats.QueryRedactionFailed);
  // Listing does not look at the record, so the missing parameter is noticed only when the list is
  // applied.
  Found(Loc(MetaDataLocation::RequestQuery, "zz"), "v");
  metaDataPerformRedaction(rec_);
  EXPECT_EQ(Get(MetaDataStats.QueryRedactionFailed), failed + 1);
  EXPECT_EQ(rec_.HTTPReq.Query, "a=x%26y&b=hash:abc&c=%3D");
}

TEST_F(RedactionTest, SkipQueryHashRedactionKeepsTheQuery) {
  Global(R"({"hash-tokens":"no","skip-query-hash-redaction":"yes"})");
  rec_.HTTPReq.Query = "uid=u1";
  rec_.QueryParams = {{"uid", {"u1"}}};
  Found(Loc(MetaDataLocation::RequestQuery, "uid"), "u1");
  metaDataPerformRedaction(rec_);
  EXPECT_EQ(rec_.HTTPReq.Query, "uid=u1");
  // The parameter map has to stay as well, since the query text is rebuilt from it.
  EXPECT_EQ(rec_.QueryParams["uid"], (std::vector<std::string>{"u1"}));
}

TEST_F(RedactionTest, ListingNeedsRedactionOnAndARedactLocation) {
  const auto loc = Loc(MetaDataLocation::RequestHeader, "Authorization");
  // "redaction" "no": nothing listed, each attempt counted.
  App(R"({"redaction":"no"})");
  uint64_t skipped = Get(MetaDataStats.RedactionGloballySkipped);
  Found(loc, "tok");
  Found(loc, "tok");
  EXPECT_TRUE(rec_.MetaDataRedactionList.empty());
  EXPECT_EQ(Get(MetaDataStats.RedactionGloballySkipped), skipped + 2);
  // An application without settings, and a record without one, count as off.
  App("{}");
  // "shop" has redaction on again at this point, so the next two skips come from the application
  // name alone: one is unknown, the other empty.
  rec_.IdentifiedApp = "other";
  Found(loc, "tok");
  rec_.IdentifiedApp = "";
  Found(loc, "tok");
  EXPECT_TRUE(rec_.MetaDataRedactionList.empty());
  // Two skips from the "no" setting and one for each of the two names make four.
  EXPECT_EQ(Get(MetaDataStats.RedactionGloballySkipped), skipped + 4);
  // On, but the location does not ask for it, or there is no location.
  rec_.IdentifiedApp = "shop";
  const uint64_t not_enabled = Get(MetaDataStats.RedactionLocationNotEnabled);
  Found(Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::MetaDataTokenRaw, false), "tok");
  // Without a location there is nothing to list, yet the call is counted like the one before it,
  // which gives the two expected below.
  metaDataUpdateRedactionList(rec_, nullptr, {}, {}, "");
  EXPECT_TRUE(rec_.MetaDataRedactionList.empty());
  EXPECT_EQ(Get(MetaDataStats.RedactionLocationNotEnabled), not_enabled + 2);
  // A later entry under the same key replaces the earlier one.
  metaDataUpdateRedactionList(rec_, &loc, MetaDataTokenSchemeType::bearer, {}, "h1");
  metaDataUpdateRedactionList(rec_, &loc, MetaDataTokenSchemeType::basic, {}, "h2");
  ASSERT_EQ(rec_.MetaDataRedactionList.size(), 1u);
  EXPECT_EQ(rec_.MetaDataRedactionList["1.Authorization"].Hash, "h2");
  EXPECT_EQ(rec_.MetaDataRedactionList["1.Authorization"].DetectedType.Scheme, MetaDataTokenSchemeType::basic);
}

TEST_F(RedactionTest, JsonBodiesOnlyWithTheCompleteMessage) {
  rec_.ValidHTTPResp = true;
  rec_.HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  rec_.HTTPReq.Body = R"({"auth":{"token":"t1"},"n":1})";
  rec_.HTTPResp.ContentType = ContentIdentifierType::ContentJSON;
  rec_.HTTPResp.Body = R"({"items":[{"tok":"t2"}]})";
  rec_.HTTPReq.CannonicalHeaders = {{"X-Key", {"k1"}}};
  Found(Loc(MetaDataLocation::RequestBody, "auth.token"), "t1");
  // A number in the path selects an array element: "items.0.tok" is the member tok of the first
  // item.
  Found(Loc(MetaDataLocation::ResponseBody, "items.0.tok"), "t2");
  Found(Loc(MetaDataLocation::RequestHeader, "X-Key"), "k1");

  // Not sent complete: bodies kept and counted, headers still redacted.
  rec_.SendCompleteMsg = false;
  // The copy takes the list with it, which leaves the original record and its list for the
  // complete run below.
  NormalizedMsgInfo partial = rec_;
  const uint64_t skipped = Get(MetaDataStats.SkippedBodyHashing);
  metaDataPerformRedaction(partial);
  EXPECT_EQ(partial.HTTPReq.Body, rec_.HTTPReq.Body);
  EXPECT_EQ(partial.HTTPResp.Body, rec_.HTTPResp.Body);
  // One skip for the request body and one for the response body; the header entry does not depend
  // on the flag.
  EXPECT_EQ(Get(MetaDataStats.SkippedBodyHashing), skipped + 2);
  EXPECT_EQ(partial.HTTPReq.CannonicalHeaders["X-Key"][0], "[REDACTED][Type:custom]");

  rec_.SendCompleteMsg = true;
  const uint64_t done = Get(MetaDataStats.BodyRedactions);
  metaDataPerformRedaction(rec_);
  EXPECT_EQ(rec_.HTTPReq.Body, R"({"auth":{"token":"[REDACTED][Type:custom]"},"n":1})");
  EXPECT_EQ(rec_.HTTPResp.Body, R"({"items":[{"tok":"[REDACTED][Type:custom]"}]})");
  EXPECT_EQ(Get(MetaDataStats.BodyRedactions), done + 2);

  // A path the body does not hold: counted, the body kept.
  NormalizedMsgInfo missing = rec_;
  // Only the request body loses its path. The response body still has its member and is set to the
  // same marker again, so exactly one failure is expected. The edit must not create the absent
  // "auth.token".
  missing.HTTPReq.Body = R"({"other":1})";
  const uint64_t failed = Get(MetaDataStats.BodyRedactionFailed);
  metaDataPerformRedaction(missing);
  EXPECT_EQ(missing.HTTPReq.Body, R"({"other":1})");
  EXPECT_EQ(Get(MetaDataStats.BodyRedactionFailed), failed + 1);
}

TEST_F(RedactionTest, BodiesOfOtherKindsAndPathParametersStay) {
  rec_.ValidHTTPResp = true;
  rec_.HTTPReq.ContentType = ContentIdentifierType::ContentForm;
  rec_.HTTPReq.Body = "token=t1";
  rec_.HTTPResp.ContentType = ContentIdentifierType::ContentXML;
  rec_.HTTPResp.Body = "<a>t2</a>";
  rec_.PathParams = {{"id", "42"}};
  Found(Loc(MetaDataLocation::RequestBody, "token"), "t1");
  Found(Loc(MetaDataLocation::ResponseBody, "a"), "t2");
  Found(Loc(MetaDataLocation::RequestPath, "id"), "42");
  const uint64_t unsupported = Get(MetaDataStats.FormRedactionUnsupported);
  metaDataPerformRedaction(rec_);
  EXPECT_EQ(rec_.HTTPReq.Body, "token=t1");
  EXPECT_EQ(rec_.HTTPResp.Body, "<a>t2</a>");
  EXPECT_EQ(rec_.PathParams["id"], "42");
  // Three locations are listed but the count rises by two: the form and XML bodies are counted,
  // the path parameter is not.
  EXPECT_EQ(Get(MetaDataStats.FormRedactionUnsupported), unsupported + 2);
}

TEST_F(RedactionTest, HeaderInRedactionList) {
  Found(Loc(MetaDataLocation::RequestHeader, "Cookie.sid"), "x");
  Found(Loc(MetaDataLocation::ResponseHeader, "X-Token"), "y");
  // The entry is for "Cookie.sid", yet the question is about the header, so the part before the
  // dot must match. The side and the letter case matter too, as the next two checks show.
  EXPECT_TRUE(metaDataHeaderInRedactionList(rec_, "Cookie", false));
  EXPECT_FALSE(metaDataHeaderInRedactionList(rec_, "Cookie", true));
  EXPECT_FALSE(metaDataHeaderInRedactionList(rec_, "cookie", false));
  EXPECT_TRUE(metaDataHeaderInRedactionList(rec_, "X-Token", true));
  EXPECT_FALSE(metaDataHeaderInRedactionList(rec_, "X-Token", false));
}

}  // namespace
}  // namespace dorrik
