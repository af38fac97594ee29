/*
 * Feeds small JSON policies through the policy update and checks the resulting config object, log
 * lines and caches. In the fixture, App() wraps an anonymizer object into the application's
 * policy, Update() runs piiPolicyUpdate() on it and Config() casts the result back. The caches and
 * PIIGlobalStats outlive a single test, so SetUp() resets both. Order matters where caches are
 * checked: Update() comes before PIIGetCacheStatic(), because a lookup for an application without
 * caches creates empty ones and counts that.
 */
#include "personaldata/pii/pii_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "core/config/config_test_util.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik {
namespace {

namespace json = boost::json;

// A policy tree in a temporary directory: the application's objects point
// "localpolicydir" at it.
class PIIPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel processes out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("pii_policy_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The "pii" directory has to exist first: std::ofstream creates no directories, and
    // WriteEntityFile() would then write nothing without a sign of it.
    std::filesystem::create_directories(dir_ / "pii");
    // Several tests use the application "shop", so rules left over from one would show up in the
    // next.
    piiResetCachesForTest();
    // The tests compare counters with exact values such as 0 and 1, so counting has to start
    // afresh.
    PIIGlobalStats.Clear();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    piiResetCachesForTest();
  }
  // The stream is a temporary, flushed and closed at the end of the statement, so an Update() that
  // follows reads the whole text. A second call replaces the file's content.
  void WriteEntityFile(const std::string& text) { std::ofstream(dir_ / "pii" / "entity-info.json") << text; }

  // The application "shop" with `anonymizer` as its anonymizer member.
  std::shared_ptr<SystemPolicyObject> App(const std::string& anonymizer, const std::string& app = "shop") {
    // `anonymizer` is pasted in as raw JSON and must be a complete value, "{}" at the least. The
    // directory is passed with a trailing slash.
    return testing::PolicyObject(
        app, R"({"localpolicydir":")" + dir_.string() + R"(/","anonymizer":)" + anonymizer + "}");
  }
  // The result holds the policy object without its concrete type; callers check the returned
  // pointer before they read through it.
  static std::shared_ptr<const PIIConfigType> Config(const PolicyUpdateResult& r) {
    return PolicyObjAs<PIIConfigType>(r.obj.PolicyObj);
  }
  // Passes no previous policy and the default options, which supply the APIKeyValue compared
  // below.
  PolicyUpdateResult Update(const SystemPolicyObject& app) { return piiPolicyUpdate(app, {}, PIIOptions{}); }

  std::filesystem::path dir_;
};

TEST_F(PIIPolicyTest, DisabledVersionAndSwitches) {
  {
    testing::LogCapture logs(log::Level::Info);
    // The policy also carries a version and a valid apply rule, to show that "enabled":"no"
    // overrides both: no version is reported and no cache is built.
    auto r = Update(*App(R"({"enabled":"no","version":"4","entity-info":{"static-entity-1":{"action":"apply",
        "endpoint":"GET /a","location":"Request.query","param-name":"q","pii-type":"EMAIL"}}})"));
    EXPECT_TRUE(r.ok);
    auto c = Config(r);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Enabled);
    EXPECT_FALSE(c->DisabledHeaders.has_value());
    EXPECT_FALSE(r.obj.Info.Version.has_value());
    EXPECT_TRUE(logs.Has("pii module disabled by policy"));
    // The caches are not built: a first lookup creates empty ones.
    EXPECT_TRUE(PIIGetCacheStatic("shop").piiAPICacheStatic->ApiTable.empty());
    EXPECT_EQ(Get(PIIGlobalStats.CacheCreatedDataPath), 1u);
  }
  struct Case {
    const char* anonymizer;
    int64_t version;
    bool version_logged;
    bool dynamic;
    bool header_anonymization;
  };
  // A missing version gives 0 and a log line, while "x1" gives 0 without one. The switch words are
  // case-sensitive: "Yes" does not turn the dynamic cache on, "No" leaves header anonymization on
  // and "NO" leaves the module enabled.
  const Case cases[] = {
      {R"({"version":"7"})", 7, false, false, true},
      {R"({})", 0, true, false, true},
      {R"({"version":"x1"})", 0, false, false, true},
      {R"({"dynamic-cache":"yes","headereanonymization":"no"})", 0, true, true, false},
      {R"({"dynamic-cache":"Yes","headereanonymization":"No","enabled":"NO"})", 0, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anonymizer);
    testing::LogCapture logs(log::Level::Info);
    auto r = Update(*App(c.anonymizer));
    auto cfg = Config(r);
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->Enabled);
    // This form of any_cast throws unless the stored type is exactly int64_t, so the line pins the
    // version's type as well as its value.
    EXPECT_EQ(std::any_cast<int64_t>(r.obj.Info.Version), c.version);
    EXPECT_EQ(logs.Has("pii module version not found in PII policy"), c.version_logged);
    EXPECT_EQ(cfg->DynamicCache, c.dynamic);
    EXPECT_EQ(cfg->HeaderAnonymization, c.header_anonymization);
    // No header list is configured here, yet the optional is set; for the disabled module above it
    // is not.
    EXPECT_TRUE(cfg->DisabledHeaders.has_value());
    EXPECT_EQ(cfg->APIKeyValue, "plumcat");
  }
}

