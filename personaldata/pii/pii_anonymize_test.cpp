/*
 * Pins the exact text written in place of personal values, and the counters and samples left
 * behind. The table tests call the replacement functions directly under different token-hash
 * settings. The fixture tests run an anonymizer over a record of the application "shop", then look
 * at the rewritten half, the statistics and the entry map. The global policy, the global counters
 * and the application caches are shared by the whole process, so tests set the hashing they need
 * first, and those that turn it off put it back at the end.
 */
#include "personaldata/pii/pii_anonymize.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/stats/stats_records.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik {
namespace {

namespace json = boost::json;

// Hashing follows the global policy, not the PIIConfigType handed to the replacement functions, so
// it has to be set here before a test expects a hash.
void SetHashTokens(bool on) {
  InitGlobalConfig();
  UpdateGlobalPolicy(*testing::PolicyObject(
      "global", std::string(R"({"globalconfig":{"hash-tokens":")") + (on ? "yes" : "no") + R"("}})"));
}

// The replacement functions add the "hash:" prefix; piiGetTokenHash returns the bare digest.
std::string H(std::string_view v) { return "hash:" + SessionKeyHashSha256(v); }

// "hashed": tokens hashed with SHA-256; "unhashed": "hash-tokens" "no";
// "none": hashed with the hash type "none".
void SetHashing(std::string_view setting) {
  InitGlobalConfig();
  std::string gc = R"({"globalconfig":{"hash-tokens":")";
  gc += setting == "unhashed" ? "no\"" : "yes\"";
  // "none" keeps "hash-tokens" at "yes", so that its result depends on the hash type alone. The
  // inner object is still open here and is closed by the next append.
  if (setting == "none") gc += R"(,"token-redaction-hash-type":"none")";
  gc += "}}";
  UpdateGlobalPolicy(*testing::PolicyObject("global", gc));
}

TEST(PIIReplacement, Tables) {
  SetHashTokens(true);
  PIIConfigType cfg;  // number mask '1'
  struct Case {
    const char* value;
    PIIMaskingInfo m;
    std::string query;
    std::string header;
  };
  // Masking keeps the length: a count past the end stops there, so 9 characters on "-42" mask
  // three bytes, the minus sign included. A header value that reads as a number takes the number
  // mask of cfg, which gives "111" where the query gives "***". Hash and redaction rows come out
  // the same for a count of 0 and a larger one.
  const Case cases[] = {
      {"secret", {'*', 3, anonymized}, "***ret", "***ret"},
      {"12345", {'*', 3, anonymized}, "***45", "11145"},   // a header number takes the number mask
      {"-42", {'*', 9, anonymized}, "***", "111"},
      {"ab", {'*', 9, anonymized}, "**", "**"},
      {"secret", {0, 3, anonymized}, "secret", "secret"},  // the header anonymizer skips these values
      {"secret", {'*', 3, disabled}, "secret", "secret"},
      {"secret", {'*', 3, redaction}, "[REDACTED][pii]", "[REDACTED][pii]"},
      {"secret", {'*', 0, redaction}, "[REDACTED][pii]", "[REDACTED][pii]"},
      {"secret", {'*', 0, hash}, H("secret"), H("secret")},
      {"secret", {'*', 2, hash}, H("secret"), H("secret")},
      {"Bearer tok", {'*', 2, hash}, H("tok"), H("tok")},
      {"secret", {0x263A, 2, anonymized}, "::cret", "::cret"},  // only the lowest byte, 0x3A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(piiQueryReplacement(c.value, c.m, 0), c.query);
    EXPECT_EQ(piiHeaderReplacement(c.value, c.m, 0, cfg), c.header);
  }
  // A header shorter than the start is masked from its beginning.
  EXPECT_EQ(piiHeaderReplacement("ab", {'*', 1, anonymized}, 5, cfg), "*b");

  // Without hashing, or with the hash type "none", a hash objective never
  // leaves the clear value in a query; a header gets the empty text.
  for (const char* setting : {"unhashed", "none"}) {
    SCOPED_TRACE(setting);
    SetHashing(setting);
    EXPECT_EQ(piiQueryReplacement("secret", {'*', 2, hash}, 0), "[REDACTED][pii]");
    EXPECT_EQ(piiQueryReplacement("secret", {'*', 0, hash}, 0), "[REDACTED][pii]");
    EXPECT_EQ(piiQueryReplacement("Bearer tok", {'*', 0, hash}, 0), "[REDACTED][pii]");
    EXPECT_EQ(piiHeaderReplacement("secret", {'*', 2, hash}, 0, cfg), "");
    // The character count decides what a header gets when no hash is available: the empty text
    // with 2, the fixed redaction text with 0.
    EXPECT_EQ(piiHeaderReplacement("secret", {'*', 0, hash}, 0, cfg), "[REDACTED][pii]");
  }
  // The policy outlives this test, so the loop's last setting, "none", must not leak into later
  // ones.
  SetHashing("hashed");
}

// The JSON table under the three hash settings: tokens hashed, hashing of
// tokens off, and the hash type "none" (whose "hash" would be the value).
// No hash or redaction objective ever leaves the value as sent.
TEST(PIIReplacement, JsonTable) {
  PIIConfigType cfg;
  struct Case {
    const char* value;
    bool number;
    PIIMaskingInfo m;
    std::optional<std::string> hashed, unhashed;  // "none" writes what `unhashed` does
  };
  const std::string R(kPIIRedacted);
  // std::nullopt means that the value stays untouched. The second row differs from that: a
  // replacement is returned, and it merely equals the input. Redacting a string with a count of 0
  // gives its hash while tokens are hashed and the fixed text otherwise, but a number gets the
  // fixed text either way. A mask of 0 holds back anonymizing only; the "alice" row with mask 0
  // and a hash objective is still hashed.
  const Case cases[] = {
      {"12345", true, {'*', 3, anonymized}, "11145", "11145"},
      {"12345", true, {'*', 0, anonymized}, "12345", "12345"},  // no character to mask
      {"12345", true, {0, 3, anonymized}, std::nullopt, std::nullopt},
      {"12345", true, {'*', 3, hash}, H("12345"), R},
      {"12345", true, {'*', 0, hash}, H("12345"), R},
      {"12345", true, {'*', 0, redaction}, R, R},
      {"12345", true, {'*', 3, redaction}, R, R},
      {"12345", true, {'*', 3, disabled}, std::nullopt, std::nullopt},
      {"alice", false, {'*', 2, redaction}, R, R},
      {"alice", false, {'*', 0, redaction}, H("alice"), R},
      {"alice", false, {'*', 2, hash}, H("alice"), R},
      {"alice", false, {0, 2, hash}, H("alice"), R},
      {"alice", false, {'x', 2, anonymized}, "xxice", "xxice"},
  };
  for (const char* setting : {"hashed", "unhashed", "none"}) {
    SetHashing(setting);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(setting) + " " + c.value + " " + std::to_string(static_cast<int>(c.m.objective)) +
                   " " + std::to_string(c.m.characters));
      // The string_view makes this a comparison of text; two const char pointers would be compared
      // by address.
      EXPECT_EQ(piiJSONReplacement(c.value, c.number, c.m, 0, cfg),
                std::string_view(setting) == "hashed" ? c.hashed : c.unhashed);
    }
  }
  SetHashing("hashed");
}

