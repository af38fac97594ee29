/*
 * Runs the policy side against real rule directories under the temporary path, with the log
 * captured so that decisions can be read from its lines. The fixture builds a policy tree and a
 * rule directory and resets the module's process-wide state before and after each of its tests,
 * because the snapshot, the map and the options outlive a test. Tests then edit files or the
 * policy text, call an update, and compare the snapshot, the instance and the log. The last two
 * tests need no files.
 */
#include "detection/waf/firewall_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/types/module_action.h"
#include "detection/waf/firewall_inspect.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik::waf {
namespace {

namespace fs = std::filesystem;

// A policy tree P and, when `separate`, a rule directory D beside it.
class FirewallPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's files.
    root_ = fs::temp_directory_path() / ("fwpolicy-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "policy/waf/rules");
    fs::create_directories(root_ / "d/rules");
    Write("d/modsecurity.conf", "SecRuleEngine On\nSecRequestBodyAccess On\n");
    Write("d/crs-setup.conf", "SecAction \"id:900000,phase:1,pass,nolog,setvar:tx.blocking_paranoia_level=1\"\n");
    Rule("REQUEST-901-INITIALIZATION.conf", R"(SecRule ARGS "@contains attack" "id:1001,phase:2,pass,tag:'t'")");
    Rule("REQUEST-942-APPLICATION-ATTACK-SQLI.conf", R"(SecRule ARGS "@contains sqli" "id:942100,phase:2,pass,tag:'t'")");
    // The line end is part of the version text: RulesVersion becomes "1.0\n".
    Write("policy/waf/version.txt", "1.0\n");
    log::SetOutputForTest([this](std::string_view l) { lines_.emplace_back(l); });
    ResetFirewallForTest(Options());
  }
  void TearDown() override {
    // The sink points at this fixture, so it is taken off before the fixture goes.
    log::SetOutputForTest(nullptr);
    ResetFirewallForTest({});
    fs::remove_all(root_);
  }

  // The slash is needed, because file names are appended to the directory as plain text.
  FirewallOptions Options() const { return {.brackwinWaf = true, .brackwinWafDir = (root_ / "d").string() + "/"}; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call.
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
  // The rule file in D and its name in P.
  void Rule(const std::string& name, const std::string& text) {
    Write("d/rules/" + name, text + "\n");
    // An empty file will do: with D set, P's copy serves for its name.
    Write("policy/waf/rules/" + name, "");
  }

  // Both directory values end in a slash and join to root/policy/waf/. `waf` is JSON text placed
  // as the "waf" member.
  std::shared_ptr<SystemPolicyObject> Global(const std::string& waf) const {
    return testing::PolicyObject("global", R"({"localpolicydir": ")" + root_.string() +
                                               R"(/policy/", "waffilesdir": "waf/", "waf": )" + waf + "}");
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The returned pointer is for comparing. A replacement is built while the old engine is still
  // alive, so the two addresses differ.
  const brackwin::WAF* Instance() const {
    auto w = GetApplicationWAFObject("shop");
    return w ? w->brackwinWAF.get() : nullptr;
  }

  fs::path root_;
  std::vector<std::string> lines_;
};

