/*
 * Exercises the policy loader end to end: a test writes a policy.json into its own directory,
 * loads it, then checks the returned objects, the published loader state and the log lines. The
 * early tests call `ParseSystemPolicy` directly through the fixture and cover flattening, the two
 * levels of version checks, refused files, number texts, the nesting bound and the list readers.
 * The later ones go through `parsePolicy`, which finds the directory through the environment, and
 * check the handoff, the config records, the merged policy and what a second thread sees. Loader
 * state, free rule ids, settings and config records are process-wide, so the order of resets and
 * loads decides what a test observes.
 */
#include "core/policy/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/policy/parse_policy.h"
#include "core/settings/env.h"
#include "core/settings/test_support.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;

// A policy directory of its own for each test.
class PolicyDirTest : public ::testing::Test {
 protected:
  // The process id and test name in the path keep tests running at the same time, in one process
  // or several, out of each other's files. A directory left under the same name is removed first,
  // and the loader is reset because a version remembered from an earlier test could make the first
  // unforced load return nothing.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dorrik-policy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ResetPolicyLoaderForTest();
    ResetEnvSettingsForTest();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ResetPolicyLoaderForTest();
    ResetEnvSettingsForTest();
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // load right after it reads the complete text.
  void Write(const std::string& json) {
    std::ofstream(dir_ / "policy.json", std::ios::trunc) << json;
  }
  // Passes the directory explicitly, so tests using this need no environment variable; those that
  // call `parsePolicy` must set TERVOLAN_POLICY_DIR themselves.
  std::optional<SystemPolicyMap> Load(bool forced = false) { return ParseSystemPolicy(dir_.string(), forced); }

  fs::path dir_;
};

// Shared by several tests, which rely on its details: "ghost" is listed but has no object, "shop"
// has no version, and "app_domain_config" is present without being listed. `VersionsGateReloads`
// also edits it by text search, so the top-level version must stay spelled `"version": 7`, and the
// first `"version": 1` must remain the one in "global".
constexpr const char* kPolicy = R"({
  "version": 7,
  "applications": ["global", "shop", "ghost"],
  "global": {
    "version": 1,
    "localpolicydir": "/p/",
    "globalconfig": {"mode": "Enforcement", "max-req-payload-size": 3, "ratio": 0.5, "huge": 1e21,
                     "flag": true, "off": false, "gone": null, "skipmethods": ["GET"]},
    "waf": {"blocking-rules": ["942100", "941100"], "whitelisted-rules": ["1", 2]},
    "openapi": {"whitelisted-apis": [{"route": "/a", "host": "h"}, "bad", {"route": "/b", "nested": {"x": "y"}}]}
  },
  "shop": {"a": {"b": [1, 2]}, "globalconfig": {"redaction": "no"}},
  "app_domain_config": {"version": 3, "dom": {"health-check-path": "/hc"}}
})";