TEST(PIITokenHash, Schemes) {
  SetHashTokens(true);
  PIIGlobalStats.Clear();
  // Only the second word is the token, so "def" does not change the hash.
  EXPECT_EQ(piiGetTokenHash("Bearer abc def"), SessionKeyHashSha256("abc"));
  // The scheme name matches in lower case too.
  EXPECT_EQ(piiGetTokenHash("basic dXNlcg=="), SessionKeyHashSha256("dXNlcg=="));
  EXPECT_EQ(piiGetTokenHash("plain"), SessionKeyHashSha256("plain"));
  EXPECT_EQ(Get(PIIGlobalStats.InvalidTokenScheme), 0u);
  EXPECT_EQ(piiGetTokenHash("Bearer"), "");
  // The leading "Bearer" is enough to make this a Bearer value, even with no space after it;
  // lacking a second part, it counts as invalid instead of being hashed whole.
  EXPECT_EQ(piiGetTokenHash("BearerXYZ"), "");
  EXPECT_EQ(Get(PIIGlobalStats.InvalidTokenScheme), 2u);
  for (const char* setting : {"unhashed", "none"}) {
    SCOPED_TRACE(setting);
    SetHashing(setting);
    // Switched-off hashing shows as an empty result, the same as a missing token.
    EXPECT_EQ(piiGetTokenHash("Bearer abc"), "");
    EXPECT_EQ(piiGetTokenHash("plain"), "");
  }
  SetHashing("hashed");
}

