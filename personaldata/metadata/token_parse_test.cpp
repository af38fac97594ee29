#include "personaldata/metadata/token_parse.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/json/base64.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/metadata_names.h"
#include "record/metadata/token_data.h"

namespace dorrik {
namespace {

std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

std::string Jwt(std::string_view claims, std::string_view sig = "c2lnbmF0dXJl") {
  return B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(claims) + "." + std::string(sig);
}

MetaDataType Authorization(MetaDataTokenType type, std::string jwt_key = "") {
  MetaDataType m;
  m.Loc = MetaDataLocation::RequestHeader;
  m.SubLocation = "Authorization";
  m.Type = type;
  m.JWTKey = std::move(jwt_key);
  return m;
}

class TokenParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Global(R"({})");
    rec_.ValidHTTPReq = true;
  }
  void TearDown() override { Global(R"({})"); }
  static void Global(const std::string& globalconfig) {
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":)" + globalconfig + "}"));
  }
  std::vector<std::string> Meta(const std::string& key) {
    auto it = rec_.HTTPReq.SessionMetaData.find(key);
    return it == rec_.HTTPReq.SessionMetaData.end() ? std::vector<std::string>{} : it->second.ToVector();
  }
  NormalizedMsgInfo rec_;
};

TEST_F(TokenParseTest, BasicCredentials) {
  // The scheme word alone.
  auto r = metaDataParseGetAndCacheToken(rec_, "Basic", "user_id", Authorization(MetaDataTokenType::MetaDataTokenRaw));
  EXPECT_EQ(r.error, "Invalid basic token");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(Meta("InvBasicType"), (std::vector<std::string>{"true"}));
  EXPECT_TRUE(rec_.TokenData.empty());

  // User and password: the user name stands, fresh and saved; never the
  // encoded credentials.
  const std::string creds = "YWxpY2U6czNjcmV0";  // alice:s3cret
  const auto loc = Authorization(MetaDataTokenType::MetaDataTokenRaw);
  r = metaDataParseGetAndCacheToken(rec_, "Basic " + creds, "user_id", loc);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "alice");
  EXPECT_EQ(r.scheme, MetaDataTokenSchemeType::basic);
  EXPECT_EQ(r.type, MetaDataTokenType::MetaDataTokenRaw);
  const TokenDataType* e = metaDataGetSavedTokenData(rec_, loc.Loc, loc.SubLocation);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->TokenParsed, R"({"username":"alice"})");
  EXPECT_EQ(e->TokenRaw, creds);
  EXPECT_EQ(e->Signature, creds);
  EXPECT_EQ(_metaDataTokenFormatToString(e->DetectedType), "basic");
  r = metaDataParseGetAndCacheToken(rec_, "Basic " + creds, "session_key", loc);
  EXPECT_EQ(r.value, "alice");
  EXPECT_EQ(e->KeyNames, (std::vector<std::string>{"user_id", "session_key"}));

  // Bad base64 is an error; credentials without ":" save nothing.
  NormalizedMsgInfo other;
  const uint64_t decode_errs = Get(MetaDataStats.BasicTokenDecodeErr);
  r = metaDataParseGetAndCacheToken(other, "Basic !!!!", "user_id", loc);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(Get(MetaDataStats.BasicTokenDecodeErr), decode_errs + 1);
  r = metaDataParseGetAndCacheToken(other, "Basic YWxpY2U=", "user_id", loc);  // alice
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "");
  EXPECT_TRUE(other.TokenData.empty());
}

TEST_F(TokenParseTest, BearerTokens) {
  // A raw-type location: the token after the scheme word, nothing saved.
  auto r = metaDataParseGetAndCacheToken(rec_, "Bearer opaque-key", "session_key",
                                         Authorization(MetaDataTokenType::MetaDataTokenRaw));
  EXPECT_EQ(r.value, "opaque-key");
  EXPECT_EQ(r.scheme, MetaDataTokenSchemeType::bearer);
  EXPECT_EQ(r.type, MetaDataTokenType::MetaDataTokenRaw);
  EXPECT_EQ(r.hash, SessionKeyHashSha256("opaque-key"));  // the default hash
  EXPECT_TRUE(rec_.TokenData.empty());

  r = metaDataParseGetAndCacheToken(rec_, "Bearer", "session_key", Authorization(MetaDataTokenType::jwt));
  EXPECT_EQ(r.error, "Invalid bearer token");
  EXPECT_EQ(Meta("InvBearerType"), (std::vector<std::string>{"true"}));

  // A JWT with a claim key: the claim; the entry keeps the token without
  // the scheme word.
  const std::string jwt = Jwt(R"({"sub":"alice","role":"admin","a":{"z":1,"b":2}})");
  const auto loc = Authorization(MetaDataTokenType::jwt, "sub");
  std::string snippet;
  r = metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "session_key", loc, &snippet);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "alice");
  EXPECT_EQ(r.type, MetaDataTokenType::jwt);
  EXPECT_EQ(snippet, "");  // only user ids get one
  ASSERT_EQ(rec_.TokenData.count("Request.Header.Authorization"), 1u);
  const TokenDataType& e = *rec_.TokenData.at("Request.Header.Authorization");
  EXPECT_EQ(e.TokenRaw, jwt);
  EXPECT_EQ(e.Signature, "c2lnbmF0dXJl");
  EXPECT_EQ(e.TokenParsed, R"({"a":{"b":2,"z":1},"role":"admin","sub":"alice"})");
  EXPECT_EQ(_metaDataTokenFormatToString(e.DetectedType), "bearer.jwt");

  // A second item at the same location reuses the entry.
  r = metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "user_role", Authorization(MetaDataTokenType::jwt, "role"));
  EXPECT_EQ(r.value, "admin");
  EXPECT_EQ(e.KeyNames, (std::vector<std::string>{"session_key", "user_role"}));
  // Without a claim key the signature stands for the token.
  r = metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "session_key", Authorization(MetaDataTokenType::jwt));
  EXPECT_EQ(r.value, "c2lnbmF0dXJl");

  // A malformed JWT under a claim key gives no value.
  NormalizedMsgInfo other;
  r = metaDataParseGetAndCacheToken(other, "Bearer a.b", "session_key", loc);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.value, "");
}