TEST_F(PolicyDirTest, LoadsAndFlattensEveryListedObject) {
  Write(kPolicy);
  // The capture has to exist before the load, since the checks below read the lines that the load
  // writes.
  testing::LogCapture logs;
  auto result = Load();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 3u);  // global, shop, app_domain_config; ghost has no object
  const SystemPolicyObject& g = *result->at("global");
  EXPECT_EQ(g.AppName, "global");
  EXPECT_EQ(g.File, dir_.string() + "/policy.json");
  // The full expected key set, so an extra key fails as well as a missing one. List positions
  // survive skipped entries: "bad" at index 1 of the APIs yields no key, and the next entry still
  // gets index 2. The number 2 in "whitelisted-rules", the null "gone" and the list "skipmethods"
  // leave no key at all.
  const std::map<std::string, std::string> want = {
      {"global.version", "1"},
      {"global.localpolicydir", "/p/"},
      {"global.globalconfig.mode", "Enforcement"},
      {"global.globalconfig.max-req-payload-size", "3"},
      {"global.globalconfig.ratio", "0.5"},
      {"global.globalconfig.huge", "1000000000000000000000"},
      {"global.globalconfig.flag", "true"},
      {"global.globalconfig.off", "false"},
      {"global.waf.blocking-rules.0", "942100"},
      {"global.waf.blocking-rules.1", "941100"},
      {"global.waf.whitelisted-rules.0", "1"},
      {"global.openapi.whitelisted-apis.0.route", "/a"},
      {"global.openapi.whitelisted-apis.0.host", "h"},
      {"global.openapi.whitelisted-apis.2.route", "/b"},
      {"global.openapi.whitelisted-apis.2.nested.x", "y"},
  };
  // Copied into a plain map because `FlatMap` has a transparent comparator, which makes it a
  // different type that cannot be compared with `want` directly.
  EXPECT_EQ((std::map<std::string, std::string>(g.Obj.begin(), g.Obj.end())), want);
  auto shown = SystemPolicyObjectToJson(g);
  EXPECT_EQ(shown.at("AppName").as_string(), "global");
  EXPECT_EQ(shown.at("obj").at("global.globalconfig.huge").as_string(), "1000000000000000000000");
  EXPECT_EQ(shown.at("FileName").as_string(), g.File);
  EXPECT_TRUE(shown.at("appConfig").is_object());
  // The raw object keeps the lists the flattening leaves out.
  EXPECT_EQ(g.AppConfig.at("globalconfig").at("skipmethods").at(0).as_string(), "GET");

  const SystemPolicyObject& shop = *result->at("shop");
  EXPECT_EQ(shop.GetAppVal("globalconfig.redaction"), std::optional<std::string_view>("no"));
  // A list of numbers gives no keys, neither for the list nor for its elements; each element is
  // logged under its indexed path instead, and the load still succeeds.
  EXPECT_FALSE(shop.GetVal("shop.a.b"));
  EXPECT_TRUE(logs.Has("Unknown type for:shop.a.b.0"));
  EXPECT_TRUE(logs.Has("Unknown type for:shop.a.b.1"));
  EXPECT_TRUE(logs.Has("nil val for key:global.globalconfig.gone"));

  EXPECT_TRUE(logs.Has("Global policy version:7"));
  // The version map is logged as it stood before this load, hence empty here; a later load shows
  // the versions recorded now.
  EXPECT_TRUE(logs.Has("Current app policy versions: map[]"));
  EXPECT_TRUE(logs.Has("app:global version:1"));
  // An object without a version is reported as 0. "ghost" has no object and so gets no such line,
  // though it still counts in the application list checked below.
  EXPECT_TRUE(logs.Has("app:shop version:0"));
  EXPECT_TRUE(logs.Has("app:app_domain_config version:3"));
  EXPECT_FALSE(logs.Has("app:ghost"));

  EXPECT_EQ(GlobalPolicyVersion(), "7");
  EXPECT_EQ(GetPolicyAppList(), (std::vector<std::string>{"global", "shop", "ghost", "app_domain_config"}));
  EXPECT_TRUE(PolicyAppSetContains("ghost"));
  EXPECT_FALSE(PolicyAppSetContains("other"));

  // The domain is set after the load, which shows that it is applied at lookup: the key becomes
  // app_domain_config.dom.health-check-path.
  Env.AppDomain = "dom";
  EXPECT_EQ(result->at("app_domain_config")->GetAppDomainVal("health-check-path"),
            std::optional<std::string_view>("/hc"));
}

TEST_F(PolicyDirTest, VersionsGateReloads) {
  Write(kPolicy);
  ASSERT_TRUE(Load());
  testing::LogCapture logs;

  // Same top-level version, even as a fraction: nothing is looked at.
  std::string bumped_apps = kPolicy;
  // The search finds the first match, which is the version inside "global". That object now
  // differs from the loaded one, so only the top-level check can be what stops the next load.
  bumped_apps.replace(bumped_apps.find("\"version\": 1"), 12, "\"version\": 2");
  // The edit is made on a copy, and 7.9 counts as the same version as 7, so the load returns
  // nothing even though "global" went from 1 to 2.
  Write(std::string(bumped_apps).replace(bumped_apps.find("\"version\": 7"), 12, "\"version\": 7.9"));
  EXPECT_FALSE(Load());
  EXPECT_EQ(logs.Count("No change in global policy"), 1);
  EXPECT_FALSE(logs.Has("app:"));

  // A new top-level version: unchanged objects are skipped, objects
  // without a version come again.
  std::string next = kPolicy;
  // This starts again from `kPolicy`, so "global" and "app_domain_config" carry the versions 1 and
  // 3 already recorded. Only the top-level number moves, from 7 to 8.
  Write(next.replace(next.find("\"version\": 7"), 12, "\"version\": 8"));
  logs.Clear();
  // The result holds just the changed objects. "shop" comes back because without a version of its
  // own there is nothing to show it unchanged, and it is also absent from the logged version map.
  auto result = Load();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->count("global"), 0u);
  EXPECT_EQ(result->count("app_domain_config"), 0u);
  EXPECT_EQ(result->count("shop"), 1u);
  EXPECT_TRUE(logs.Has("No change in policy for app:global current version:1"));
  EXPECT_TRUE(logs.Has("Current app policy versions: map[app_domain_config:3 global:1]"));
  EXPECT_EQ(GlobalPolicyVersion(), "8");

  // Forced: everything again, with no version change at all.
  logs.Clear();
  // The file on disk is still version 8, so without `forced` this load would return nothing.
  result = Load(/*forced=*/true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 3u);
  EXPECT_TRUE(logs.Has("Global policy version:8"));
  EXPECT_TRUE(logs.Has("app:global version:1"));
  EXPECT_FALSE(logs.Has("No change"));
}