TEST_F(FirewallPolicyTest, LoadsOnceAndReloadsOnVersionChanges) {
  const char* waf = R"({"enabled": "yes", "version": "3", "blocking-rules": ["^942100$"]})";
  ASSERT_TRUE(wafGlobalPolicyUpdate(*Global(waf)));
  EXPECT_TRUE(Logged("ModsecLoadRules: Created WAF object (was missing)"));
  const brackwin::WAF* first = Instance();
  ASSERT_NE(first, nullptr);
  auto p = FirewallPolicy()->modsecPolicy;
  EXPECT_EQ(p.UpdateCount, 1u);
  EXPECT_EQ(p.RulesVersion, "1.0\n");
  EXPECT_EQ(p.PolicyVersion, "3");
  EXPECT_EQ(p.WAFDirFull, root_.string() + "/policy/waf/");
  EXPECT_EQ(p.HideFields, 1);
  EXPECT_EQ(p.Actions, ModuleAction::Log);  // no "action": Log, not Ignore

  struct Step {
    const char* what;
    std::string version_txt;
    const char* waf;
    const char* log;
    uint64_t count;
    bool new_instance;
  };
  // The steps run in order and build on each other. The second keeps version.txt and moves the
  // policy from 3 to 4; the third keeps 4 and moves version.txt, so each trigger is seen alone and
  // the count goes 1, 2, 3.
  const Step steps[] = {
      {"same versions", "1.0\n", waf, "Modsec update not needed", 1, false},
      {"policy version", "1.0\n", R"({"version": "4"})", "Policy version changed, need to reload WAF object. Old: 3 New: 4", 2, true},
      {"rules version", "1.1\n", R"({"version": "4"})", "ModsecLoadRules: Loaded Rules", 3, true},
  };
  const brackwin::WAF* before = first;
  for (const auto& s : steps) {
    lines_.clear();
    Write("policy/waf/version.txt", s.version_txt);
    wafGlobalPolicyUpdate(*Global(s.waf));
    EXPECT_TRUE(Logged(s.log)) << s.what;
    EXPECT_EQ(FirewallPolicy()->modsecPolicy.UpdateCount, s.count) << s.what;
    EXPECT_EQ(Instance() != before, s.new_instance) << s.what;
    before = Instance();
  }
}

TEST_F(FirewallPolicyTest, BrokenRuleFileKeepsTheServingInstance) {
  ASSERT_TRUE(wafGlobalPolicyUpdate(*Global(R"({})")));
  const brackwin::WAF* serving = Instance();
  ASSERT_NE(serving, nullptr);
  lines_.clear();
  // An unknown operator makes the engine build fail, while the changed version.txt makes the
  // update try.
  Write("d/rules/REQUEST-901-INITIALIZATION.conf", "SecRule ARGS \"@nosuchop x\" \"id:1001,phase:2,pass\"\n");
  Write("policy/waf/version.txt", "2.0\n");
  wafGlobalPolicyUpdate(*Global(R"({})"));
  EXPECT_TRUE(Logged("ModsecLoadRules: Failed to load Rules"));
  // The trial builds name the file: owner 3 is the first rule file.
  const std::string broken = " file:" + (root_ / "d/rules/REQUEST-901-INITIALIZATION.conf").string();
  bool named = false;
  for (const auto& l : lines_) {
    if (l.find("CreateBrackwin_WAF: Failed to create WAF object owner:3 err:") == std::string::npos) continue;
    // The captured line may end in a newline, which is cut before the path is compared.
    std::string_view line(l);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    named = line.ends_with(broken);
  }
  EXPECT_TRUE(named) << broken;
  // The trials stop at the first failure, so the second rule file is not tried.
  EXPECT_FALSE(Logged("owner:4 "));
  EXPECT_EQ(Instance(), serving);
  // The reset version makes the next update try again, and the count still stands for the one good
  // load.
  EXPECT_EQ(FirewallPolicy()->modsecPolicy.RulesVersion, "0.0.0");
  EXPECT_EQ(FirewallPolicy()->modsecPolicy.UpdateCount, 1u);
}

TEST_F(FirewallPolicyTest, PolicySwitches) {
  struct Case {
    const char* waf;
    bool enabled;
    int hide;
    ModuleAction action;
  };
  // Exact text decides: "No" neither disables the firewall nor turns hiding off, but "no" in the
  // same member does. Rows without an action expect Log.
  const Case cases[] = {
      {R"({"enabled": "No"})", true, 1, ModuleAction::Log},
      {R"({"enabled": "no"})", false, 1, ModuleAction::Log},
      {R"({"hide-field-values": "no", "action": "ModuleActionBlock"})", true, 0, ModuleAction::Block},
      {R"({"hide-field-values": "No", "action": "Enforcement"})", true, 1, ModuleAction::NoSimulationModeAction},
  };
  for (const auto& c : cases) {
    // Without the reset an instance from an earlier row would still be found in the disabled row.
    ResetFirewallForTest(Options());
    wafGlobalPolicyUpdate(*Global(c.waf));
    // The reference stays valid because the cell holds the snapshot and nothing is published
    // before the row ends.
    const auto& p = FirewallPolicy()->modsecPolicy;
    EXPECT_EQ(p.Enabled, c.enabled) << c.waf;
    // A disabled update returns before it sets the hide flag or the action, so those are not
    // compared.
    if (!c.enabled) {
      EXPECT_EQ(Instance(), nullptr) << c.waf;
      EXPECT_EQ(p.RulesVersion, "0.0.0");
      continue;
    }
    EXPECT_EQ(p.HideFields, c.hide) << c.waf;
    EXPECT_EQ(p.Actions, c.action) << c.waf;
  }
}

