/*
 * Drives the configuration, module and rule-engine commands by name after loading a real policy
 * file from a temporary directory. The fixture registers two fake module rows, initialises the
 * modules, parses the policy through a handoff that applies it to them, and then registers the
 * commands. A test posts a command and checks its JSON reply, its log lines or the switch it
 * changed. Module timings, extra dump members and the firewall are process-wide state, so
 * tear-down resets them before the next test.
 */
#include "commands/config_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "brackwin/internal/brackwinwaf/rule_eval.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/policy/parse_policy.h"
#include "core/settings/test_support.h"
#include "detection/waf/firewall_policy.h"
#include "pipeline/modules/registry.h"
#include "pipeline/policy/policy_distribution.h"

namespace dorrik::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The "applications" array does not name app_domain_config, yet the tests expect it as a fourth
// name in the replies. The top-level version 5 must come back as the string "5" in the dump's
// PolicyVersion.
constexpr const char* kPolicy = R"({
  "version": 5,
  "applications": ["global", "shopApp", "other"],
  "global": {"version": 1, "globalconfig": {"mode": "Detection"}},
  "shopApp": {"version": 2, "globalconfig": {"redaction": "no"}},
  "other": {"version": 3},
  "app_domain_config": {"version": 1, "dom": {"health-check-path": "/hc"}}
})";

// The policy object a test row keeps: the application's name.
struct TestObj {
  std::string app;
};