TEST_F(PolicyDirTest, RejectedFilesChangeNothing) {
  Write(kPolicy);
  ASSERT_TRUE(Load());
  // The snapshot pointer is kept, not a copy of its contents, so the comparisons below also fail
  // if a refused load publishes a new snapshot with equal values.
  auto before = GetPolicyLoaderState();

  struct Bad {
    const char* content;
    const char* logged;
  };
  // Wherever a case has a version it is 9 or a bad form of it, not the accepted 7, so an empty
  // result cannot come from the unchanged-version check. The first case is cut-off JSON and fails
  // in parsing; the others parse but have a wrong shape, such as a version that is missing, text
  // or negative, or an object that is a list.
  const Bad cases[] = {
      {"{\"version\": 9, ", "Global Policy: Failed to unmarshall: "},
      {"[1, 2]", "Global Policy: Invalid policy file: "},
      {R"({"applications": []})", "Global Policy: Invalid policy file: "},
      {R"({"version": "9", "applications": []})", "Global Policy: Invalid policy file: "},
      {R"({"version": -9, "applications": []})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9, "applications": "global"})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9, "applications": ["global", 3]})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9, "applications": ["global"], "global": []})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9, "applications": [], "app_domain_config": 1})", "Global Policy: Invalid policy file: "},
      {R"({"version": 9, "applications": ["shop"], "shop": {"version": "2"}})", "Global Policy: Invalid policy file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write(c.content);
    testing::LogCapture logs;
    EXPECT_FALSE(Load());
    // Forcing skips the version checks but not the validation, so the same file is refused again.
    EXPECT_FALSE(Load(/*forced=*/true));
    EXPECT_TRUE(logs.Has(c.logged));
    EXPECT_FALSE(logs.Has("Global policy version:"));
    EXPECT_EQ(GetPolicyLoaderState(), before);
    EXPECT_EQ(GlobalPolicyVersion(), "7");
  }

  fs::remove(dir_ / "policy.json");
  testing::LogCapture logs;
  EXPECT_FALSE(Load());
  EXPECT_TRUE(logs.Has("Global Policy: Failed to read file: " + dir_.string() + "/policy.json err: cannot open "));
  EXPECT_EQ(GetPolicyLoaderState(), before);
}

// Numbers flatten to their shortest decimal digits, never an exponent and
// never the double's exact binary value.
TEST_F(PolicyDirTest, NumbersFlattenToTheirShortestPlainDecimal) {
  // 1e23 shows why the shortest digits matter: the nearest double lies slightly below it and would
  // print as 99999999999999991611392. The largest double has 17 significant digits and 309 digits
  // in all, hence 292 zeros. The last two are the limits of unsigned and signed 64-bit integers
  // and would lose digits if they went through a double.
  const std::pair<const char*, std::string> cases[] = {
      {"3", "3"},
      {"0.5", "0.5"},
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"1e21", "1000000000000000000000"},
      {"1e23", "100000000000000000000000"},
      {"2.5e22", "25000000000000000000000"},
      {"-2.5e-7", "-0.00000025"},
      {"0.1", "0.1"},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    Write(std::string(R"({"version": 1, "applications": ["global"], "global": {"n": )") + json + "}}");
    // Each file carries version 1, so from the second case on an unforced load would return
    // nothing.
    auto result = Load(/*forced=*/true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("global")->GetVal("global.n"), std::optional<std::string_view>(want));
  }
}