// One application with one endpoint's static cache, and a record for it.
class PIIAnonymizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHashTokens(true);
    // The reset has to come before cache_ is fetched below. In the other order cache_ would be a
    // cache no longer registered for "shop", and Hits would look at a newly made one.
    piiResetCachesForTest();
    PIIGlobalStats.Clear();
    // One type for each objective, so a test picks the treatment by the type it gives to Info:
    // "alice" as EMAIL becomes "***ce", as TOKEN its hash, as SSN the redaction text.
    cfg_.PIIEntityConfigMap["EMAIL"] = {'*', 3, anonymized};
    cfg_.PIIEntityConfigMap["TOKEN"] = {'*', 4, hash};
    cfg_.PIIEntityConfigMap["SSN"] = {'#', 0, redaction};
    cache_ = PIIGetCacheStatic("shop").piiAPICacheStatic;
    rec_.IdentifiedApp = "shop";
    // piiGetURI returns a non-empty APIString unchanged, which lets Hits use it as the key of the
    // statistics.
    rec_.APIString = "POST /users";
    rec_.ValidHTTPReq = true;
    rec_.PII.ValidData[0].isValidHeader = true;
    rec_.PII.ValidData[1].isValidHeader = true;
  }
  void TearDown() override { piiResetCachesForTest(); }

  // Builds an entry map from pairs of path and PII type. GenJSONPath repeats the key because the
  // statistics are filed under that field, not under the map key.
  static PIIAnonyInfoMap Info(std::initializer_list<std::pair<std::string, std::string>> entries) {
    PIIAnonyInfoMap m;
    for (const auto& [key, type] : entries) {
      PIIAnalyzerResult r;
      r.Score = 255;
      r.Type = type;
      r.GenJSONPath = key;
      m[key] = r;
    }
    return m;
  }
  // Returns 0 for an API or path never counted, so a missing entry fails a comparison instead of
  // crashing. `half` is 0 for the request and 1 for the response.
  uint64_t Hits(const std::string& path, int half = 0) {
    auto stats = PIIGetCacheStatic("shop").piiCacheStats;
    auto it = stats->CacheStats.find(rec_.APIString);
    if (it == stats->CacheStats.end()) return 0;
    auto e = it->second[half].EntityStatMap.find(path);
    return e == it->second[half].EntityStatMap.end() ? 0 : e->second.HitCount.load();
  }

  PIIConfigType cfg_;
  std::shared_ptr<piiAPICacheType> cache_;
  PIIEntityType entry_;
  NormalizedMsgInfo rec_;
};

TEST_F(PIIAnonymizerTest, QueryValuesJoinedAndCounted) {
  PIIAnonyInfoMap info = Info({{"email.#", "EMAIL"}, {"absent.#", "EMAIL"}});
  rec_.HTTPReq.Url = "/users?email=alice%40x.io&page=2&email=bob";
  rec_.HTTPReq.Query = "email=alice%40x.io&page=2&email=bob";
  piiAnonymizeQueryFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  EXPECT_EQ(rec_.HTTPReq.Query, "email=***ce@x.io,***&page=2");
  EXPECT_EQ(rec_.HTTPReq.Url, "/users?email=alice%40x.io&page=2&email=bob");
  // This counter rises once per parameter found, while the hits below count its two values;
  // "absent.#" adds to neither.
  EXPECT_EQ(Get(PIIGlobalStats.PIIQueryFieldAnonymizations), 1u);
  EXPECT_EQ(Hits("email.#"), 2u);
  // The first replacement is the parameter's sample.
  ASSERT_TRUE(info.at("email.#").Sample);
  EXPECT_EQ(*info.at("email.#").Sample, json::value("***ce@x.io"));
  EXPECT_FALSE(info.at("absent.#").Sample);

  // Values holding the query's separators stay encoded.
  rec_.HTTPReq.Query = "email=a%26b%3Dc%2B%25&x=1%3B2";
  // "OTHER" has no entry in PIIEntityConfigMap and so falls back to the default mask set below.
  info = Info({{"email.#", "SSN"}, {"x.#", "OTHER"}});
  cfg_.DefaultMaskValue = 0;  // OTHER: anonymized without a mask character
  piiAnonymizeQueryFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  EXPECT_EQ(rec_.HTTPReq.Query, "email=[REDACTED][pii]&x=1%3B2");
}

TEST_F(PIIAnonymizerTest, QueryThatDoesNotParse) {
  PIIAnonyInfoMap info = Info({{"email.#", "EMAIL"}});
  rec_.HTTPReq.Query = "email=bob&bad=%zz";
  piiAnonymizeQueryFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  // One bad escape stops the whole query from being rewritten, the well-formed email pair
  // included.
  EXPECT_EQ(rec_.HTTPReq.Query, "email=bob&bad=%zz");
  EXPECT_EQ(Get(PIIGlobalStats.PIIQueryToJSONFail), 1u);
  EXPECT_EQ(rec_.HTTPReq.SessionMetaData["pii_query_to_json_err"],
            std::vector<std::string>{"invalid URL escape \"%zz\""});
  EXPECT_EQ(Get(PIIGlobalStats.PIIQueryFieldAnonymizations), 0u);
}