// A registry built from a real policy load: the Session row keeps an object
// with a writer for every application, the APIValidator row one without a
// writer for "shopApp" only, the other rows none.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the policy file and its environment variable must be in place before
  // parsePolicy reads them, and the slots must be registered before the parsed policy is applied,
  // since those slots build the objects the tests look for.
  void SetUp() override {
    // The process id and the test's name keep runs in parallel processes, and tests within one
    // process, out of each other's directory.
    dir_ = fs::temp_directory_path() / ("dorrik-cfgcmd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a directory with the same name, so it is emptied before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before parsePolicy opens it.
    std::ofstream(dir_ / "policy.json") << kPolicy;
    env_.Set("TERVOLAN_POLICY_DIR", dir_.string());

    ClearModuleSlotsForTest();
    ModuleSlots session;
    // This slot reports success for whatever application it gets and ignores the earlier info. The
    // fixed Version 7 and CheckSum "c1" are what the tests later find in the Session entries.
    session.policy = [](const SystemPolicyObject& app, const ModulePolicyInfoType&) {
      PolicyUpdateResult r{true, {}};
      r.obj.PolicyObj = std::make_shared<const TestObj>(TestObj{app.AppName});
      r.obj.Info.Version = uint32_t{7};
      r.obj.Info.CheckSum = "c1";
      return r;
    };
    // The writer gets the stored object back as a TestObj, so the type here must match the one the
    // policy slot puts into PolicyObj.
    session.policyJson = [](const std::any& obj) -> json::value {
      return json::object{{"app", PolicyObjAs<TestObj>(obj)->app}};
    };
    RegisterModuleSlots(ModulesID::Session, std::move(session));
    ModuleSlots validator;
    validator.policy = [](const SystemPolicyObject& app, const ModulePolicyInfoType&) {
      // The first field is true for "shopApp" alone. For "other" the object made below is
      // therefore not kept and the reply shows null, while "shopApp" has an object without a
      // writer and shows {}.
      PolicyUpdateResult r{app.AppName == "shopApp", {}};
      r.obj.PolicyObj = std::make_shared<const TestObj>(TestObj{app.AppName});
      return r;
    };
    RegisterModuleSlots(ModulesID::APIValidator, std::move(validator));

    log::SetLevel(log::Level::Error);
    initModulesInfra();
    initAllModules();
    // The handoff is installed just for this one load and removed after it, so a test that parses
    // again must install its own.
    SetModulesPolicyHandoff([](bool initial, SystemPolicyMap policy) { updateModulesPolicy(initial, policy); });
    parsePolicy(true, true);
    SetModulesPolicyHandoff(nullptr);

    RegisterBuiltinCommands();
    RegisterConfigCommands();
  }
  void TearDown() override {
    ClearDumpMembersForTest();
    SetModuleTimingsEnabled(false);
    waf::ResetFirewallForTest({});
    fs::remove_all(dir_);
  }

  static http::Response Raw(const std::string& name, const std::string& body = {}) {
    return CallCommandForTest("POST", "/" + name, body);
  }
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value. Parsing throws on an empty body, so a command that answers with nothing has to be
  // tested through Raw.
  static json::value Call(const std::string& name, const std::string& body = {}) {
    http::Response rs = Raw(name, body);
    EXPECT_EQ(rs.status, 200) << name;
    EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json; charset=utf-8") << name;
    return json::parse(rs.body);
  }
  // A boost::json object keeps its insertion order, so comparing this vector with a literal list
  // checks the order of the members as well as their names.
  static std::vector<std::string> Keys(const json::value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    return keys;
  }

  // A "global" engine instance from a one-rule tree.
  void LoadEngine() {
    const fs::path waf = dir_ / "waf";
    fs::create_directories(waf / "rules");
    std::ofstream(waf / "modsecurity.conf") << "SecRuleEngine On\n";
    std::ofstream(waf / "crs-setup.conf") << "\n";
    std::ofstream(waf / "rules" / "REQUEST-901-INITIALIZATION.conf")
        << "SecRule ARGS \"@contains attack\" \"id:1001,phase:2,pass\"\n";
    // The firewall is reset with the engine turned on before the rules are loaded. A result of 0
    // means the load succeeded, and the instance must then be found under "global".
    waf::ResetFirewallForTest({.brackwinWaf = true});
    ASSERT_EQ(waf::ModSecLoadCoreRulesWrapper(waf.string() + "/", "global"), 0);
    ASSERT_NE(waf::GetApplicationWAFObject("global"), nullptr);
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

TEST_F(ConfigCommandsTest, PolicyRowsShowTheConfigurationInForce) {
  EXPECT_EQ(json::serialize(Call("dp-app-list")), R"(["global","shopApp","other","app_domain_config"])");

  json::value raw = Call("dp-raw-config");
  // The raw map lists its names in sorted order, whereas dp-app-list above follows the policy's
  // own array and puts app_domain_config last.
  EXPECT_EQ(Keys(raw), (std::vector<std::string>{"app_domain_config", "global", "other", "shopApp"}));
  EXPECT_EQ(raw.at("global").at("AppName"), "global");
  // An object is shown flattened, with dotted keys that begin with the application's name: "mode"
  // inside "globalconfig" of "global" becomes "global.globalconfig.mode".
  EXPECT_EQ(raw.at("global").at("obj").at("global.globalconfig.mode"), "Detection");
  EXPECT_EQ(raw.at("app_domain_config").at("appConfig").at("dom").at("health-check-path"), "/hc");

  json::value global = Call("dp-global-configs");
  EXPECT_EQ(Keys(global), (std::vector<std::string>{"GlobalConfig", "GlobalConfigPerApp"}));
  EXPECT_TRUE(global.at("GlobalConfig").is_object());
  EXPECT_TRUE(global.at("GlobalConfigPerApp").as_object().contains("shopApp"));
  EXPECT_TRUE(Call("dp-app-domain-configs").is_object());

  json::value dump = Call("dp-debugdump");
  EXPECT_EQ(Keys(dump), (std::vector<std::string>{"Current_raw_policy", "GlobalConfig", "GlobalConfigPerApp",
                                                  "system status", "logging", "JSONPollutionGlobalStatsType"}));
  EXPECT_EQ(dump.at("Current_raw_policy"), raw);
  EXPECT_EQ(dump.at("system status").at("PolicyVersion"), "5");
  EXPECT_EQ(dump.at("logging").at("Level"), "error");
  // Its owner is not wired here.
  EXPECT_EQ(dump.at("JSONPollutionGlobalStatsType"), json::object());

  // A reload that changes one object keeps the others in the raw map.
  std::ofstream(dir_ / "policy.json", std::ios::trunc)
      << R"({"version": 6, "applications": ["global", "shopApp"], "global": {"version": 1},
             "shopApp": {"version": 9}, "app_domain_config": {"version": 1}})";
  // The empty handoff keeps the reloaded policy away from the modules, as only the raw map is
  // under test from here on.
  SetModulesPolicyHandoff([](bool, SystemPolicyMap) {});
  parsePolicy(false, false);
  SetModulesPolicyHandoff(nullptr);
  json::value after = Call("dp-raw-config");
  // "other" is missing from the new applications array, so it must leave the map.
  EXPECT_EQ(Keys(after), (std::vector<std::string>{"app_domain_config", "global", "shopApp"}));
  // The new file gives "global" without its globalconfig but with the same version 1, and the
  // entry must still equal the old one, with the mode included. "shopApp" moves from version 2 to
  // 9 and is replaced.
  EXPECT_EQ(after.at("global"), raw.at("global"));
  EXPECT_EQ(after.at("shopApp").at("obj").at("shopApp.version"), "9");
}