TEST_F(PIIPolicyTest, HeaderListsSplitAtEveryBlank) {
  // Two blanks between the names give three parts: "x-one", "" and "x-two". "cookie" survives
  // because the list that replaces the map is applied before the one that adds to it.
  auto c = Config(Update(*App(R"({"headersredacted":"X-One  X-Two","headerstoredact":"Cookie"})")));
  ASSERT_TRUE(c && c->DisabledHeaders);
  std::vector<std::string> names;
  for (const auto& [name, a] : *c->DisabledHeaders) {
    names.push_back(name);
    EXPECT_TRUE(a.Redact);
  }
  // The map iterates in key order, so the empty name comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "cookie", "x-one", "x-two"}));
}

TEST_F(PIIPolicyTest, EntitySettingsFromObjectAndFile) {
  // Object only: its scalar settings hold.
  auto c = Config(Update(*App(R"({"entity-info":{"count":"3","cache-timeout":"bad","default-mask-value":"None",
      "default-integer-mask-value":"9","default-mask-characters":"4","query-timeout-action":"pass",
      "unformatted-content-anonymization":"yes",
      "entity-1":{"name":"EMAIL","mask-value":"*","mask-characters":"3","objective":"Hash"},
      "entity-3":{"name":"PHONE","mask-characters":"2"}}})")));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ValidationCount, 3);
  // "bad" is not a number, so the default of 3600 stays.
  EXPECT_EQ(c->CacheTimeout, 3600);
  // The word "None" means no mask character, stored as 0.
  EXPECT_EQ(c->DefaultMaskValue, 0);
  // Mask characters are kept as character codes: the text "9" becomes '9', which is 57 and not 9.
  EXPECT_EQ(c->DefaultMaskNumber, '9');
  EXPECT_EQ(c->DefaultMaskCharacters, 4);
  EXPECT_EQ(c->QueryTimeoutAction, ErrorAction::ErrorActionPass);
  EXPECT_EQ(c->ResultAwaitAction, ErrorAction::drop);
  EXPECT_TRUE(c->UnformattedAnonymization);
  // entity-3 is never read: the list ends at the missing entity-2.
  ASSERT_EQ(c->PIIEntityConfigMap.size(), 1u);
  const PIIEntityConfigType& e = c->PIIEntityConfigMap.at("EMAIL");
  EXPECT_EQ(e.MaskValue, '*');
  EXPECT_EQ(e.MaskCharacters, 3);
  // The objective is matched without regard to case, unlike the switch words: "Hash" gives hash.
  EXPECT_EQ(e.MaskObjective, hash);

  // A file beside it decides every scalar setting, defaults included;
  // entities of the same name are replaced, rules of both are kept.
  WriteEntityFile(R"({"count":"5","default-mask-value":"\u00e9x",
      "entity-1":{"name":"EMAIL","mask-value":"None","mask-characters":"1","objective":"None"},
      "static-entity-1":{"action":"apply","endpoint":"GET /f","location":"Request.body","param-name":"a","pii-type":"EMAIL"}})");
  c = Config(Update(*App(R"({"entity-info":{"default-mask-characters":"4",
      "static-entity-1":{"action":"apply","endpoint":"GET /o","location":"Request.body","param-name":"b","pii-type":"EMAIL"}}})")));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ValidationCount, 5);
  // The first code point of the text is taken, not its first UTF-8 byte, which would be 0xC3; the
  // "x" after it is ignored.
  EXPECT_EQ(c->DefaultMaskValue, 0xE9);
  EXPECT_EQ(c->DefaultMaskNumber, '1');
  // The object's 4 is lost: the file leaves the setting out, and that resets it to 0.
  EXPECT_EQ(c->DefaultMaskCharacters, 0);
  EXPECT_FALSE(c->UnformattedAnonymization);
  EXPECT_EQ(c->PIIEntityConfigMap.at("EMAIL").MaskValue, 0);
  EXPECT_EQ(c->PIIEntityConfigMap.at("EMAIL").MaskObjective, anonymized);
  // Both rules are called static-entity-1, but the map is keyed by endpoint, so "GET /f" and "GET
  // /o" stand side by side.
  EXPECT_EQ(c->PIIStaticConfigMap.size(), 2u);

  // A file that does not decode applies as an empty object.
  WriteEntityFile("{not json");
  c = Config(Update(*App(R"({"entity-info":{"count":"3"}})")));
  // The object's count of 3 falls back to the default 1, as an empty file object would make it.
  EXPECT_EQ(c->ValidationCount, 1);
  EXPECT_EQ(c->DefaultMaskValue, '#');
}