TEST_F(PIIAnonymizerTest, FormBodySortedAndEncoded) {
  PIIAnonyInfoMap info = Info({{"email", "EMAIL"}});
  rec_.HTTPReq.Body = "zeta=1&email=alice&alpha=a%26b&email=carol";
  piiAnonymizeFormBodyFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  // Unlike in a query, repeated names stay separate pairs, and the pairs come out sorted by name.
  // The "&" inside alpha's value is encoded again, or it would split the pair.
  EXPECT_EQ(rec_.HTTPReq.Body, "alpha=a%26b&email=***ce&email=***ol&zeta=1");
  EXPECT_EQ(Get(PIIGlobalStats.PIIFormBodyAnonymizations), 1u);
  // The hits are filed under "email.#", though the map's key is "email": each form name holds a
  // list, and both its values count.
  EXPECT_EQ(Hits("email.#"), 2u);

  // Nothing named: the body stays as it came.
  rec_.HTTPReq.Body = "b=1&a=2";
  piiAnonymizeFormBodyFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  // The names are still in their unsorted order, which shows that the body was not rebuilt.
  EXPECT_EQ(rec_.HTTPReq.Body, "b=1&a=2");
  EXPECT_EQ(Get(PIIGlobalStats.PIIFormBodyAnonymizations), 1u);

  auto json = piiConvertQueryToJSON(rec_, "b=1&a=x+y&b=2");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"a":["x y"],"b":["1","2"]})");
}

TEST_F(PIIAnonymizerTest, Headers) {
  PIIAnonyInfoMap info = Info({{"Authorization", "TOKEN"}, {"X-Id", "EMAIL"}, {"X-Skip", "EMAIL"}});
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Bearer tok123"}},
                                    {"X-Id", {"12345", "abcdef"}},
                                    {"X-Skip", {"keep"}},
                                    {"X-Other", {"o"}}};
  // A header that the record's own redaction list already names is left to that list: its value
  // stays "keep" and the skip is counted.
  MetaDataRedactionInfoType listed;
  listed.Meta.Loc = MetaDataLocation::RequestHeader;
  listed.Meta.SubLocation = "X-Skip";
  rec_.MetaDataRedactionList["X-Skip"] = listed;
  piiAnonymizeHeaderFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  const auto& h = rec_.HTTPReq.CannonicalHeaders;
  // The hash replaces the whole value, so the word "Bearer" goes too.
  EXPECT_EQ(h.at("Authorization"), std::vector<std::string>{H("tok123")});
  EXPECT_EQ(h.at("X-Id"), (std::vector<std::string>{"11145", "***def"}));
  EXPECT_EQ(h.at("X-Skip"), std::vector<std::string>{"keep"});
  EXPECT_EQ(h.at("X-Other"), std::vector<std::string>{"o"});
  EXPECT_EQ(Get(PIIGlobalStats.PIIRedactionSkip), 1u);
  EXPECT_EQ(Hits("X-Id"), 2u);
  // Samples go under the lower-cased name; the canonical entry keeps none.
  EXPECT_FALSE(info.at("X-Id").Sample);
  // The merge assigns by key, so a lower-cased name adds a second entry beside "X-Id" rather than
  // updating it.
  ASSERT_TRUE(info.contains("x-id"));
  EXPECT_EQ(*info.at("x-id").Sample, json::value("11145"));

  // "Bearer" alone has no token to hash.
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Bearer"}}};
  piiAnonymizeHeaderFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  // The header stays, with one empty value in place of the old one.
  EXPECT_EQ(rec_.HTTPReq.CannonicalHeaders.at("Authorization"), std::vector<std::string>{""});
  EXPECT_EQ(Get(PIIGlobalStats.InvalidTokenScheme), 1u);

  // A half without the header flag is not touched.
  rec_.PII.ValidData[0].isValidHeader = false;
  // "abcdef" would become "***def" if the half were processed, so an unchanged value proves the
  // skip.
  rec_.HTTPReq.CannonicalHeaders = {{"X-Id", {"abcdef"}}};
  piiAnonymizeHeaderFields(*cache_, entry_, info, rec_, PIIHTTPMsgReq, cfg_);
  EXPECT_EQ(rec_.HTTPReq.CannonicalHeaders.at("X-Id"), std::vector<std::string>{"abcdef"});
}

}  // namespace
}  // namespace dorrik