TEST_F(ConfigCommandsTest, SystemConfigMembersComeFromTheirOwners) {
  EXPECT_TRUE(RegisterDumpMember("dp-systemconfig", "waf-policy", [] { return json::value{{"Enabled", true}}; }));
  EXPECT_TRUE(RegisterDumpMember("dp-systemconfig", "waf-logging", []() -> json::value {
    throw std::runtime_error("broken");
  }));
  // Three registrations are refused: "logging" is a member the command fills itself, "dp-nosuch"
  // is no known command, and "waf-policy" is not a member of dp-debugdump.
  EXPECT_FALSE(RegisterDumpMember("dp-systemconfig", "logging", [] { return json::value(); }));
  EXPECT_FALSE(RegisterDumpMember("dp-nosuch", "waf-policy", [] { return json::value(); }));
  EXPECT_FALSE(RegisterDumpMember("dp-debugdump", "waf-policy", [] { return json::value(); }));

  json::value cfg = Call("dp-systemconfig");
  // The command fixes the order of its members, not the registrations: "waf-blocking" keeps its
  // place between two registered members although it has no writer.
  EXPECT_EQ(Keys(cfg), (std::vector<std::string>{"ruleFilters", "ruleFilterSet", "ingressURLFilterRules",
                                                 "ingressHeaderFilterRules", "egressFilterRules", "waf-policy",
                                                 "waf-blocking", "waf-logging", "logging"}));
  EXPECT_EQ(json::serialize(cfg.at("waf-policy")), R"({"Enabled":true})");
  EXPECT_EQ(cfg.at("waf-blocking"), json::object());  // nobody registered
  EXPECT_EQ(cfg.at("waf-logging"), json::object());   // its writer failed
  EXPECT_EQ(Keys(cfg.at("logging")), (std::vector<std::string>{"Level", "ClearOnRead", "Interval"}));

  // A writer registered after the commands were set up is picked up by the next call, which then
  // shows its value in place of the {} seen without one.
  EXPECT_TRUE(RegisterDumpMember("dp-debugdump", "JSONPollutionGlobalStatsType",
                                 [] { return json::value{{"Detected", 2}}; }));
  EXPECT_EQ(json::serialize(Call("dp-debugdump").at("JSONPollutionGlobalStatsType")), R"({"Detected":2})");
}

TEST_F(ConfigCommandsTest, ModuleRowsShowEachRowsPolicyObjects) {
  std::set<std::string> names;
  for (int id = 1; id < kModuleIdCount; ++id) {
    // An id may have no row, in which case the pointer is null and the id is skipped. The set
    // therefore holds the distinct names of the rows that exist, which the reply is compared with.
    if (auto* row = ModuleRow(static_cast<ModulesID>(id))) names.insert(row->_name);
  }
  ASSERT_EQ(names.size(), 18u);

  struct Case {
    const char* body;
    const char* session;    // the Session entry's PolicyObj
    const char* validator;  // the APIValidator entry's PolicyObj
  };
  const Case cases[] = {
      {R"({"app":"shopApp"})", R"({"app":"shopApp"})", "{}"},  // an object without a writer: {}
      {R"({"app":"other"})", R"({"app":"other"})", "null"},
      {R"({"app":"nosuch"})", "null", "null"},
      {"", "null", "null"},  // the application with the empty name
      {"not json", "null", "null"},
  };
  // An unknown application, an empty body and a body that is not JSON still get status 200 with an
  // entry for each row, and PolicyObj is null in them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::LogCapture logs(log::Level::Error);
    json::value v = Call("dp-module-app-policy", c.body);
    std::vector<std::string> keys = Keys(v);
    // The comparison goes through a set because the order of the rows is not part of this check.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), names);
    EXPECT_EQ(keys.size(), names.size());
    EXPECT_EQ(json::serialize(v.at("Session").at("PolicyObj")), c.session);
    EXPECT_EQ(json::serialize(v.at("APIValidator").at("PolicyObj")), c.validator);
    // No slots were registered for WAF, so it has no object, but its Info is still written with
    // the three usual members.
    EXPECT_EQ(v.at("WAF").at("PolicyObj"), nullptr);
    EXPECT_EQ(Keys(v.at("WAF").at("Info")), (std::vector<std::string>{"Version", "CheckSum", "Updated"}));
    EXPECT_EQ(logs.Count("Dumping policy for app:"), 1);
  }
  json::value shop = Call("dp-module-app-policy", R"({"app":"shopApp"})");
  EXPECT_EQ(json::serialize(shop.at("Session").at("Info").at("Version")), "7");
  EXPECT_EQ(shop.at("Session").at("Info").at("CheckSum"), "c1");

  json::value modules = Call("dp-modules");
  // "global" goes to the rows' global handlers, which these rows lack.
  EXPECT_EQ(Keys(modules.at("Session")), (std::vector<std::string>{"other", "shopApp"}));
  // Every row has a table once a policy is applied, with an entry for each
  // application, empty where the row made no object.
  EXPECT_EQ(Keys(modules.at("WAF")), (std::vector<std::string>{"other", "shopApp"}));
  EXPECT_EQ(modules.at("WAF").at("shopApp").at("PolicyObj"), nullptr);
  EXPECT_EQ(modules.at("APIValidator").at("other").at("PolicyObj"), nullptr);
  EXPECT_EQ(modules.at("APIValidator").at("shopApp").at("PolicyObj"), json::object());
  EXPECT_EQ(json::serialize(modules.at("Session").at("other").at("PolicyObj")), R"({"app":"other"})");

  json::value meta = Call("dp-metadata-config");
  // This reply follows the order of the policy's applications again, unlike the sorted tables of
  // dp-modules above.
  EXPECT_EQ(Keys(meta), (std::vector<std::string>{"global", "shopApp", "other", "app_domain_config"}));
  EXPECT_EQ(json::serialize(meta.at("shopApp").at("PolicyObj")), R"({"app":"shopApp"})");
  EXPECT_EQ(meta.at("app_domain_config").at("PolicyObj"), nullptr);

  testing::LogCapture logs(log::Level::Error);
  json::value session = Call("dp-session-module-dump");
  // The session dump must be the same table that dp-modules shows under "Session".
  EXPECT_EQ(session, modules.at("Session"));
  ASSERT_EQ(logs.Count("ModuleList:[Decryption IngressFilter"), 1);
}

