/*
 * Runs piiAnonymizeJsonBodyFields on small JSON bodies and checks the rewritten text together with
 * the counters, samples and hit counts left behind. Cases go through Run, which installs a single
 * rule, puts the body into one half of a shared message record and returns that half's raw body.
 * The caches and PIIGlobalStats outlive a single test, so SetUp starts them afresh, and the table
 * tests reset them again for each row because they compare exact counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include <boost/json/serialize.hpp>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/stats/stats_records.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik {
namespace {

namespace json = boost::json;

class PIIJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"hash-tokens":"yes"}})"));
    piiResetCachesForTest();
    PIIGlobalStats.Clear();
    // An entry holds the mask character, how many leading characters it covers, and the objective:
    // '*' with 3 turns "abcd" into "***d". A mask character of 0 leaves the value untouched, while
    // a length of 0 under redaction yields the hashed form.
    cfg_.PIIEntityConfigMap["EMAIL"] = {'*', 3, anonymized};
    cfg_.PIIEntityConfigMap["NUM"] = {'*', 3, anonymized};
    cfg_.PIIEntityConfigMap["NUM0"] = {'*', 0, anonymized};
    cfg_.PIIEntityConfigMap["NOMASK"] = {0, 3, anonymized};
    cfg_.PIIEntityConfigMap["RED"] = {'*', 2, redaction};
    cfg_.PIIEntityConfigMap["RED0"] = {'*', 0, redaction};
    cache_ = PIIGetCacheStatic("shop").piiAPICacheStatic;
    rec_.IdentifiedApp = "shop";
    rec_.APIString = "POST /users";
    rec_.ValidHTTPReq = true;
    rec_.PII.ValidData[0].isValidBody = true;
    rec_.PII.ValidData[1].isValidBody = true;
  }
  void TearDown() override { piiResetCachesForTest(); }

  // Builds a new rule map for each call, so no Sample from an earlier run keeps a new one from
  // being recorded. The map stays in info_ for later checks, and other state in rec_ carries over
  // between calls.
  std::string Run(const std::string& body, const std::string& path, const std::string& type,
                  PIIHTTPMsgType half = PIIHTTPMsgReq) {
    info_ = PIIAnonyInfoMap();
    PIIAnalyzerResult r;
    r.Score = 255;
    r.Type = type;
    r.GenJSONPath = path;
    info_[path] = r;
    std::string& b = half == PIIHTTPMsgReq ? rec_.HTTPReq.Body : rec_.HTTPResp.Body;
    b = body;
    piiAnonymizeJsonBodyFields(*cache_, entry_, info_, rec_, half, cfg_);
    return b;
  }
  static std::string Users(int n) {
    std::string s = R"({"users":[)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"email":"user)") + std::to_string(i) + R"(@x.io"})";
    return s + "]}";
  }
  // Reads slot 0, the request half, and gives 0 when no hit was recorded. Counts add up over runs
  // with the same API and path.
  uint64_t Hits(const std::string& path) {
    auto stats = PIIGetCacheStatic("shop").piiCacheStats;
    auto it = stats->CacheStats.find(rec_.APIString);
    if (it == stats->CacheStats.end()) return 0;
    auto e = it->second[0].EntityStatMap.find(path);
    return e == it->second[0].EntityStatMap.end() ? 0 : e->second.HitCount.load();
  }

  PIIConfigType cfg_;
  std::shared_ptr<piiAPICacheType> cache_;
  PIIEntityType entry_;
  PIIAnonyInfoMap info_;
  NormalizedMsgInfo rec_;
};

TEST_F(PIIJsonTest, ListsUpToTheLimit) {
  std::string out = Run(Users(50), "users.#.email", "EMAIL");
  // The colon in the pattern keeps the key "users" from matching, so only an email value left
  // unmasked would be found.
  EXPECT_EQ(out.find(R"(:"user)"), std::string::npos);
  EXPECT_NE(out.find(R"({"email":"***r0@x.io"})"), std::string::npos);
  EXPECT_NE(out.find(R"({"email":"***r49@x.io"})"), std::string::npos);
  EXPECT_EQ(Hits("users.#.email"), 50u);
  EXPECT_EQ(Get(PIIGlobalStats.PIIJSONBodyAnonymizations), 1u);
  // The first replaced element supplies the sample; the 49 after it find Sample already set.
  EXPECT_EQ(*info_.at("users.#.email").Sample, json::value("***r0@x.io"));

  EXPECT_EQ(Run(Users(51), "users.#.email", "EMAIL"), Users(51));
  EXPECT_EQ(Get(PIIGlobalStats.PIISkippedListLarge), 1u);
  EXPECT_EQ(rec_.HTTPReq.SessionMetaData["pii_skipped_list_large"], std::vector<std::string>{"users.#.email"});

  // Nested lists, one "#" at a time; elements without the member are passed.
  EXPECT_EQ(Run(R"({"g":[{"u":[{"e":"abcd"},{"x":1}]},{"u":[{"e":"wxyz"}]}]})", "g.#.u.#.e", "EMAIL"),
            R"({"g":[{"u":[{"e":"***d"},{"x":1}]},{"u":[{"e":"***z"}]}]})");
  // A list at the root.
  EXPECT_EQ(Run(R"([{"e":"abcd"},{"e":"efgh"}])", "#.e", "EMAIL"), R"([{"e":"***d"},{"e":"***h"}])");
}

TEST_F(PIIJsonTest, UnreadableCountWalksFifty) {
  // "users.#" names a member here, not a count: element paths 0 to 49 are
  // tried one by one, and only "users.3" exists.
  std::string out = Run(R"({"users":{"#":{"email":"x"},"3":{"email":"abcdef"},"60":{"email":"abcdef"}}})",
                        "users.#.email", "EMAIL");
  // The object under "#" is not a number, so the count falls back to 50 and the paths
  // users.0.email to users.49.email are tried. "60" lies beyond that range, and the member named
  // "#" is never reached by a numbered path.
  EXPECT_EQ(out, R"({"users":{"#":{"email":"x"},"3":{"email":"***def"},"60":{"email":"abcdef"}}})");
  EXPECT_EQ(Hits("users.#.email"), 1u);
}

TEST_F(PIIJsonTest, Values) {
  struct Case {
    const char* body;
    const char* type;
    const char* want;
    uint64_t incorrect;
  };
  // A number becomes a string even when no digit is masked, as in the second row. Booleans, null,
  // objects, arrays and the empty string stay as they are and count as an incorrect type, but a
  // missing path counts nothing. A null want stands for the hash of "alice".
  const Case cases[] = {
      {R"({"a":12345})", "NUM", R"({"a":"11145"})", 0},
      {R"({"a":12345})", "NUM0", R"({"a":"12345"})", 0},
      {R"({"a":12345})", "NOMASK", R"({"a":12345})", 0},
      {R"({"a":"alice"})", "RED", R"({"a":"[REDACTED][pii]"})", 0},
      {R"({"a":"alice"})", "RED0", nullptr, 0},
      {R"({"a":true})", "EMAIL", R"({"a":true})", 1},
      {R"({"a":null})", "EMAIL", R"({"a":null})", 1},
      {R"({"a":{"b":1}})", "EMAIL", R"({"a":{"b":1}})", 1},
      {R"({"a":[1,2]})", "EMAIL", R"({"a":[1,2]})", 1},
      {R"({"a":""})", "EMAIL", R"({"a":""})", 1},
      {R"({"b":"alice"})", "EMAIL", R"({"b":"alice"})", 0},
      {R"({"a":"x<y"} )", "RED", R"({"a":"[REDACTED][pii]"} )", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PIIGlobalStats.Clear();
    const std::string want = c.want ? c.want : R"({"a":"hash:)" + SessionKeyHashSha256("alice") + R"("})";
    EXPECT_EQ(Run(c.body, "a", c.type), want);
    EXPECT_EQ(Get(PIIGlobalStats.PIIIncorrectDataType), c.incorrect);
  }
  // A number's sample is the replacement read as a number.
  Run(R"({"a":12345})", "a", "NUM");
  EXPECT_EQ(*info_.at("a").Sample, json::value(11145));
}

TEST_F(PIIJsonTest, SkipsAndTheTransformedBody) {
  MetaDataRedactionInfoType listed;
  listed.Meta.Loc = MetaDataLocation::ResponseBody;
  listed.Meta.SubLocation = "a";
  rec_.MetaDataRedactionList["a"] = listed;
  EXPECT_EQ(Run(R"({"a":"alice"})", "a", "EMAIL", PIIHTTPMsgResp), R"({"a":"alice"})");
  EXPECT_EQ(Get(PIIGlobalStats.PIIRedactionSkip), 1u);
  EXPECT_EQ(Get(PIIGlobalStats.PIIJSONBodyAnonymizations), 0u);
  // The request half is not named by the list.
  EXPECT_EQ(Run(R"({"a":"alice"})", "a", "EMAIL"), R"({"a":"***ce"})");

  // A transformed body is the one rewritten.
  rec_.HTTPReq.TransformedBody = R"({"a":"alice"})";
  // Run returns the raw body, which stays as it was because the rewrite goes to TransformedBody
  // whenever that is set.
  EXPECT_EQ(Run("a=alice", "a", "EMAIL"), "a=alice");
  EXPECT_EQ(*rec_.HTTPReq.TransformedBody, R"({"a":"***ce"})");

  // Without the body flag nothing is looked at.
  rec_.PII.ValidData[0].isValidBody = false;
  // With a transformed body still present the raw one would stay unchanged anyway, so it is
  // dropped to let the next check depend on the flag alone.
  rec_.HTTPReq.TransformedBody.reset();
  EXPECT_EQ(Run(R"({"a":"alice"})", "a", "EMAIL"), R"({"a":"alice"})");
}

// Lists of every shape under one rule: the walk that reads a list once must
// answer as the element-by-element queries do, broken lists included.
TEST_F(PIIJsonTest, ListShapesTable) {
  struct Case {
    std::string body;
    std::string path;
    std::string want;
    uint64_t hits;
  };
  // Well-formed lists below the root take the single pass of WalkList; a root list and objects go
  // through numbered paths. Lists broken by a trailing comma, a missing comma or a missing bracket
  // must give no edit and no hit, even where their first elements are readable.
  const std::vector<Case> cases = {
      {R"({"u":[{"e":"abcd"},{"x":1},{"e":"wxyz"}]})", "u.#.e", R"({"u":[{"e":"***d"},{"x":1},{"e":"***z"}]})", 2},
      {R"({"u": [ {"e":"abcd"} , {"e":"wxyz"} ] })", "u.#.e", R"({"u": [ {"e":"***d"} , {"e":"***z"} ] })", 2},
      {R"({"u":[]})", "u.#.e", R"({"u":[]})", 0},
      {R"({"u":[ ]})", "u.#.e", R"({"u":[ ]})", 0},
      {R"({"u":["abcd","wxyz"]})", "u.#", R"({"u":["***d","***z"]})", 2},
      {R"({"u":[["abcd"],["wxyz","qrst"]]})", "u.#.#", R"({"u":[["***d"],["***z","***t"]]})", 3},
      {R"({"u":[{"e":"abcd"},]})", "u.#.e", R"({"u":[{"e":"abcd"},]})", 0},
      {R"({"u":[{"e":"abcd"} {"e":"wxyz"}]})", "u.#.e", R"({"u":[{"e":"abcd"} {"e":"wxyz"}]})", 0},
      {R"({"u":[{"e":"abcd"},{"e":"wxyz"})", "u.#.e", R"({"u":[{"e":"abcd"},{"e":"wxyz"})", 0},
      // An object: "#" is a key, its value no count, so "0", "1", ... are tried.
      {R"({"u":{"#":{"e":"abcd"},"0":{"e":"wxyz"}}})", "u.#.e", R"({"u":{"#":{"e":"abcd"},"0":{"e":"***z"}}})", 1},
      {R"({"u":{"0":{"e":"abcd"},"1":{"e":"wxyz"}}})", "u.#.e", R"({"u":{"0":{"e":"abcd"},"1":{"e":"wxyz"}}})", 0},
      {R"({"u":"abcd"})", "u.#.e", R"({"u":"abcd"})", 0},
      {R"({"a":{"u":[{"e":"abcd"},{"e":7777}]}})", "a.u.#.e", R"({"a":{"u":[{"e":"***d"},{"e":"1117"}]}})", 2},
      {R"([{"e":"abcd"},{"e":"wxyz"}])", "#.e", R"([{"e":"***d"},{"e":"***z"}])", 2},
  };
  for (const Case& c : cases) {
    // Many rows share the path "u.#.e" and one API, so without a fresh start their hits would add
    // up across rows.
    SetUp();
    EXPECT_EQ(Run(c.body, c.path, "EMAIL"), c.want) << c.body << " " << c.path;
    EXPECT_EQ(Hits(c.path), c.hits) << c.body << " " << c.path;
    TearDown();
  }
}

}  // namespace
}  // namespace dorrik