// The header is checked without building it and the claims are sorted on
// the stack: both must answer as the full parse and a stable sort do.
TEST_F(TokenParseTest, HeadersAndSortedClaimsTable) {
  struct Case {
    std::string header;  // decoded
    std::string claims;  // decoded
    std::string error;   // empty: parsed
    std::string parsed;  // the sorted claims, when parsed
  };
  std::string many = "{", many_sorted = "{";
  for (int i = 40; i > 0; --i) many += (i < 40 ? "," : "") + std::string("\"k") + std::to_string(100 + i) + "\":" + std::to_string(i);
  for (int i = 1; i <= 40; ++i) many_sorted += (i > 1 ? "," : "") + std::string("\"k") + std::to_string(100 + i) + "\":" + std::to_string(i);
  many += ",\"k105\":\"again\"}";
  many_sorted += "}";
  many_sorted.replace(many_sorted.find("\"k105\":5"), 8, "\"k105\":\"again\"");
  const std::string bad_header = "token is malformed: could not JSON decode header";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<Case> cases = {
      {R"({"alg":"HS256"})", R"({"b":1,"a":2})", "", R"({"a":2,"b":1})"},
      {R"( {"alg":[1,2.5,{"x":null}],"t":true} )", R"({"z":{"y":[3,{"d":1,"c":2}]},"a":"s"})", "",
       R"({"a":"s","z":{"y":[3,{"c":2,"d":1}]}})"},
      {R"({})", R"({"b":1,"a":2,"b":3,"a":4,"c":0})", "", R"({"a":4,"b":3,"c":0})"},
      {R"({"alg":"x"})", many, "", many_sorted},
      {R"([{"alg":"x"}])", R"({"a":1})", bad_header, ""},
      {R"("alg")", R"({"a":1})", bad_header, ""},
      {R"(7)", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x"} x)", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x"}{})", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x",})", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x" // c
})", R"({"a":1})", bad_header, ""},
      {"{\"alg\":\"\xff\"}", R"({"a":1})", bad_header, ""},
      {R"({"alg":)" + deep + "}", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x")", R"({"a":1})", bad_header, ""},
      {"", R"({"a":1})", bad_header, ""},
      {R"({"alg":"x"})", R"([1])", "token is malformed: could not JSON decode claim", ""},
  };
  const auto loc = Authorization(MetaDataTokenType::jwt, "a");
  for (const Case& c : cases) {
    NormalizedMsgInfo rec;
    const std::string token = B64(c.header) + "." + B64(c.claims) + ".c2ln";
    const MetaDataJWTResult r =
        metaDataParseJWTToken(rec, token, "session_key", {MetaDataTokenSchemeType::bearer, MetaDataTokenType::jwt}, loc);
    EXPECT_EQ(r.error.value_or(""), c.error) << c.header << " " << c.claims;
    const TokenDataType* e = metaDataGetSavedTokenData(rec, loc.Loc, loc.SubLocation);
    EXPECT_EQ(e ? e->TokenParsed : "", c.parsed) << c.header << " " << c.claims;
  }
  // The scheme word and the token are split at single blanks.
  for (const auto& [header, value] : std::vector<std::pair<std::string, std::string>>{
           {"Bearer tok", "tok"}, {"Bearer  tok", ""}, {"Bearer tok extra", "tok"}, {"Bearer tok ", "tok"}}) {
    NormalizedMsgInfo rec;
    const auto r = metaDataParseGetAndCacheToken(rec, header, "session_key", Authorization(MetaDataTokenType::MetaDataTokenRaw));
    EXPECT_EQ(r.value, value) << header;
    EXPECT_FALSE(r.error) << header;
  }
}