// Nesting is bounded by a depth far above any real policy's, and a deeper
// file is refused with its reason.
TEST_F(PolicyDirTest, DeeplyNestedPoliciesLoadUpToTheBound) {
  // The document, "global" and `levels` objects below it.
  auto nested = [](int levels) {
    std::string s = R"({"version": 1, "applications": ["global"], "global": )";
    for (int i = 0; i < levels; ++i) s += R"({"a": )";
    s += R"("leaf")";
    s.append(static_cast<size_t>(levels), '}');
    return s + "}";
  };
  auto key = [](int levels) {
    // Gives one ".a" fewer than the nesting has; the caller adds the last one. For 40 levels that
    // is 39 here plus one, which names the leaf.
    std::string k = "global";
    for (int i = 0; i < levels - 1; ++i) k += ".a";
    return k;
  };
  // The document itself counts as a level, so 999 nested objects make exactly the 1000 allowed,
  // and the 1000 tried afterwards make 1001 and are refused.
  for (int levels : {40, 999}) {
    SCOPED_TRACE(levels);
    Write(nested(levels));
    auto result = Load(/*forced=*/true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("global")->GetVal(key(levels) + ".a"), std::optional<std::string_view>("leaf"));
  }
  Write(nested(1000));
  testing::LogCapture logs;
  EXPECT_FALSE(Load(/*forced=*/true));
  EXPECT_TRUE(logs.Has("Global Policy: Failed to unmarshall: " + dir_.string() +
                       "/policy.json err: nested deeper than 1000 levels"));
}

TEST_F(PolicyDirTest, ListedApisAndRules) {
  // The second "/a" has a different rule id, so the result tells which one was kept. "x" and "zz"
  // are ids that do not parse, which is a different case from the missing id of "/b".
  Write(R"({"version": 1, "applications": ["shop"], "shop": {
    "api": {"whitelisted-apis": [{"route": "/a", "policyruleid": "500", "host": "h"},
                                 {"route": "/b"},
                                 {"route": "/a", "policyruleid": "600"},
                                 {"route": "/c", "policyruleid": "x"}]},
    "waf": {"whitelisted-rules": ["10", "20", "10", "zz"]}}})");
  auto result = Load();
  ASSERT_TRUE(result);
  const SystemPolicyObject& shop = *result->at("shop");
  testing::LogCapture logs;
  // This path is relative to the application, while `GetListedRuleFromPolicy` further down takes
  // the full key starting with "shop.".
  auto apis = shop.GetListedApiFromPolicy("api.whitelisted-apis");
  ASSERT_EQ(apis.size(), 3u);
  EXPECT_EQ(apis["/a"].Ruleid, 500u);
  EXPECT_EQ(apis["/a"].Host, "h");
  EXPECT_EQ(apis["/b"].Ruleid, 2u);  // the first free rule id
  // An id that is present but does not parse becomes 0; it does not draw from the free ids.
  EXPECT_EQ(apis["/c"].Ruleid, 0u);
  EXPECT_TRUE(logs.Has("GetListedApiFromPolicy ruleid not found for apipath: api.whitelisted-apis.1"));
  EXPECT_TRUE(logs.Has("GetListedApiFromPolicy route being duplicate ..ignoring apipath: api.whitelisted-apis.2route: /a"));
  // The walk counts up from 0 and ends at the first index without an entry, here 4 after entries 0
  // to 3. The duplicate at 2 is passed over without ending it.
  EXPECT_TRUE(logs.Has("GetListedApiFromPolicy break for apipath: api.whitelisted-apis.4"));
  // Getting 3 proves that the list took a single free id: neither the duplicate nor the unparsable
  // id used one up. The call itself advances the counter.
  EXPECT_EQ(PolicyGetFreeRuleId(), 3u);

  auto rules = shop.GetListedRuleFromPolicy("shop.waf.whitelisted-rules");
  EXPECT_EQ(rules.size(), 3u);  // 10, 20 and 0 for the id that does not parse
  EXPECT_EQ(rules[20].Ruleid, 20u);
  // Uses `count` because `rules[0]` would insert a default entry, whose id is also 0, and so could
  // not fail.
  EXPECT_TRUE(rules.count(0));
  EXPECT_TRUE(logs.Has("GetListedRuleFromPolicy ruleid being duplicate ..ignoring apipath: shop.waf.whitelisted-rules.2rule: 10"));
  EXPECT_TRUE(logs.Has("GetListedRuleFromPolicy break for apipath: shop.waf.whitelisted-rules.4"));
}

