/*
 * Tests how policy objects become the configuration in force: the app-domain record, the
 * per-application options and the log level read from a YAML file. Each fixture builds a small
 * policy object from JSON text, passes it through the production update or reader, and checks what
 * the getters then return. This configuration is global to the process, so the fixtures put it
 * back after each test. Much of what is checked is the fallback: what an absent, misspelled or
 * malformed value turns into.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/config/app_domain_config.h"
#include "core/config/config_test_util.h"
#include "core/config/log_config.h"
#include "core/config/per_app_config.h"
#include "core/settings/env.h"
#include "core/settings/test_support.h"

namespace dorrik {
namespace {

using testing::PolicyObject;

// ---- app-domain record ----

class AppDomainTest : public ::testing::Test {
 protected:
  // The domain name must be in Env before Apply runs, because the update reads only the keys
  // stored under that domain.
  void SetUp() override {
    ResetEnvSettingsForTest();
    Env.AppDomain = "dom";
    InitAppDomainConfig();
  }
  void TearDown() override {
    ResetEnvSettingsForTest();
    InitAppDomainConfig();
  }
  // Files the keys under "dom" whatever Env.AppDomain says, which lets a test change the
  // environment and see the keys ignored. The record is fetched again after the update, so a load
  // that publishes nothing returns the old one.
  std::shared_ptr<const AppDomainConfigType> Apply(const std::string& domain_json) {
    SystemPolicyMap policy;
    policy["app_domain_config"] = PolicyObject("app_domain_config", "{\"dom\": " + domain_json + "}");
    UpdateAppDomainPolicy(policy);
    return GetAppDomainConfig();
  }
  testing::LogCapture logs_{log::Level::Error};
};

TEST_F(AppDomainTest, StartValuesAndAbsentKeys) {
  // A braced list is evaluated left to right, so the first element is the start record, taken
  // before Apply replaces it. Both must agree: a load with no keys gives the same values as no
  // load at all.
  for (auto c : {GetAppDomainConfig(), Apply("{}")}) {
    EXPECT_EQ(c->SensorLoggingLevel, SensorLoggingModeType::Default);
    EXPECT_EQ(c->EphemeralSensorsRegexStr, "lambda|apim");
    ASSERT_TRUE(c->EphemeralSensorsRegex);
    EXPECT_TRUE(re2::RE2::PartialMatch("aws-lambda", *c->EphemeralSensorsRegex));
    // 12 is SensorKeyInstance (4) plus SensorKeyType_ (8).
    EXPECT_EQ(c->EphemeralSensorKeys, 12u);
    EXPECT_EQ(c->SensorBackoffMilliSeconds, 5000);
    EXPECT_EQ(c->SensorSamplingPercent, 100);
    EXPECT_EQ(c->HealthCheckPath, "/dp-health");
    EXPECT_FALSE(c->DropUnidentifiedTraffic);
  }
}

TEST_F(AppDomainTest, ReadsTheDomainOfTheEnvironment) {
  auto c = Apply(R"({"sensor-logging-level": "nologging", "ephemeral-sensor-regex": "^edge",
                     "ephemeral-sensor-keys": "ip, type", "sensor-backoff-milliseconds": "abc",
                     "sensor-sampling-rate": "25", "health-check-path": "/hc",
                     "drop-unidentified-traffic": "yes"})");
  EXPECT_EQ(c->SensorLoggingLevel, SensorLoggingModeType::NoLogging);
  EXPECT_EQ(GetCurrentSensorLoggingConfigModeStr(), "nologging");
  EXPECT_EQ(c->EphemeralSensorsRegexStr, "^edge");
  EXPECT_TRUE(re2::RE2::PartialMatch("edge-1", *c->EphemeralSensorsRegex));
  // "ip, type" gives 1 + 8 = 9; the space after the comma has to be trimmed for "type" to match.
  EXPECT_EQ(c->EphemeralSensorKeys, 9u);
  // A key that is present but not a number gives 0, not the 5000 of an absent key.
  EXPECT_EQ(c->SensorBackoffMilliSeconds, 0);
  EXPECT_EQ(c->SensorSamplingPercent, 25);
  EXPECT_EQ(c->HealthCheckPath, "/hc");
  EXPECT_TRUE(c->DropUnidentifiedTraffic);
  // Pins the JSON key exactly as it is spelled here, which differs from the field's name; at()
  // throws if the key is missing.
  EXPECT_EQ(AppDomainConfigToJson(*c).at("EphermeralSensorKeys").as_uint64(), 9u);
}

TEST_F(AppDomainTest, BadValuesFallBack) {
  // Each value is a near miss: the level in the wrong case, key names that are not known, "true"
  // where only "yes" counts, and a pattern that does not compile.
  auto c = Apply(R"({"sensor-logging-level": "NoLogging", "ephemeral-sensor-keys": "zone,rack",
                     "drop-unidentified-traffic": "true", "ephemeral-sensor-regex": "(unclosed"})");
  EXPECT_EQ(c->SensorLoggingLevel, SensorLoggingModeType::Default);
  EXPECT_EQ(c->EphemeralSensorKeys, 12u);
  EXPECT_FALSE(c->DropUnidentifiedTraffic);
  EXPECT_EQ(c->EphemeralSensorsRegexStr, "lambda|apim");
  ASSERT_TRUE(c->EphemeralSensorsRegex);
  EXPECT_TRUE(logs_.Has("Invalid regular expression for ephemeral-sensor-regex: (unclosed err:"));

  // Another domain's keys are not ours; a load without the object keeps the record.
  Env.AppDomain = "other";
  // The keys are stored under "dom" while the environment now says "other", so every lookup comes
  // back absent and a record of defaults is published.
  auto before = Apply(R"({"health-check-path": "/x"})");
  EXPECT_EQ(before->HealthCheckPath, "/dp-health");
  UpdateAppDomainPolicy(SystemPolicyMap{});
  // Compares the pointers, not the contents: the very same record must still be in force.
  EXPECT_EQ(GetAppDomainConfig(), before);
  EXPECT_TRUE(logs_.Has("UpdateAppDomainPolicy: No app_domain_config"));
}

// ---- per-application options ----

class PerAppTest : public ::testing::Test {
 protected:
  // Load dereferences the current table without a check, so after this call GetPerAppConfigTable
  // must still return a table.
  void TearDown() override { PublishPerAppConfigTable(nullptr); }
  // Copies the table in force, sets one application in the copy and publishes it, so applications
  // loaded earlier stay known. The application's own record is replaced whole: an option missing
  // from the new JSON goes back to its absent value.
  void Load(const std::string& app, const std::string& globalconfig) {
    auto table = std::make_shared<PerAppConfigTable>(*GetPerAppConfigTable());
    auto obj = PolicyObject(app, "{\"globalconfig\": " + globalconfig + "}");
    (*table)[app] = std::make_shared<const PerAppGlobalConfigurablesType>(ReadGetPerAppGlobalPolicy(*obj));
    PublishPerAppConfigTable(std::move(table));
  }
  // Returns null both when the option has no value and when it holds something other than a
  // pattern. The plain pointer keeps no share in the pattern, so use it before the next Load.
  const re2::RE2* Regex(const std::string& app, const std::string& option) {
    auto v = GetGlobalConfigPerAppGeneric(app, option);
    if (!v) return nullptr;
    auto* re = std::get_if<std::shared_ptr<const re2::RE2>>(&*v);
    return re ? re->get() : nullptr;
  }
  testing::LogCapture logs_{log::Level::Error};
};

TEST_F(PerAppTest, AbsentKeysAndUnknownApplications) {
  Load("shop", "{}");
  struct Want {
    const char* option;
    bool value;
  };
  for (auto [option, value] : {Want{"force-training", false}, Want{"redaction", true}, Want{"parse-multipart", true},
                               Want{"controlling-param-ignore-missing-cache", true},
                               Want{"controlling-param-cache-discard-old", true}, Want{"perform-api-check", true},
                               Want{"metadata-optimized", false}, Want{"run-bua-in-saas", false}}) {
    EXPECT_EQ(GetGlobalConfigPerAppBool("shop", option), value) << option;
    // An application without a record reads false, also where absent means true.
    EXPECT_FALSE(GetGlobalConfigPerAppBool("other", option)) << option;
  }
  // std::get throws if the option holds another type, so these lines check the type as well as the
  // number.
  EXPECT_EQ(std::get<int64_t>(*GetGlobalConfigPerAppGeneric("shop", "bua-expiry-grace-seconds")), 300);
  EXPECT_EQ(std::get<int64_t>(*GetGlobalConfigPerAppGeneric("shop", "training-duration-min")), 0);
  // These options have no default: absent, they give no value at all, even for a known
  // application.
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "training-start-tod"));
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "recheck-req-content-type"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "extra-header-match"), "^X-Qz-");
  ASSERT_TRUE(Regex("shop", "extra-header-match-regex"));
  EXPECT_TRUE(re2::RE2::PartialMatch("X-Qz-Te", *Regex("shop", "extra-header-match-regex")));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "valid-get-contents"), "json|xml|graphql|event-stream");
  // The string getter cannot tell an unknown application from an empty text; the generic getter on
  // the next line can.
  EXPECT_EQ(GetGlobalConfigPerAppString("other", "valid-get-contents"), "");
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("other", "valid-get-contents"));
}

TEST_F(PerAppTest, ReadsValues) {
  // The switches do not share one vocabulary: "True" turns force-training on, while "true" leaves
  // parse-multipart off although its absent value is on. Note also that the policy keys
  // "recheck-req-type-content" and "recheck-resp-type-content" are read back under option names
  // ending in "content-type".
  Load("shop", R"({"force-training": "True", "training-start-tod": "10:00", "training-duration-min": "x",
                   "redaction": "no", "bypass-user-agent": "Bot", "recheck-req-type-content": "",
                   "recheck-resp-type-content": "text/.*", "session-unhealthy-skip-count": "4",
                   "bua-raise-missing-token-4xx": "true", "valid-get-contents": "ALL",
                   "perform-api-check": "no", "extra-header-match": "^X-Custom-", "parse-multipart": "true"})");
  EXPECT_TRUE(GetGlobalConfigPerAppBool("shop", "force-training"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "training-start-tod"), "10:00");
  EXPECT_EQ(std::get<int64_t>(*GetGlobalConfigPerAppGeneric("shop", "training-duration-min")), 0);
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "redaction"));
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "parse-multipart"));
  // The text is stored in lower case: "Bot" comes back as "bot".
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "bypass-user-agent"), "bot");
  // An empty text counts as absent, so neither the text nor its compiled pattern exists.
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "recheck-req-content-type"));
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "recheck-req-content-type-regex"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "recheck-resp-content-type"), "text/.*");
  ASSERT_TRUE(Regex("shop", "recheck-resp-content-type-regex"));
  EXPECT_EQ(std::get<int64_t>(*GetGlobalConfigPerAppGeneric("shop", "session-unhealthy-skip-count")), 4);
  EXPECT_TRUE(GetGlobalConfigPerAppBool("shop", "bua-raise-missing-token-4xx"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "valid-get-contents"), "ALL");
  // "ALL" is kept as written in the text option, but its pattern becomes ".*", which matches
  // everything.
  EXPECT_EQ(Regex("shop", "valid-get-contents-regex")->pattern(), ".*");
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "perform-api-check"));
  EXPECT_TRUE(re2::RE2::PartialMatch("X-Custom-A", *Regex("shop", "extra-header-match-regex")));
  // A text read as a bool is false, a bool read as a text empty.
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "training-start-tod"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "force-training"), "");

  Load("lab", R"({"force-training": "TRUE"})");
  // "True" is accepted above but "TRUE" is not, so the match is not simply case-blind.
  EXPECT_FALSE(GetGlobalConfigPerAppBool("lab", "force-training"));
  EXPECT_TRUE(GetGlobalConfigPerAppBool("shop", "force-training"));  // still known
}

// The reader keeps the last application it found; each new table is read
// afresh, also when it holds that application again (perhaps where the old
// table's options lay), drops it, or another one is asked for in between.
TEST_F(PerAppTest, EachNewTableIsReadAfresh) {
  for (int round = 0; round < 20; ++round) {
    // The value flips every round, so an answer kept from the previous table would be wrong and
    // fail the check.
    const bool on = round % 2 == 0;
    Load("shop", on ? R"({"redaction": "yes"})" : R"({"redaction": "no"})");
    EXPECT_EQ(GetGlobalConfigPerAppBool("shop", "redaction"), on) << round;
    EXPECT_EQ(GetGlobalConfigPerAppBool("shop", "redaction"), on) << round;  // the kept answer
    // No record exists for "lab". Asking for it between two questions about "shop" makes the
    // reader move away from the application it kept and find it again.
    EXPECT_FALSE(GetGlobalConfigPerAppBool("lab", "redaction")) << round;
    EXPECT_EQ(GetGlobalConfigPerAppBool("shop", "redaction"), on) << round;
  }
  // Published directly because Load can only add or replace an application, never drop one.
  PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "redaction"));
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "redaction"));
  EXPECT_EQ(PerAppConfigForThread("shop"), nullptr);
}

// More switches than the reader keeps, read in turn and again, for two
// applications and across a new table: each answer is the table's.
TEST_F(PerAppTest, ManySwitchesReadInTurn) {
  Load("shop", R"({"force-training": "True", "redaction": "no", "XFFIPSessionID": "yes",
                   "metadata-optimized": "yes", "parse-multipart": "false", "perform-api-check": "no"})");
  Load("lab", R"({"redaction": "yes"})");
  struct Want {
    const char* app;
    const char* option;
    bool value;
  };
  // Some rows share an option but differ by application: "redaction" is false for shop and true
  // for lab, "XFFIPSessionID" the reverse. An answer kept by option name alone would fail.
  const std::vector<Want> wants = {{"shop", "force-training", true},     {"shop", "redaction", false},
                                   {"shop", "XFFIPSessionID", true},     {"shop", "metadata-optimized", true},
                                   {"shop", "parse-multipart", false},   {"shop", "perform-api-check", false},
                                   {"shop", "training-start-tod", false}, {"lab", "redaction", true},
                                   {"shop", "no-such-switch", false},    {"lab", "XFFIPSessionID", false}};
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < wants.size(); ++i) {
      // Steps through the ten rows by 7, so round 0 visits 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and later
      // rounds start one row further on. This reaches every row only while the row count is not a
      // multiple of 7; with 14 rows a round would see just two.
      const Want& w = wants[(i * 7 + static_cast<size_t>(round)) % wants.size()];
      EXPECT_EQ(GetGlobalConfigPerAppBool(w.app, w.option), w.value) << w.app << " " << w.option;
      // Asked twice in a row so that the second answer can come from what the reader kept.
      EXPECT_EQ(GetGlobalConfigPerAppBool(w.app, w.option), w.value) << w.app << " " << w.option;
    }
  Load("shop", R"({"redaction": "yes"})");
  EXPECT_TRUE(GetGlobalConfigPerAppBool("shop", "redaction"));
  // The new record for shop does not name force-training, so the earlier "True" must be gone.
  EXPECT_FALSE(GetGlobalConfigPerAppBool("shop", "force-training"));
}

TEST_F(PerAppTest, PatternsThatDoNotCompileKeepTheirAbsentValue) {
  Load("shop", R"({"recheck-req-type-content": "([a-z", "extra-header-match": "*x",
                   "valid-get-contents": "json|(xml"})");
  // With no default to fall back on, a bad pattern leaves both the text and the compiled option
  // without a value.
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "recheck-req-content-type"));
  EXPECT_FALSE(GetGlobalConfigPerAppGeneric("shop", "recheck-req-content-type-regex"));
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "extra-header-match"), "^X-Qz-");
  EXPECT_EQ(Regex("shop", "extra-header-match-regex")->pattern(), "^X-Qz-");
  EXPECT_EQ(GetGlobalConfigPerAppString("shop", "valid-get-contents"), "json|xml|graphql|event-stream");
  // One message for each of the three bad patterns; compiling the defaults in their place must log
  // nothing.
  EXPECT_EQ(logs_.Count("Invalid regular expression for "), 3);
}

// ---- log level from the policy tree ----

class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The trailing slash matters:
    // the policy's directory and "debug/log.yaml" are joined as plain text.
    dir_ = std::filesystem::temp_directory_path() / ("dorrik-logconf-" + std::to_string(::getpid()) + "/");
    std::filesystem::create_directories(dir_ / "debug");
    ResetLogConfiguration();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ResetLogConfiguration();
  }
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // Update reads it.
  void WriteYaml(const std::string& yaml) { std::ofstream(dir_ / "debug" / "log.yaml", std::ios::trunc) << yaml; }
  // Returns what debugPolicyUpdate returns, which is true even when the file is missing or
  // malformed, as FailuresChangeNothing shows. An empty argument stands for the test's own
  // directory.
  bool Update(std::string dir = "") {
    if (dir.empty()) dir = dir_.string();
    return debugPolicyUpdate(*PolicyObject("global", "{\"localpolicydir\": \"" + dir + "\"}"));
  }
  std::filesystem::path dir_;
};

TEST_F(LogConfigTest, FileSetsLevelIntervalAndClearOnRead) {
  struct Case {
    const char* yaml;
    log::Level level;
    const char* shown_level;
    const char* interval;
    const char* clear;
    bool trace_switch;
  };
  // The level is parsed without regard to case but shown as written, and only the exact text
  // "trace" sets the trace switch. An absent interval gives 30, "030" is normalized to 30, and 0
  // or a non-number gives 3600. Unknown keys such as "other" are ignored.
  const Case cases[] = {
      {"level: debug\ninterval: 45\nclear-on-read: no\n", log::Level::Debug, "debug", "45", "no", false},
      {"level: TRACE\n", log::Level::Trace, "TRACE", "30", "yes", false},
      {"level: trace\ninterval: 030\n", log::Level::Trace, "trace", "30", "yes", true},
      {"level: warn\ninterval: 0\n", log::Level::Warning, "warn", "3600", "yes", false},
      {"level: info\ninterval: abc\nother: 1\n", log::Level::Info, "info", "3600", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::LogCapture logs(log::Level::Error);
    // Starts every case from the defaults; otherwise the 45 and "no" of the first case could
    // linger where a later one expects 30 and "yes".
    ResetLogConfiguration();
    WriteYaml(c.yaml);
    EXPECT_TRUE(Update());
    EXPECT_EQ(log::CurrentLevel(), c.level);
    auto conf = GetLogConfiguration();
    EXPECT_EQ(conf->Level, c.shown_level);
    EXPECT_EQ(conf->Interval, c.interval);
    EXPECT_EQ(conf->ClearOnRead, c.clear);
    EXPECT_EQ(LogLevelTextIsTrace(), c.trace_switch);
  }
}

TEST_F(LogConfigTest, FailuresChangeNothing) {
  // The level in force is Info while the stored configuration says "error", so a failed update
  // that touched either of them would show.
  testing::LogCapture logs(log::Level::Info);
  WriteYaml("level: bogus\n");
  EXPECT_TRUE(Update());
  EXPECT_EQ(log::CurrentLevel(), log::Level::Info);
  EXPECT_EQ(GetLogConfiguration()->Level, "error");
  EXPECT_TRUE(logs.Has("Failed to parse log level: bogus err:"));
  EXPECT_TRUE(logs.Has("&{Level:error ClearOnRead:yes Interval:30}"));

  logs.Clear();
  // An empty file is not a YAML error: it fails later, as an empty level, hence the two spaces in
  // the message.
  WriteYaml("");
  EXPECT_TRUE(Update());
  EXPECT_TRUE(logs.Has("Failed to parse log level:  err:"));
  EXPECT_EQ(GetLogConfiguration()->Interval, "30");

  logs.Clear();
  WriteYaml("level: [a\n");
  EXPECT_TRUE(Update());
  EXPECT_TRUE(logs.Has("Unmarshal: "));
  EXPECT_TRUE(logs.Has("No logging config yaml found"));

  // The next step expects "No logging config yaml found" again, so the earlier message must be
  // cleared or the check would pass on it.
  logs.Clear();
  std::string no_slash = dir_.string();
  // Without the slash the path runs together, as in "dorrik-logconf-123debug/log.yaml", and the
  // file cannot be opened.
  no_slash.pop_back();
  EXPECT_TRUE(Update(no_slash));
  EXPECT_TRUE(logs.Has("yamlFile.Get err cannot open " + no_slash + "debug/log.yaml"));
  EXPECT_TRUE(logs.Has("No logging config yaml found"));

  logs.Clear();
  // Only a policy without "localpolicydir" makes the update return false.
  EXPECT_FALSE(debugPolicyUpdate(*PolicyObject("global", "{}")));
  EXPECT_TRUE(logs.Has("Debug policy: Failed to locate the base_dir: "));
  EXPECT_EQ(log::CurrentLevel(), log::Level::Info);
}

TEST_F(LogConfigTest, OperatorLevel) {
  testing::LogCapture logs(log::Level::Error);
  // The result reports failure: false means the level was accepted, true that it was refused and
  // nothing changed.
  EXPECT_FALSE(debugSetLoggerLevel("Debug"));
  EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
  EXPECT_EQ(GetLogConfiguration()->Level, "Debug");
  EXPECT_TRUE(debugSetLoggerLevel("loud"));
  EXPECT_EQ(GetLogConfiguration()->Level, "Debug");
}

}  // namespace
}  // namespace dorrik