TEST_F(FirewallPolicyTest, RuleFilesChosenByThePolicyTree) {
  // Named in P but missing in D: skipped; in D but not in P: not read.
  Write("policy/waf/rules/REQUEST-913-SCANNER-DETECTION.conf", "");
  // This text would break a build, but the file is not named in P.
  Write("d/rules/REQUEST-920-PROTOCOL-ENFORCEMENT.conf", "this does not parse\n");
  Write("policy/waf/rules/notes.txt", "");
  // This gives "waf//". Paths in P are joined as text and keep the double slash, as the expected
  // line below shows; paths in D are normalised.
  auto cfg = brackwin_LoadCoreRules((root_ / "policy/waf/").string() + "/");
  ASSERT_NE(cfg, nullptr);
  std::vector<std::string> files;
  for (const auto& e : cfg->rules) files.push_back(fs::path(e.file).filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"modsecurity.conf", "crs-setup.conf", "REQUEST-901-INITIALIZATION.conf",
                                             "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"}));
  EXPECT_TRUE(Logged("Could not locate the file: "));
  EXPECT_TRUE(Logged("file from waf4 not uploaded: " + root_.string() +
                     "/policy/waf//rules/REQUEST-920-PROTOCOL-ENFORCEMENT.conf"));

  // No rules/ in the policy tree: no configuration.
  EXPECT_EQ(brackwin_LoadCoreRules((root_ / "nowhere").string() + "/"), nullptr);
}

TEST_F(FirewallPolicyTest, NoRuleDirectoryIsOneLineNamingWhereItLooked) {
  // D without rules/, plain or as a link to a rule set that is not there:
  // one line names the place (and the link's target), none per named file,
  // and the instance is built from D's settings alone, so every record
  // passes without a line of its own.
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"missing directory", false}, {"dangling link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFirewallForTest(Options());
    lines_.clear();
    fs::remove_all(root_ / "d/rules");
    // The target does not exist, so the listing fails while the link can still be read.
    if (c.link) fs::create_directory_symlink(root_ / "no-crs/rules", root_ / "d/rules");
    ASSERT_TRUE(wafGlobalPolicyUpdate(*Global(R"({"enabled": "yes"})")));
    std::vector<std::string> said;
    for (const auto& l : lines_) {
      if (l.find("rules/") != std::string::npos && l.find("Modsec updated from") == std::string::npos) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find("Brackwin_ModSecLoadCoreRules: the firewall has no rules: failed to get files list from: " +
                           (root_ / "d").string() + "/rules/"),
              std::string::npos)
        << said[0];
    EXPECT_EQ(said[0].find(" (a link to " + (root_ / "no-crs/rules").string() + ")") != std::string::npos, c.link)
        << said[0];
    EXPECT_TRUE(Logged("ModsecLoadRules: Created WAF object (was missing)"));
    ASSERT_NE(Instance(), nullptr);
    fs::remove(root_ / "d/rules");
  }
}