// A list of entries and an object of numbered entries read alike from the
// raw object; the flattened keys know only the object form.
TEST_F(PolicyDirTest, ListedApisFromTheRawObject) {
  // Both forms are built to stop at index 3: the list has a string there, and the numbered object
  // goes from "2" to "4". "GET /after" behind that point must therefore not appear. The numbered
  // keys are written out of order to show that entries are looked up by number, and ids are given
  // both as numbers and as text.
  Write(R"({"version": 1, "applications": ["listed", "numbered", "other"],
    "listed": {"openapispec": {"blacklisted-apis": [
        {"route": "GET /a", "policyruleid": 500, "host": "h"}, {"route": "GET /b"},
        {"route": "GET /a", "policyruleid": "600"}, "not an entry", {"route": "GET /after"}]}},
    "numbered": {"openapispec": {"blacklisted-apis": {
        "1": {"route": "GET /b"}, "0": {"route": "GET /a", "policyruleid": "500", "host": "h"},
        "2": {"route": "GET /a", "policyruleid": "600"}, "4": {"route": "GET /after"}}}},
    "other": {"openapispec": {"blacklisted-apis": "GET /a"}}})");
  auto result = Load();
  ASSERT_TRUE(result);
  for (const char* app : {"listed", "numbered"}) {
    // Both applications expect 2 for "GET /b", which holds only if the counter restarts. The
    // objects in `result` are shared pointers held by the test, so forgetting the loads does not
    // affect them.
    ResetPolicyLoaderForTest();  // the free rule ids start over
    const SystemPolicyObject& obj = *result->at(app);
    testing::LogCapture logs;
    auto apis = obj.GetListedApiFromAppConfig("openapispec.blacklisted-apis");
    ASSERT_EQ(apis.size(), 2u) << app;
    EXPECT_EQ(apis["GET /a"].Ruleid, 500u) << app;
    EXPECT_EQ(apis["GET /a"].Host, "h") << app;
    EXPECT_EQ(apis["GET /b"].Ruleid, 2u) << app;  // the first free rule id
    EXPECT_EQ(apis["GET /b"].Host, "") << app;
    EXPECT_TRUE(logs.Has("GetListedApiFromPolicy route being duplicate ..ignoring apipath: "
                         "openapispec.blacklisted-apis.2route: GET /a")) << app;
    EXPECT_TRUE(logs.Has("GetListedApiFromPolicy break for apipath: openapispec.blacklisted-apis.3")) << app;
  }
  // Three ways to find no list, each giving an empty map: the value is a plain string, the last
  // part of the path is missing, or its first part is.
  EXPECT_TRUE(result->at("other")->GetListedApiFromAppConfig("openapispec.blacklisted-apis").empty());
  EXPECT_TRUE(result->at("other")->GetListedApiFromAppConfig("openapispec.missing").empty());
  EXPECT_TRUE(result->at("other")->GetListedApiFromAppConfig("nothing.here").empty());
}

