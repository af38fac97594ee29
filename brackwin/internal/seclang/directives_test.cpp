/*
 * Checks the rule language's directives by running short configuration texts through a real
 * Parser, then reading back the error text or the state left on the WAF. Load uses a new Parser
 * per call on a WAF the test keeps, so settings checked after it must live on the WAF; LoadError
 * uses a throwaway WAF when only the message matters. Datasets sit in the Parser's options, so
 * their test drives one Parser directly. Order within a text counts: a directive acts on what
 * earlier lines left, and the first error ends the load. Logged messages are caught by pointing
 * the WAF's logger at a string stream.
 */
#include "brackwin/internal/seclang/directives.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/parser.h"

namespace brackwin::seclang {
namespace {

// Gives the Parser's error text, empty on success. The null root selects the operating system's
// files, and as a text given directly has no file name, errors are placed as "line N", counted
// from 1 in each call.
std::string Load(brackwinwaf::WAF& waf, std::string_view text) {
  Parser p(waf, nullptr);
  return p.FromString(text);
}

// The WAF starts with no rules, which the rows about an undefined rule 7 in ErrorTexts rely on.
std::string LoadError(std::string_view text) {
  brackwinwaf::WAF waf;
  return Load(waf, text);
}

// Include is handled by the Parser before it looks in the table, so it is not part of this count.
// Adding or removing a table entry means changing the number here.
TEST(Directives, TableHoldsEveryDirective) { EXPECT_EQ(DirectiveCount(), 66u); }

// Pins the exact wording of handler errors. Numeric rows separate text that is no number (12k)
// from a number that does not fit (99999999999999999999 exceeds 64 bits), and from one that parses
// but is refused by the handler (log level 10, argument limit 0).
TEST(Directives, ErrorTexts) {
  struct Case {
    std::string line, error;  // error without the directive prefix
  } cases[] = {
      {"SecRule", "expected options"},
      {"SecAction", "expected options"},
      {"SecMarker", "expected options"},
      {"SecDefaultAction", "expected options"},
      {"SecRuleEngine", "invalid rule engine status: \"\""},
      {"SecRuleEngine Sometimes", "invalid rule engine status: \"Sometimes\""},
      {"SecRequestBodyAccess", "expected options"},
      {"SecRequestBodyAccess yes", "syntax error: [on/off]"},
      {"SecResponseBodyAccess 1", "syntax error: [on/off]"},
      {"SecRequestBodyLimit", "expected options"},
      {"SecRequestBodyLimit 12k", "parsing \"12k\": invalid syntax"},
      {"SecResponseBodyLimit x", "parsing \"x\": invalid syntax"},
      {"SecRequestBodyInMemoryLimit 99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
      {"SecRequestBodyLimitAction", "syntax error: SecRequestBodyLimitAction [Reject/ProcessPartial]"},
      {"SecResponseBodyLimitAction Drop", "syntax error: SecResponseBodyLimitAction [Reject/ProcessPartial]"},
      {"SecResponseBodyMimeType", "expected options"},
      {"SecResponseBodyMimeTypesClear x", "unexpected options"},
      {"SecArgumentsLimit", "parsing \"\": invalid syntax"},
      {"SecArgumentsLimit 0", "argument limit should be bigger than 0"},
      {"SecArgumentsLimit -4", "argument limit should be bigger than 0"},
      {"SecUploadKeepFiles", "syntax error: [on/off]"},
      {"SecUploadFileMode 0689", "parsing \"0689\": invalid syntax"},
      {"SecUploadFileLimit", "expected options"},
      {"SecRemoteRulesFailAction Explode", "unknown option"},
      {"SecRemoteRules key https://example.invalid/rules", "not implemented"},
      {"SecDebugLogLevel 10", "invalid log level"},
      {"SecDebugLogLevel 300", "parsing \"300\": value out of range"},
      {"SecIgnoreRuleCompilationErrors", "syntax error: [on/off]"},
      {"SecAuditEngine Maybe", "invalid audit engine status: Maybe"},
      {"SecAuditLogParts BZ", "audit log parts is required to start with A"},
      {"SecAuditLogRelevantStatus (", "missing ): ("},
      {"SecRuleRemoveById", "expected options"},
      {"SecRuleRemoveById 12x", "parsing \"12x\": invalid syntax"},
      {"SecRuleRemoveById 300-200", "invalid range: 300-200"},
      {"SecRuleUpdateTargetById 1", "syntax error: SecRuleUpdateTargetById id \"VARIABLES\""},
      {"SecRuleUpdateTargetById x ARGS", "parsing \"x\": invalid syntax"},
      {"SecRuleUpdateTargetById 7 !ARGS:foo", "cannot create a variable exception for an undefined rule"},
      {"SecRuleUpdateTargetById 7 ARGS", "cannot add a variable to an undefined rule"},
      {"SecDataset", "expected options"},
      {"SecDataset name", "syntax error: SecDataset name `\n...\n`"},
  };
  // One load per row, so a failing directive cannot affect the next row and the line in the
  // message is 1 throughout.
  for (const auto& c : cases) {
    // Cuts at the first space, as the Parser does. Without a space, find gives npos and substr
    // returns the whole line, which covers the rows with no argument.
    const std::string name = c.line.substr(0, c.line.find(' '));
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // The Parser quotes the lower-cased name in its message, not the spelling used in the line,
    // hence the expected prefix is built from lower.
    EXPECT_EQ(LoadError(c.line), "line 1: failed to compile the directive \"" + lower + "\": " + c.error) << c.line;
  }
}

// Loads many settings in one text, so an error in any line fails the assertion before the fields
// are read. The mixed spellings (secruleengine, ON, reject) check that names and these keywords
// are matched without regard to case.
TEST(Directives, EngineSettings) {
  brackwinwaf::WAF waf;
  ASSERT_EQ(Load(waf,
                 "secruleengine detectiononly\n"
                 "SecRequestBodyAccess ON\n"
                 "SecResponseBodyAccess off\n"
                 "SecRequestBodyLimit 13107200\n"
                 "SecResponseBodyLimit 524288\n"
                 "SecRequestBodyInMemoryLimit 131072\n"
                 "SecRequestBodyNoFilesLimit 65536\n"
                 "SecRequestBodyLimitAction reject\n"
                 "SecResponseBodyLimitAction ProcessPartial\n"
                 "SecResponseBodyMimeType text/xml\n"
                 "SecResponseBodyMimeType text/plain text/html\n"
                 "SecArgumentsLimit 250\n"
                 "SecWebAppId shop\n"
                 "SecSensorId s-1\n"
                 "SecComponentSignature one\n"
                 "SecComponentSignature two\n"
                 "SecServerSignature 'Apache'\n"
                 "SecDataDir /var/data\n"
                 "SecUploadDir /var/up\n"
                 "SecUploadKeepFiles On\n"
                 "SecUploadFileMode 0640\n"
                 "SecUploadFileLimit 7\n"
                 "SecRemoteRulesFailAction Abort\n"
                 "SecAuditEngine RelevantOnly\n"
                 "SecAuditLog /var/log/audit.log\n"
                 "SecAuditLogDir /var/log/audit\n"
                 "SecAuditLogDirMode 0750\n"
                 "SecAuditLogFileMode 0640\n"
                 "SecAuditLogParts ABCFHZ\n"
                 "SecAuditLogRelevantStatus \"^(?:5|4[0-9][0-35-9])\"\n"
                 "SecHashEngine On\n"
                 "SecPcreMatchLimit 1000\n"
                 "SecTmpDir /somewhere\n"),
            "");
  EXPECT_EQ(waf.RuleEngine, types::RuleEngineDetectionOnly);
  EXPECT_TRUE(waf.RequestBodyAccess);
  EXPECT_FALSE(waf.ResponseBodyAccess);
  EXPECT_EQ(waf.RequestBodyLimit, 13107200);
  EXPECT_EQ(waf.ResponseBodyLimit, 524288);
  EXPECT_EQ(waf.RequestBodyInMemoryLimit(), 131072);
  EXPECT_EQ(waf.RequestBodyNoFilesLimit, 65536);
  EXPECT_EQ(waf.RequestBodyLimitAction, brackwinwaf::BodyLimitAction::Reject);
  EXPECT_EQ(waf.ResponseBodyLimitAction, brackwinwaf::BodyLimitAction::ProcessPartial);
  // The later list replaces the earlier one.
  EXPECT_EQ(waf.ResponseBodyMimeTypes, (std::vector<std::string>{"text/plain", "text/html"}));
  EXPECT_EQ(waf.ArgumentLimit, 250);
  EXPECT_EQ(waf.WebAppID, "shop");
  EXPECT_EQ(waf.SensorID, "s-1");
  // Repeated signatures add up in order, unlike the MIME types above. The extra parentheses keep
  // the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(waf.ComponentNames, (std::vector<std::string>{"one", "two"}));
  // The Parser strips only double quotes from an argument, so the single quotes have to be removed
  // by the handler.
  EXPECT_EQ(waf.ServerSignature, "Apache");
  EXPECT_EQ(waf.DataDir, "/var/data");
  EXPECT_EQ(waf.UploadDir, "/var/up");
  EXPECT_TRUE(waf.UploadKeepFiles);
  // Modes are read as octal: "0640" must give 0640, which is 416 in decimal, not 640.
  EXPECT_EQ(waf.UploadFileMode, 0640u);
  EXPECT_EQ(waf.UploadFileLimit, 7);
  EXPECT_TRUE(waf.AbortOnRemoteRulesFail);
  EXPECT_EQ(waf.AuditEngine, types::AuditEngineRelevantOnly);
  EXPECT_EQ(waf.AuditLogWriterConfig.Target, "/var/log/audit.log");
  EXPECT_EQ(waf.AuditLogWriterConfig.Dir, "/var/log/audit");
  EXPECT_EQ(waf.AuditLogWriterConfig.DirMode, 0750u);
  EXPECT_EQ(waf.AuditLogWriterConfig.FileMode, 0640u);
  // Six letters are given but four are stored, so the size is not the length of the argument.
  EXPECT_EQ(waf.AuditLogParts.size(), 4u);
  ASSERT_NE(waf.AuditLogRelevantStatus, nullptr);
  // The pattern is anchored only at its start, so 503 matches on its leading 5. For 404 the first
  // 4 and the 0 fit, but the last class, [0-35-9], leaves out 4.
  EXPECT_TRUE(re2::RE2::PartialMatch("503", *waf.AuditLogRelevantStatus));
  EXPECT_FALSE(re2::RE2::PartialMatch("404", *waf.AuditLogRelevantStatus));

  // A second Parser on the same WAF changes what the first one set. The argument "x" with its
  // quotes is exactly three characters, the shortest the Parser will unquote.
  ASSERT_EQ(Load(waf, "SecResponseBodyMimeTypesClear\nSecServerSignature \"x\"\n"), "");
  EXPECT_TRUE(waf.ResponseBodyMimeTypes.empty());
  EXPECT_EQ(waf.ServerSignature, "x");
}

// Lists rule ids in the order the WAF holds them, so comparisons check order as well as
// membership.
std::vector<int> Ids(const brackwinwaf::WAF& waf) {
  std::vector<int> ids;
  for (const auto& r : waf.Rules.GetRules()) ids.push_back(r->ID_);
  return ids;
}

// The directive is appended as the last line after five rules. Ranges include both ends: "100
// 200-300" removes 100, 200, 250 and 300 and leaves 301. A range or id that matches nothing, such
// as 201-249 or 999, is no error, nor is the double space between them.
TEST(Directives, RemoveRules) {
  const std::string rules =
      "SecAction \"id:100,phase:1,pass,msg:'first',tag:'a'\"\n"
      "SecAction \"id:200,phase:1,pass,tag:'b'\"\n"
      "SecAction \"id:250,phase:1,pass,msg:'mid'\"\n"
      "SecAction \"id:300,phase:1,pass,tag:'b'\"\n"
      "SecAction \"id:301,phase:1,pass,tag:'a'\"\n";
  struct Case {
    std::string directive;
    std::vector<int> left;
  } cases[] = {
      {"SecRuleRemoveById 100 200-300", {301}},
      {"SecRuleRemoveById 250", {100, 200, 300, 301}},
      {"SecRuleRemoveById 201-249  999", {100, 200, 250, 300, 301}},
      {"SecRuleRemoveByTag b", {100, 250, 301}},
      {"SecRuleRemoveByMsg mid", {100, 200, 300, 301}},
      {"SecRuleRemoveByMsg \"first\"", {200, 250, 300, 301}},
  };
  for (const auto& c : cases) {
    // Removal changes the WAF itself, so every case reloads the full set into a new one.
    brackwinwaf::WAF waf;
    ASSERT_EQ(Load(waf, rules + c.directive), "") << c.directive;
    EXPECT_EQ(Ids(waf), c.left) << c.directive;
  }

  // Removal only reaches rules loaded before it.
  brackwinwaf::WAF waf;
  // With nothing loaded yet the directive succeeds and does nothing; it is not kept for rules that
  // come later.
  ASSERT_EQ(Load(waf, "SecRuleRemoveById 100\n" + rules), "");
  EXPECT_EQ(Ids(waf).front(), 100);
}

// The two parts of the update act differently: !ARGS:foo becomes an exception on the existing ARGS
// entry, while REQUEST_COOKIES is appended as a new target. Two targets therefore become three,
// not four, and ARGS_NAMES stays untouched.
TEST(Directives, UpdateTargetById) {
  brackwinwaf::WAF waf;
  ASSERT_EQ(Load(waf,
                 "SecRule ARGS|ARGS_NAMES \"@rx a\" \"id:5,phase:1,pass\"\n"
                 "SecRuleUpdateTargetById 5 \"!ARGS:foo|REQUEST_COOKIES\"\n"),
            "");
  const auto& v = waf.Rules.FindByID(5)->Variables();
  ASSERT_EQ(v.size(), 3u);
  ASSERT_EQ(v[0].Exceptions.size(), 1u);
  EXPECT_EQ(v[0].Exceptions[0].KeyStr, "foo");
  EXPECT_TRUE(v[1].Exceptions.empty());
  EXPECT_EQ(v[2].Variable, variables::RequestCookies);
}

TEST(Directives, Datasets) {
  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  // The Parser joins a back-quoted block before the handler runs, trimming lines and dropping
  // blank and # lines. The second directive thus arrives as words followed by a block holding just
  // one and three, and the first as an empty block, which still creates a dataset.
  ASSERT_EQ(p.FromString("SecDataset empty `\n# only a comment\n\n`\n"
                         "SecDataset words `\n one \n#two\nthree\n`\n"),
            "");
  EXPECT_TRUE(p.Options().Datasets.at("empty").empty());
  EXPECT_EQ(p.Options().Datasets.at("words"), (std::vector<std::string>{"one", "three"}));

  std::string log;
  auto out = std::make_shared<std::ostringstream>();
  // The logger is swapped after the first load, so the stream holds output from the overwriting
  // load alone. The Parser reads the logger from the WAF at each use, so the existing Parser picks
  // it up.
  waf.Logger = debuglog::Logger::Default().WithOutput(out).WithLevel(debuglog::LevelWarn);
  ASSERT_EQ(p.FromString("SecDataset words `\nfour\n`\n"), "");
  // The new list replaces the old one instead of extending it.
  EXPECT_EQ(p.Options().Datasets.at("words"), (std::vector<std::string>{"four"}));
  EXPECT_NE(out->str().find("Dataset already exists, overwriting"), std::string::npos) << out->str();
}

// The first rule names an unknown operator and the third repeats id 2; both are dropped while the
// load still succeeds, leaving the single valid rule.
TEST(Directives, IgnoreRuleCompilationErrors) {
  brackwinwaf::WAF waf;
  auto out = std::make_shared<std::ostringstream>();
  waf.Logger = debuglog::Logger::Default().WithOutput(out).WithLevel(debuglog::LevelDebug);
  ASSERT_EQ(Load(waf,
                 "SecIgnoreRuleCompilationErrors On\n"
                 "SecRule ARGS \"@nope a\" \"id:1\"\n"
                 "SecRule ARGS \"@rx a\" \"id:2,phase:1,pass\"\n"
                 "SecRule ARGS \"@rx a\" \"id:2,phase:1,pass\"\n"),
            "");
  // The braces make a list holding the one value 2, not two elements; a repeated rule that slipped
  // in would give 2, 2.
  EXPECT_EQ(Ids(waf), std::vector<int>{2});
  EXPECT_NE(out->str().find("Running in Compatibility Mode"), std::string::npos);
  EXPECT_NE(out->str().find("Ignoring rule compilation error"), std::string::npos);
  // SecAction errors are never ignored.
  EXPECT_EQ(Load(waf, "SecAction \"id:3,bogus\""), "line 1: failed to compile the directive \"secaction\": invalid action \"bogus\"");
  EXPECT_EQ(Load(waf, "SecIgnoreRuleCompilationErrors Off\nSecRule ARGS \"@nope a\" \"id:4\""),
            "line 2: failed to compile the directive \"secrule\": operator nope not found");
}

// A marker is stored among the rules at its place in the text, with id and phase 0. Its raw text
// is not the line as written: the quotes around the name are gone.
TEST(Directives, MarkerRule) {
  brackwinwaf::WAF waf;
  ASSERT_EQ(Load(waf, "SecAction \"id:1,phase:1,pass\"\nSecMarker \"END-OF-CHECKS\"\n"), "");
  ASSERT_EQ(waf.Rules.Count(), 2u);
  const auto& m = waf.Rules.GetRules()[1];
  EXPECT_EQ(m->ID_, 0);
  EXPECT_EQ(m->Phase_, 0);
  EXPECT_EQ(m->SecMark_, "END-OF-CHECKS");
  EXPECT_EQ(m->Raw_, "SecMarker END-OF-CHECKS");
  EXPECT_EQ(m->Line_, 2);
}

}  // namespace
}  // namespace brackwin::seclang