TEST_F(FirewallPolicyTest, ExclusionFileReadFromBothTreesOnlyWhenTheyDiffer) {
  const std::string name = "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf";
  Rule(name, R"(SecRule ARGS "@contains x" "id:999001,phase:2,pass")");
  Write("policy/waf/rules/" + name, "SecRuleRemoveById 1001\n");
  auto cfg = brackwin_LoadCoreRules((root_ / "policy/waf").string() + "/");
  ASSERT_NE(cfg, nullptr);
  ASSERT_GE(cfg->rules.size(), 2u);
  // D's copy comes first and P's right behind it, as the last two entries.
  EXPECT_EQ(cfg->rules[cfg->rules.size() - 2].file, (root_ / "d/rules" / name).string());
  EXPECT_EQ(cfg->rules.back().file, (root_ / "policy/waf/rules/").string() + name);

  // D empty: D is the policy tree, and its exclusion file is read once,
  // so the load does not fail on its own rule ids.
  ResetFirewallForTest({.brackwinWaf = true});
  // P now has to hold the settings files too, since contents are read from it.
  for (const auto& f : {"modsecurity.conf", "crs-setup.conf"}) fs::copy_file(root_ / "d" / f, root_ / "policy/waf" / f);
  for (const auto& e : fs::directory_iterator(root_ / "d/rules")) {
    // The fixture's files in P are empty or differ, so they are overwritten with D's contents.
    fs::copy_file(e.path(), root_ / "policy/waf/rules" / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  cfg = brackwin_LoadCoreRules((root_ / "policy/waf").string() + "/");
  ASSERT_NE(cfg, nullptr);
  int seen = 0;
  for (const auto& e : cfg->rules) seen += fs::path(e.file).filename() == name;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(ModSecLoadCoreRulesWrapper((root_ / "policy/waf").string() + "/", "global"), 0);
}

// A merged record judged on its request side alone leaves nothing in the
// per-transaction map: nothing else would ever take it out.
TEST_F(FirewallPolicyTest, AMergedRecordFlaggedOnItsRequestLeavesNoContextBehind) {
  ASSERT_TRUE(wafGlobalPolicyUpdate(*Global(R"({"blocking-rules": ["^1001$"], "logging-rules": ["^1001$"]})")));
  ASSERT_NE(Instance(), nullptr);
  WAFPerAppPolicyObjType app{std::make_shared<const ModsecWhitelist>(), true};
  // Compared with the count at the start, not zero, so entries from elsewhere do not matter.
  const size_t before = ModsecContextCount();
  for (const char* query : {"q=attack", "q=fine"}) {
    NormalizedMsgInfo rec;
    rec.Id = std::string("merged-") + query;
    rec.Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
    rec.L7Protocol = "HTTP11";
    rec.IdentifiedApp = "shop";
    rec.HTTPReq.Method = "GET";
    rec.HTTPReq.RawUri = "/shop/item";
    rec.HTTPReq.Query = query;
    rec.HTTPReq.CannonicalHeaders["Host"] = {"shop.example"};
    rec.HTTPResp.ResponseCode = 200;
    TransactionContext ctx;
    ctx.refid = rec.Id;
    const ModuleReturn r = wafDataHandlerWrapper(&ctx, rec, &app);
    // "q=attack" matches rule 1001, whose blocking entry gives Block; "q=fine" matches no rule and
    // gives Log.
    EXPECT_EQ(r.action, std::string_view(query) == "q=attack" ? ModuleAction::Block : ModuleAction::Log) << query;
    EXPECT_EQ(ModsecContextCount(), before) << query;
  }
}

TEST_F(FirewallPolicyTest, LookupsWithoutAnInstanceAreOneLineNotOnePerRecord) {
  // A rule set that never loaded leaves every record without an instance:
  // a thousand lookups from four tasks write one line, not a thousand.
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([] {
      // Four tasks of 250 lookups: one wins the right to write and 999 are only counted.
      for (int i = 0; i < 250; ++i) EXPECT_EQ(GetApplicationWAFObject("shop"), nullptr);
    });
  }
  // Joined before lines_ is read, because the log sink can append to it from these threads.
  for (auto& t : tasks) t.join();
  int said = 0;
  for (const auto& l : lines_) said += l.find("GetApplicationWAFObject: failed for appName: shop") != std::string::npos;
  // Holds as long as the lookups end within 60 seconds of the first.
  EXPECT_EQ(said, 1);
  // Once an instance is there, lookups find it and say nothing.
  ASSERT_TRUE(wafGlobalPolicyUpdate(*Global(R"({"enabled": "yes"})")));
  lines_.clear();
  EXPECT_NE(GetApplicationWAFObject("shop"), nullptr);
  EXPECT_FALSE(Logged("GetApplicationWAFObject"));
}

TEST_F(FirewallPolicyTest, EngineOffBuildsNothing) {
  ResetFirewallForTest({.brackwinWaf = false});
  wafGlobalPolicyUpdate(*Global(R"({"enabled": "yes"})"));
  EXPECT_EQ(Instance(), nullptr);
  EXPECT_EQ(FirewallPolicy()->modsecPolicy.UpdateCount, 0u);
  EXPECT_FALSE(Logged("Created WAF object"));
  // The hide flag step is still reached with the engine off, and says so.
  EXPECT_TRUE(Logged("ModSecUpdateConfigWrapper: not implemented for non-brackwin waf!!"));
}

TEST(FirewallRuleLists, EntriesSelectRuleIds) {
  struct Case {
    const char* list;
    uint64_t id;
    bool want;
  };
  // Ids are matched as decimal text. "0340" is found inside 920340, while "^920340$" rejects
  // 9203401 for its extra digit. In the row with "(" and 7, both are dropped and "^942100$" alone
  // is compiled.
  const Case cases[] = {
      {R"(["0340"])", 920340, true},     // not anchored
      {R"(["^920340$"])", 920340, true},
      {R"(["^920340$"])", 9203401, false},
      {R"(["^9203$", "^942"])", 942100, true},
      {R"(["x*"])", 920340, false},       // an empty match selects nothing
      {R"(["(", 7, "^942100$"])", 942100, true},  // bad entries are dropped alone
      {R"(["("])", 942100, false},
      {R"([])", 942100, false},
      {R"("^942100$")", 942100, false},   // not a list
  };
  for (const auto& c : cases) {
    // Both keys get the same list, as both go through the same parser and must agree.
    auto global = testing::PolicyObject("global", std::string(R"({"waf": {"blocking-rules": )") + c.list +
                                                      R"(, "logging-rules": )" + c.list + "}}");
    auto blocking = ModsecBlockingRulesConfigInit(*global);
    auto logging = ModsecLoggingRulesConfigInit(*global);
    EXPECT_EQ(RuleIdOnList(blocking, c.id), c.want) << c.list << " " << c.id;
    EXPECT_EQ(RuleIdOnList(logging, c.id), c.want) << c.list << " " << c.id;
  }
  // A "waf" object without the key, then a "waf" that is no object: both give an empty list.
  auto none = testing::PolicyObject("global", R"({"waf": {"enabled": "yes"}})");
  EXPECT_TRUE(ModsecBlockingRulesConfigInit(*none).RegexString.empty());
  auto no_waf = testing::PolicyObject("global", R"({"waf": 3})");
  EXPECT_TRUE(ModsecLoggingRulesConfigInit(*no_waf).RegexString.empty());
  auto joined = testing::PolicyObject("global", R"({"waf": {"logging-rules": ["^1$", "^2$"]}})");
  EXPECT_EQ(ModsecLoggingRulesConfigInit(*joined).RegexString, "^1$|^2$");
}

TEST(FirewallAppPolicy, EnabledOnlyByYes) {
  struct Case {
    const char* app;
    bool ok;
    bool enabled;
  };
  // `ok` says whether "waf" is an object; `enabled` says whether its member is exactly "yes". So
  // "Yes" and an empty object are ok but off, and a bare "yes" text is refused.
  const Case cases[] = {
      {R"({"waf": {"enabled": "yes"}})", true, true},
      {R"({"waf": {"enabled": "Yes"}})", true, false},
      {R"({"waf": {}})", true, false},
      {R"({"waf": "yes"})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    auto r = wafAppPolicyUpdate(*testing::PolicyObject("shop", c.app));
    EXPECT_EQ(r.ok, c.ok) << c.app;
    // The object is there even when `ok` is false, so its fields can be read in each row.
    ASSERT_NE(r.obj, nullptr);
    EXPECT_EQ(r.obj->Enabled, c.enabled) << c.app;
    EXPECT_NE(r.obj->ModsecWhitelist, nullptr) << c.app;
  }
}

}  // namespace
}  // namespace dorrik::waf