TEST_F(PIIPolicyTest, EntityFilePathDefaultsAndGaps) {
  testing::LogCapture logs(log::Level::Error);
  // An anonymizer without "localpolicydir", so the path in the log is built from the default
  // directory.
  auto app = testing::PolicyObject("shop", R"({"anonymizer":{}})");
  Update(*app);
  EXPECT_TRUE(logs.Has("Local policy dir not present in policy, assuming default"));
  EXPECT_TRUE(logs.Has("Entity info file:/policies/active/pii/entity-info.json"));
  logs.Clear();
  Update(*testing::PolicyObject("shop", R"({})"));
  EXPECT_TRUE(logs.Has("No anonymizer config for app:shop"));
  // Without an anonymizer member the entity-info file is not looked for.
  EXPECT_FALSE(logs.Has("Entity info file:"));
  logs.Clear();
  // A directory where the file should be cannot be opened.
  std::filesystem::create_directories(dir_ / "pii" / "entity-info.json");
  Update(*App("{}"));
  EXPECT_TRUE(logs.Has("Couldnt open entity info file:"));
}

TEST_F(PIIPolicyTest, StaticRulesBecomeCaches) {
  auto c = Config(Update(*App(R"({"entity-info":{
      "static-entity-1":{"action":"apply","endpoint":"POST /users","location":"Request.header","param-name":"x-user-email","pii-type":"EMAIL"},
      "static-entity-2":{"action":"apply","endpoint":"POST /users","location":"Request.query","param-name":"email","pii-type":"EMAIL"},
      "static-entity-3":{"action":"apply","endpoint":"POST /users","location":"Response.header","param-name":"x-user-email","pii-type":"EMAIL"},
      "static-entity-4":{"action":"skip","endpoint":"POST /users","location":"Request.body","param-name":"ssn","pii-type":"SSN"},
      "static-entity-5":{"endpoint":"GET /skip","location":"Request.body","param-name":"ssn","pii-type":"SSN"},
      "static-entity-6":{"action":"apply","endpoint":"GET /lower","location":"request.body","param-name":"a","pii-type":"SSN"},
      "static-entity-7":{"action":"apply","endpoint":"GET /resp","location":"Response.body","param-name":"users.#.email","pii-type":"EMAIL"},
      "static-entity-8":{"action":"apply","endpoint":"GET /resp","location":"Response.body","param-name":"users.#.email","pii-type":"PHONE"},
      "static-entity-10":{"action":"apply","endpoint":"GET /late","location":"Request.body","param-name":"a","pii-type":"SSN"}}})")));
  ASSERT_TRUE(c);
  PIIAppCacheType caches = PIIGetCacheStatic("shop");
  // Zero shows that the lookup found the caches stored by the update and did not create its own.
  EXPECT_EQ(Get(PIIGlobalStats.CacheCreatedDataPath), 0u);
  const auto& table = caches.piiAPICacheStatic->ApiTable;
  std::vector<std::string> apis;
  for (const auto& [api, pair] : table) apis.push_back(api);
  // "GET /lower" had only a rule of an unknown location; "GET /late" is
  // past the gap; the skip rules sit in the skip cache alone.
  EXPECT_EQ(apis, (std::vector<std::string>{"GET /resp", "POST /users"}));

  // Index 0 is the request half and index 1 the response half; a rule's location decides which one
  // it enters.
  const PIIEntityPair& users = table.at("POST /users");
  EXPECT_EQ(users[0].State, kPIIStateInfoReady);
  EXPECT_TRUE(users[0].SendUpdate);
  ASSERT_EQ(users[0].HeaderAnonyInfo->size(), 1u);
  // A request header's name is put into canonical capitals: the rule's "x-user-email" becomes
  // "X-User-Email", as key and as path.
  const PIIAnalyzerResult& h = users[0].HeaderAnonyInfo->at("X-User-Email");
  EXPECT_EQ(h.GenJSONPath, "X-User-Email");
  EXPECT_EQ(h.Score, 255.0);
  EXPECT_EQ(h.Type, "EMAIL");
  // A query parameter gets ".#" appended, so "email" has to be looked up as "email.#".
  EXPECT_EQ(users[0].QueryAnonyInfo->at("email.#").GenJSONPath, "email.#");
  // The ssn body rule is a skip rule, so this map exists but stays empty.
  EXPECT_TRUE(users[0].BodyAnonyInfo->empty());
  EXPECT_EQ(users[1].CacheHTTPMsgType, PIIHTTPMsgResp);
  // Response header names keep the rule's spelling, unlike the request half.
  EXPECT_TRUE(users[1].HeaderAnonyInfo->contains("x-user-email"));
  EXPECT_FALSE(users[1].QueryAnonyInfo);

  const PIIEntityPair& resp = table.at("GET /resp");
  EXPECT_EQ(resp[0].State, 0);  // no request rules
  // A half without rules has null maps, not empty ones, so readers must test the pointer first.
  EXPECT_FALSE(resp[0].BodyAnonyInfo);
  EXPECT_EQ(resp[1].BodyAnonyInfo->at("users.#.email").Type, "PHONE");  // the later rule wins

  const auto& skip = caches.piiAPISkipCacheStatic->ApiTable;
  std::vector<std::string> skipped;
  for (const auto& [api, pair] : skip) skipped.push_back(api);
  // "GET /skip" comes from a rule without an action, which counts as skip.
  EXPECT_EQ(skipped, (std::vector<std::string>{"GET /skip", "POST /users"}));
  EXPECT_TRUE(skip.at("POST /users")[0].BodyAnonyInfo->contains("ssn"));

  // The JSON form shows the request entry's maps.
  json::value shown = PIIEntityPairToJson(users);
  EXPECT_EQ(shown.at(0).at("HeaderAnonyInfo").at("X-User-Email").at("GenJSONPath"), "X-User-Email");
  EXPECT_EQ(shown.at(0).at("QueryAnonyInfo").at("email.#").at("score"), 255.0);
  // The map is there but empty, and the JSON form leaves such maps out.
  EXPECT_FALSE(shown.at(0).as_object().contains("BodyAnonyInfo"));
}