TEST(PolicyActionTest, ActionWords) {
  using A = ModuleAction;
  // Several words share one action, as with the timed and threat actor blocks that both become
  // `Block`. Matching is case-sensitive, so "detection" counts as unknown. An empty word that is
  // present is unknown too, whereas an absent key, checked after the loop, gives `Log`.
  const std::pair<const char*, A> words[] = {
      {"Detection", A::Log},
      {"Simulation", A::Log},
      {"Enforcement", A::NoSimulationModeAction},
      {"ModuleActionLog", A::Log},
      {"ModuleActionSkip", A::Skip},
      {"ModuleActionBlock", A::Block},
      {"ModuleActionIgnore", A::Ignore},
      {"ModuleActionRateLimit", A::RateLimit},
      {"ModuleActionTimedBlock", A::Block},
      {"NoSimulationModeAction", A::NoSimulationModeAction},
      {"ModuleActionSkipAndBlock", A::SkipAndBlock},
      {"ModuleActionBlockThreatActor", A::Block},
      {"detection", A::NoSimulationModeAction},
      {"", A::NoSimulationModeAction},
  };
  for (const auto& [word, action] : words) EXPECT_EQ(GetPolicyActionStringToAction(word, true), action) << word;
  EXPECT_EQ(GetPolicyActionStringToAction("", false), A::Log);
  EXPECT_EQ(GetPolicyActionStringToAction(std::nullopt), A::Log);

  EXPECT_EQ(GetPolicyActionToString(A::Log), "Log/Allow");
  EXPECT_EQ(GetPolicyActionToString(A::NoSimulationModeAction), "SimulationNotConfigured");
  EXPECT_EQ(GetPolicyActionToString(A::TimedBlock), "TimedBlock");
  EXPECT_EQ(GetPolicyActionToString(A::SkipUnconditional), "UNKNOWN7");
  EXPECT_EQ(GetPolicyActionToString(A::BypassModules), "UNKNOWN9");
}

TEST_F(PolicyDirTest, ParsePolicyHandsOffEveryLoadWithAResult) {
  testing::ScopedEnv env;
  env.Set("TERVOLAN_POLICY_DIR", dir_.string());
  Write(kPolicy);
  testing::LogCapture quiet(log::Level::Error);
  std::vector<std::pair<bool, size_t>> handed;
  // The callback stores into `handed` by reference, so it has to be taken out again before this
  // test returns.
  SetModulesPolicyHandoff([&](bool initial, SystemPolicyMap policy) { handed.emplace_back(initial, policy.size()); });
  parsePolicy(true, false);
  // The version is unchanged, so the load has no result and the callback is not run; that is why
  // `handed` ends with two entries after three calls.
  parsePolicy(false, false);  // unchanged: nothing handed over
  parsePolicy(false, true);   // forced
  SetModulesPolicyHandoff(nullptr);
  EXPECT_EQ(handed, (std::vector<std::pair<bool, size_t>>{{true, 3}, {false, 3}}));
  EXPECT_EQ(CurrentSystemPolicy()->size(), 3u);
}

TEST_F(PolicyDirTest, ParsePolicyWithoutRegistryAppliesCoreRecords) {
  testing::ScopedEnv env;
  env.Set("TERVOLAN_POLICY_DIR", dir_.string());
  // Starts from fresh global values, so that the mode and payload size checked below can only come
  // from the policy just written.
  InitGlobalConfig();
  Write(kPolicy);
  testing::LogCapture quiet(log::Level::Error);
  parsePolicy(true, false);
  EXPECT_EQ(GetGlobalConfig()->SimulationModeAction, ModuleAction::NoSimulationModeAction);
  EXPECT_EQ(GetGlobalConfig()->MaxReqPayloadSize, 3u);
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "redaction"));
  // The policy does not mention this key for "shop", so the answer is the default; the false value
  // above it is the policy's own "no".
  EXPECT_TRUE(GetGlobalConfigPerAppBool("shop", "parse-multipart"));

  // A broken file, forced or not, leaves every record as it was.
  auto global = GetGlobalConfig();
  auto table = GetPerAppConfigTable();
  auto current = CurrentSystemPolicy();
  // Version 8 would pass the version check, but the text breaks off inside "globalconfig", so
  // neither the plain nor the forced call gets a result to apply.
  Write("{\"version\": 8, \"applications\": [\"global\"], \"global\": {\"globalconfig\": {\"mode\": ");
  parsePolicy(false, false);
  parsePolicy(false, true);
  EXPECT_EQ(GetGlobalConfig(), global);
  EXPECT_EQ(GetPerAppConfigTable(), table);
  EXPECT_EQ(CurrentSystemPolicy(), current);
  EXPECT_EQ(GlobalPolicyVersion(), "7");
  // `TearDown` resets the loader and the settings; the config records are put back here so that
  // later tests do not start from this policy.
  InitGlobalConfig();
  PublishPerAppConfigTable(nullptr);
}