TEST_F(ConfigCommandsTest, ModuleTimingsSwitchAndClear) {
  struct Switch {
    const char* body;
    bool on;
  };
  // Only the string "true" turns the switch on; another word, a missing field, an empty body or
  // the boolean true turns it off. The repeated "true" rows put it on again before the "yes", "{}"
  // and empty-body rows, so those are seen to turn it off.
  const Switch switches[] = {
      {R"({"enable":"true"})", true}, {R"({"enable":"yes"})", false}, {R"({"enable":"true"})", true},
      {"{}", false},                  {R"({"enable":"true"})", true}, {"", false},
      {R"({"enable":true})", false},
  };
  // The log line names the old and the new state, so the state left by the preceding row is
  // carried along to build the expected text.
  bool before = ModuleTimingsEnabled();
  for (const auto& s : switches) {
    SCOPED_TRACE(s.body);
    testing::LogCapture logs(log::Level::Error);
    EXPECT_EQ(Call("dp-module-timings-enable-disable", s.body), "Done");
    EXPECT_EQ(ModuleTimingsEnabled(), s.on);
    const std::string want = std::string("EnableDisableModuleTimings: oldState: ") + (before ? "true" : "false") +
                             " newState: " + (s.on ? "true" : "false");
    EXPECT_EQ(logs.Count(want), 1);
    before = s.on;
  }

  // The start lies 3 ms in the past, so each call adds at least 3,000,000 ns and the two for WAF
  // add up to the 6,000,000 checked below. The last row left the switch off, yet direct calls are
  // still recorded.
  const auto ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(3);
  UpdateRunTimeData(ago, ModulesID::WAF);
  UpdateRunTimeData(ago, ModulesID::WAF);
  UpdateRunTimeData(ago, ModulesID::Session);

  // Without "clear" the figures stay.
  json::value kept = Call("dp-module-timings", R"({"clear":"false"})");
  // The keys are module ids as text: WAF is "2" and Session is "11".
  EXPECT_EQ(kept.at("2").at("invoked"), 2);
  EXPECT_EQ(Call("dp-module-timings"), kept);

  ::testing::internal::CaptureStdout();
  testing::LogCapture logs(log::Level::Error);
  // The clearing call answers with the figures from before the clear, hence equal to the earlier
  // reply; the zeros show up in the next call.
  json::value cleared = Call("dp-module-timings", R"({"clear":"true"})");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cleared, kept);
  EXPECT_EQ(cleared.at("2").at("invoked"), 2);
  EXPECT_GE(cleared.at("2").at("TimeTaken").as_int64(), 6'000'000);
  EXPECT_EQ(cleared.at("11").at("invoked"), 1);
  // Every row of the phase lists has an entry.
  EXPECT_EQ(cleared.as_object().size(), 18u);
  EXPECT_NE(out.find("ModuleId:  2  elapsedTime:  {"), std::string::npos) << out;
  EXPECT_NE(out.find(" 2}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TotalTime : "), std::string::npos) << out;
  EXPECT_EQ(logs.Count("DumpModuleTimings: Enabled: false cleared: true"), 1);

  json::value zero = Call("dp-module-timings");
  // Clearing sets the figures to zero.
  for (const auto& m : zero.as_object()) {
    EXPECT_EQ(m.value().at("TimeTaken"), 0) << m.key();
    EXPECT_EQ(m.value().at("invoked"), 0) << m.key();
  }
}