TEST_F(PIIPolicyTest, UnseenApplicationAndClear) {
  PIIAppCacheType a = PIIGetCacheStatic("ghost");
  EXPECT_TRUE(a.piiAPICacheStatic->ApiTable.empty());
  EXPECT_TRUE(a.piiAPISkipCacheStatic->ApiTable.empty());
  EXPECT_TRUE(a.piiCacheStats->CacheStats.empty());
  // The second lookup finds the caches made by the first, so the counter stays at 1.
  PIIGetCacheStatic("ghost");
  EXPECT_EQ(Get(PIIGlobalStats.CacheCreatedDataPath), 1u);

  Update(*App(R"({"entity-info":{"static-entity-1":{"action":"apply","endpoint":"GET /a",
      "location":"Request.query","param-name":"q","pii-type":"EMAIL"}}})"));
  PIIAppCacheType c = PIIGetCacheStatic("shop");
  PIIAnalyzerResult r;
  r.GenJSONPath = "q.#";
  r.Type = "EMAIL";
  // The entry is keyed by GenJSONPath, so both calls land on "q.#" and raise its HitCount to 2.
  piiIncCacheStats(*c.piiCacheStats, "GET /a", "query", PIIHTTPMsgReq, r);
  piiIncCacheStats(*c.piiCacheStats, "GET /a", "query", PIIHTTPMsgReq, r);
  EXPECT_EQ(json::serialize(PIICacheStatsToJson(*c.piiCacheStats)),
            R"({"GET /a":[{"HTTPmsgType":"PIIHTTPMsgReq","EntityStats":{"q.#":{"Where":"query","EntityType":"EMAIL","HitCount":2}}},{"HTTPmsgType":"PIIHTTPMsgResp"}]})");
  // A sample learned into the rules.
  {
    // The table is shared, so it is changed under its lock; the block releases it before
    // piiClearAllCache() runs.
    std::unique_lock g(c.piiAPICacheStatic->Lock);
    (*c.piiAPICacheStatic->ApiTable.at("GET /a")[0].QueryAnonyInfo)["q.#"].Sample = json::value("x");
  }
  piiClearAllCache("shop");
  // The rules of the policy stay, without the sample; the statistics start
  // afresh. The caches handed out before keep what they had.
  PIIAppCacheType after = PIIGetCacheStatic("shop");
  // Clearing installs a new cache object, while `c` keeps the old one alive through its shared
  // pointer.
  EXPECT_NE(after.piiAPICacheStatic, c.piiAPICacheStatic);
  ASSERT_EQ(after.piiAPICacheStatic->ApiTable.count("GET /a"), 1u);
  const PIIAnonyInfoMap& q = *after.piiAPICacheStatic->ApiTable.at("GET /a")[0].QueryAnonyInfo;
  ASSERT_EQ(q.count("q.#"), 1u);
  EXPECT_EQ(q.at("q.#").Type, "EMAIL");
  EXPECT_FALSE(q.at("q.#").Sample);
  EXPECT_TRUE(after.piiCacheStats->CacheStats.empty());
  // The sample is gone from the new cache but still here, so the maps behind the pointers must be
  // separate objects, not shared between old and new.
  EXPECT_TRUE(c.piiAPICacheStatic->ApiTable.at("GET /a")[0].QueryAnonyInfo->at("q.#").Sample);
  // An application without rules stays without them.
  piiClearAllCache("ghost");
  EXPECT_TRUE(PIIGetCacheStatic("ghost").piiAPICacheStatic->ApiTable.empty());
}

TEST(PIIMaskingInfo, EntityOrDefaults) {
  PIIConfigType c;
  c.DefaultMaskValue = '#';
  c.DefaultMaskCharacters = 8;
  // The values are mask character, number of characters and objective, in that order.
  c.PIIEntityConfigMap["EMAIL"] = {'*', 3, redaction};
  PIIMaskingInfo m = piiGetMaskingInfo("EMAIL", c);
  EXPECT_EQ(m.mask, '*');
  EXPECT_EQ(m.characters, 3);
  EXPECT_EQ(m.objective, redaction);
  // PHONE has no settings of its own, so the policy's defaults apply, with anonymized as the
  // objective.
  m = piiGetMaskingInfo("PHONE", c);
  EXPECT_EQ(m.mask, '#');
  EXPECT_EQ(m.characters, 8);
  EXPECT_EQ(m.objective, anonymized);
}

}  // namespace
}  // namespace dorrik