TEST_F(PolicyDirTest, PolicyInForceKeepsUnchangedObjectsAndDropsUnlistedOnes) {
  testing::ScopedEnv env;
  env.Set("TERVOLAN_POLICY_DIR", dir_.string());
  testing::LogCapture quiet(log::Level::Error);
  // An empty callback is enough, since the test looks only at `CurrentSystemPolicy` and
  // `PolicyInForce`.
  SetModulesPolicyHandoff([](bool, SystemPolicyMap) {});
  Write(R"({"version": 1, "applications": ["global", "shop", "old"], "global": {"version": 1},
            "shop": {"version": 4}, "old": {"version": 1}, "app_domain_config": {"version": 1}})");
  parsePolicy(true, false);
  auto first = PolicyInForce();
  ASSERT_EQ(first->size(), 4u);
  // Only the global object changes; "old" leaves the list, "new" joins it.
  Write(R"({"version": 2, "applications": ["global", "shop", "new"], "global": {"version": 2},
            "shop": {"version": 4}, "new": {"version": 1}, "app_domain_config": {"version": 1}})");
  parsePolicy(false, false);
  SetModulesPolicyHandoff(nullptr);
  auto now = PolicyInForce();
  // `CurrentSystemPolicy` holds just what the last load returned. `PolicyInForce` adds the
  // unchanged "shop" and "app_domain_config" from the earlier load and leaves out "old", which is
  // no longer listed.
  EXPECT_EQ(CurrentSystemPolicy()->size(), 2u);  // global and new
  std::vector<std::string> names;
  for (const auto& [name, obj] : *now) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"app_domain_config", "global", "new", "shop"}));
  // The same pointer shows that an unchanged object is carried over, not built again from the new
  // file.
  EXPECT_EQ(now->at("shop"), first->at("shop"));
  EXPECT_EQ(now->at("app_domain_config"), first->at("app_domain_config"));
  EXPECT_NE(now->at("global"), first->at("global"));
  EXPECT_EQ(now->at("global")->GetAppVal("version"), "2");
}

// Readers on other threads see one load or the next, never parts of both.
TEST_F(PolicyDirTest, ReadersNeverSeeAMixedLoad) {
  testing::ScopedEnv env;
  env.Set("TERVOLAN_POLICY_DIR", dir_.string());
  InitGlobalConfig();
  testing::LogCapture quiet(log::Level::Error);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  // The reader only counts mismatches, and the check is made on the main thread. Between this line
  // and the join there must be no `ASSERT_` macro: its early return would destroy a running
  // `std::thread`, which terminates the process.
  std::thread reader([&] {
    while (!stop.load()) {
      auto state = GetPolicyLoaderState();
      // Three names are expected from a file that lists two, because "app_domain_config" is always
      // appended to the list. For version 12 the first name must be "app12".
      if (!state->GlobalPolicyVersion.empty() &&
          (state->PolicyAppList.size() != 3 || state->PolicyAppList[0] != "app" + state->GlobalPolicyVersion))
        ++mismatches;
      // This record is checked only against itself, not against `state`: the two are fetched
      // separately, so a load may fall between the two calls. "Unknown" is the name before any
      // policy is applied.
      auto cfg = GetGlobalConfig();
      if (cfg->DefaultAppName != "Unknown" &&
          cfg->DefaultAppName != "app" + std::to_string(cfg->MaxReqPayloadSize))
        ++mismatches;
    }
  });
  for (int v = 1; v <= 40; ++v) {
    // Each round writes `v` in four places, two read through the loader state and two through the
    // global config, so any mix of two loads shows as unequal numbers. The version also rises each
    // time, which lets the unforced load through.
    Write("{\"version\": " + std::to_string(v) + ", \"applications\": [\"app" + std::to_string(v) +
          "\", \"global\"], \"global\": {\"globalconfig\": {\"default-app-name\": \"app" + std::to_string(v) +
          "\", \"max-req-payload-size\": \"" + std::to_string(v) + "\"}}}");
    parsePolicy(false, false);
  }
  // The flag must be set before the join, or the reader would loop forever; joining first also
  // makes the count final when it is checked.
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Confirms that the last file was accepted, so the zero above does not simply come from loads
  // that were refused.
  EXPECT_EQ(GlobalPolicyVersion(), "40");
  InitGlobalConfig();
  PublishPerAppConfigTable(nullptr);
}

}  // namespace
}  // namespace dorrik