TEST_F(ConfigCommandsTest, RuleEngineRowsWithoutAnInstance) {
  waf::ResetFirewallForTest({.brackwinWaf = false});
  EXPECT_EQ(Call("dp-crs-trace-enable"), "WAF object not found");
  EXPECT_EQ(Call("dp-crs-trace-disable"), "WAF object not found");
  // The body is empty here and not JSON, so the raw response is read.
  http::Response timings = Raw("dp-crsrule-timings");
  EXPECT_EQ(timings.status, 200);
  EXPECT_EQ(timings.body, "");
  // The flags are acted on as asked, with no instance to send them to.
  EXPECT_EQ(Call("dp-crsupdate-flags", R"({"recordruletimings":"no"})"), "true");
  EXPECT_EQ(Call("dp-crsupdate-flags", R"({"recordruletimingsclear":"no"})"), "Unknown");
}

TEST_F(ConfigCommandsTest, RuleEngineRowsOnTheGlobalInstance) {
  LoadEngine();
  EXPECT_EQ(Call("dp-crs-trace-enable"), "Debug logging enabled");
  // Tracing is seen through the engine's debug level, which goes to 9 when enabled and back to 0
  // when disabled.
  EXPECT_EQ(brackwin::brackwinwaf::TransactionDebugLevel(), 9);
  EXPECT_EQ(Call("dp-crs-trace-disable"), "Debug logging disabled");
  EXPECT_EQ(brackwin::brackwinwaf::TransactionDebugLevel(), 0);

  using brackwin::brackwinwaf::PrintTransformationRulesOn;
  using brackwin::brackwinwaf::RecordRuleTimingsOn;
  struct Case {
    const char* body;
    const char* reply;
    bool timings;  // the rule-timing switch after the call
    bool print;    // the transformation trace after the call
  };
  // The rows run in order on one engine, and the last two columns are the state left by all rows
  // so far. The fifth row sends just the print flag, so the timings stay true from the fourth. A
  // new row must allow for what the earlier ones left behind.
  const Case cases[] = {
      {R"({"recordruletimings":"true"})", "true", true, false},
      {R"({"recordruletimings":"no"})", "true", false, false},
      {R"({"recordruletimings":true})", "true", false, false},  // not the string "true"
      {R"({"recordruletimings":"true","printtransformationrule":"true"})", "true", true, true},
      {R"({"printtransformationrule":"false"})", "true", true, false},
      {R"({"recordruletimingsclear":"no"})", "Unknown", true, false},
      {R"({"recordruletimingsclear":"true"})", "true", true, false},
      {R"({"other":"true"})", "Unknown", true, false},
      {"", "Unknown", true, false},
      {"not json", "Unknown", true, false},
      {R"(["recordruletimings"])", "Unknown", true, false},
      {R"({"recordruletimings":"false"})", "true", false, false},
  };
  ::testing::internal::CaptureStdout();  // the engine prints each switch
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("dp-crsupdate-flags", c.body), c.reply);
    EXPECT_EQ(RecordRuleTimingsOn(), c.timings);
    EXPECT_EQ(PrintTransformationRulesOn(), c.print);
  }
  ::testing::internal::GetCapturedStdout();

  // The timing table was emptied above: no rule, and the shortest time
  // shows as the largest duration.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Call("dp-crsrule-timings"), json::object());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // With no rule recorded the minimum is still the largest 64-bit count of nanoseconds,
  // 9223372036854775807, which prints as 2562047h47m16.854775807s.
  EXPECT_EQ(out, "Rule Timings: ----\nTimings Max: 0s Min: 2562047h47m16.854775807s TotalTime: 0s ----\n");
}

}  // namespace
}  // namespace dorrik::commands