TEST_F(TokenParseTest, CustomPrefixAndHashes) {
  Global(R"({"custom-token-prefix":"Tok","hash-tokens":"yes","token-redaction-hash-type":"fnv"})");
  const std::string jwt = Jwt(R"({"uid":"u-1"})");
  const auto loc = Authorization(MetaDataTokenType::jwt, "uid");
  auto r = metaDataParseGetAndCacheToken(rec_, "tOK  " + jwt, "session_key", loc);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "u-1");
  EXPECT_EQ(r.scheme, MetaDataTokenSchemeType::MetaDataTokenSchemeNone);
  EXPECT_EQ(r.hash, SessionKeyHashFnv1a("c2lnbmF0dXJl"));
  EXPECT_EQ(rec_.TokenData.at("Request.Header.Authorization")->TokenRaw, jwt);

  // Shorter than the prefix: parsed whole (and not a JWT).
  NormalizedMsgInfo other;
  r = metaDataParseGetAndCacheToken(other, "To", "session_key", loc);
  EXPECT_TRUE(r.error);

  // Raw values hash the value itself.
  r = metaDataParseGetAndCacheToken(other, "plain", "session_key", Authorization(MetaDataTokenType::MetaDataTokenRaw));
  EXPECT_EQ(r.value, "plain");
  EXPECT_EQ(r.hash, SessionKeyHashFnv1a("plain"));

  // With HashTokens off no hash at all.
  Global(R"({"hash-tokens":"no","token-redaction-hash-type":"fnv"})");
  NormalizedMsgInfo third;
  r = metaDataParseGetAndCacheToken(third, "Bearer " + jwt, "session_key", loc);
  EXPECT_EQ(r.value, "u-1");
  EXPECT_EQ(r.hash, "");
  EXPECT_EQ(third.TokenData.at("Request.Header.Authorization")->Hash, "");
}

TEST_F(TokenParseTest, ClaimAlignedSnippets) {
  const std::string payload = R"({"sub":"alice","x":1})";
  const std::string jwt = Jwt(payload);
  const std::string encoded = B64(payload);
  const struct {
    std::string token;
    std::string path;
    std::string want;
  } cases[] = {
      {jwt, "sub", encoded.substr(0, 20)},
      {"  bearer " + jwt, "sub", encoded.substr(0, 20)},
      {encoded, "sub", encoded.substr(0, 20)},  // a payload alone
      {jwt, "x", ""},                           // a number claim never matches
      {jwt, "none", ""},
      {"a.b.c", "sub", ""},
      {"", "sub", ""},
      {jwt, "", ""},
      {"!!", "sub", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " @ " + c.path);
    EXPECT_EQ(generateJWTClaimAlignedEncodedSnippet(c.token, c.path), c.want);
  }
  // The snippet is a piece of the payload as sent, also deeper in it.
  const std::string nested = R"({"iat":1700000000,"data":{"name":"bob"},"user":"carol"})";
  const std::string snip = generateJWTClaimAlignedEncodedSnippet(Jwt(nested), "data.name");
  EXPECT_FALSE(snip.empty());
  EXPECT_NE(B64(nested).find(snip), std::string::npos);

  // A user id from a claim brings its snippet along, under
  // "user_id_jwt_encoded" too.
  std::string out;
  auto r = metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "user_id", Authorization(MetaDataTokenType::jwt, "sub"),
                                         &out);
  EXPECT_EQ(r.value, "alice");
  EXPECT_EQ(out, encoded.substr(0, 20));
  EXPECT_EQ(Meta("user_id_jwt_encoded"), (std::vector<std::string>{encoded.substr(0, 20)}));

  // Claim lookups on the saved entry.
  const auto loc = Authorization(MetaDataTokenType::jwt, "sub");
  EXPECT_EQ(metaDataGetTokenFieldValue(rec_, "x", loc).value, "1");
  const uint64_t missing = Get(MetaDataStats.PathNotFoundCache);
  EXPECT_EQ(metaDataGetTokenFieldValue(rec_, "nope", loc).value, "");
  EXPECT_EQ(Get(MetaDataStats.PathNotFoundCache), missing + 1);
}

TEST_F(TokenParseTest, LogsCarryNoTokens) {
  testing::LogCapture log;
  const std::string jwt = Jwt(R"({"sub":"alice-secret"})", "c2VjcmV0c2ln");
  metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "user_id", Authorization(MetaDataTokenType::jwt, "sub"));
  metaDataParseGetAndCacheToken(rec_, "Basic !!bad", "user_id", Authorization(MetaDataTokenType::MetaDataTokenRaw));
  NormalizedMsgInfo other;
  metaDataParseGetAndCacheToken(other, "Bearer x.y.z", "user_id", Authorization(MetaDataTokenType::jwt, "sub"));
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("alice-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0c2ln"), std::string::npos) << line;
    EXPECT_EQ(line.find("!!bad"), std::string::npos) << line;
    EXPECT_EQ(line.find(jwt.substr(0, 20)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dorrik
