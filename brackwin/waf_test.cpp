/*
 * Exercises the public path from configuration builder to NewWAF to transaction, plus the
 * operating system's file access. Most tests build an instance and then look at its settings, at
 * the rules a request matched, or at the exact error text. Two of them install their own parser
 * factory, which is process-wide, and put the default back before later tests use real directives.
 * The file tests work in a fresh temporary directory.
 */
#include "brackwin/waf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"

namespace brackwin {
namespace {

using brackwinwaf::testing::RuleBuilder;

TEST(WAFConfig, BuilderCopiesAndLeavesTheReceiverUnchanged) {
  auto base = NewWAFConfig();
  auto a = base->WithDirectives("SecRuleEngine On");
  // Two chained calls make two further copies; `a` must show neither change.
  auto b = a->WithRequestBodyAccess()->WithRequestBodyLimit(100);
  EXPECT_TRUE(base->rules.empty());
  EXPECT_EQ(a->rules.size(), 1u);
  EXPECT_FALSE(a->requestBodyAccess);
  EXPECT_TRUE(b->requestBodyAccess);
  EXPECT_EQ(b->requestBodyLimit, 100);
  // Compares pointers: with no rules the same object comes back, not an equal copy.
  EXPECT_EQ(b->WithRules(b, {}), b);
}

TEST(NewWAF, AppliesBodySettingsAndValidates) {
  std::string err;
  // Both limits are 1000, the closest allowed case, as the memory limit may equal the body limit
  // but not exceed it.
  auto waf = NewWAF(NewWAFConfig()
                        ->WithRequestBodyAccess()
                        ->WithRequestBodyLimit(1000)
                        ->WithRequestBodyInMemoryLimit(1000)
                        ->WithResponseBodyMimeTypes({"text/html"}),
                    &err);
  ASSERT_NE(waf, nullptr) << err;
  EXPECT_TRUE(waf->Instance().RequestBodyAccess);
  EXPECT_EQ(waf->Instance().RequestBodyLimit, 1000);
  EXPECT_EQ(waf->Instance().ResponseBodyMimeTypes, std::vector<std::string>{"text/html"});

  // One byte over the maximum is enough to fail.
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithRequestBodyLimit(brackwinwaf::kMaxBodyLimit + 1), &err), nullptr);
  EXPECT_EQ(err, "request body limit should be at most 1GB");
  // 11 in memory against 10 in total breaks the relation between the limits, though each alone is
  // small.
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithRequestBodyLimit(10)->WithRequestBodyInMemoryLimit(11), &err), nullptr);
  EXPECT_EQ(err, "request body limit should be at least the memory limit");
}

TEST(NewWAF, RulesAndParserErrors) {
  // Builds a new rule at each call, which lets the same maker serve several instances.
  auto rule = [] { return RuleBuilder().Act("id", "7").Act("phase", "1").Act("deny").Build(); };
  std::string err;
  auto cfg = NewWAFConfig();
  cfg = cfg->WithRules(cfg, {rule});
  auto waf = NewWAF(cfg, &err);
  ASSERT_NE(waf, nullptr) << err;
  auto* tx = waf->NewTransaction();
  auto i = tx->ProcessRequestHeaders();
  // The deny rule has no condition to meet in this setup, so the first phase already yields an
  // interruption carrying its id.
  ASSERT_TRUE(i);
  EXPECT_EQ(i->RuleID, 7);
  tx->Close();

  // `cfg` already holds this maker, so the copy makes id 7 twice and the second Add is refused.
  auto dup = cfg->WithRules(cfg, {rule});
  EXPECT_EQ(NewWAF(dup, &err), nullptr);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(err.rfind("invalid WAF config from rule: ", 0), 0u) << err;

  // Fails on both entry kinds with different texts, which shows that each gets its own prefix from
  // NewWAF.
  struct FailingParser : DirectiveParser {
    std::string FromString(std::string_view) override { return "bad directive"; }
    std::string FromFile(const std::string&) override { return "no such file"; }
  };
  SetDirectiveParserFactory([](brackwinwaf::WAF&, std::shared_ptr<const ReadFS>) {
    return std::make_unique<FailingParser>();
  });
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectivesFromFile("x.conf"), &err), nullptr);
  EXPECT_EQ(err, "invalid WAF config from file: no such file");
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectives("Sec"), &err), nullptr);
  EXPECT_EQ(err, "invalid WAF config from string: bad directive");
  // Without this reset, later tests would still get the failing parser.
  SetDirectiveParserFactory(nullptr);
}

TEST(NewWAF, ParserReadsFromTheOperatingSystemWithoutARootFS) {
  struct StubFS : ReadFS {
    // Only ReadFile is pure in ReadFS, so this is the least a file system must define.
    std::string ReadFile(const std::string&, std::string&) const override { return "stub"; }
  };
  std::vector<std::shared_ptr<const ReadFS>> seen;
  struct NullParser : DirectiveParser {
    std::string FromString(std::string_view) override { return {}; }
    std::string FromFile(const std::string&) override { return {}; }
  };
  // Records the file system NewWAF hands over. The entries must be non-empty, since an empty one
  // is skipped and no parser is made.
  SetDirectiveParserFactory([&seen](brackwinwaf::WAF&, std::shared_ptr<const ReadFS> fs) {
    seen.push_back(fs);
    return std::make_unique<NullParser>();
  });
  std::string err;
  auto stub = std::make_shared<const StubFS>();
  ASSERT_NE(NewWAF(NewWAFConfig()->WithDirectives("x"), &err), nullptr) << err;
  ASSERT_NE(NewWAF(NewWAFConfig()->WithRootFS(stub)->WithDirectives("x"), &err), nullptr) << err;
  // The lambda refers to this test's vector while the factory outlives the test, so it is taken
  // out before the checks.
  SetDirectiveParserFactory(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  // Pointer equality works because OSFS returns the same instance each time.
  EXPECT_EQ(seen[0], OSFS());
  EXPECT_EQ(seen[1], stub);
}

// Browsers join cookies with "; ": every cookie, not only the first, is
// found by its name, listed without the blank and left out by an exception.
TEST(NewWAF, EveryCookieIsFoundByItsName) {
  std::string err;
  auto waf = NewWAF(NewWAFConfig()->WithDirectives(
                        "SecRuleEngine On\n"
                        "SecRule REQUEST_COOKIES:c2 \"@streq attack\" \"id:1,phase:1,pass,log,tag:t\"\n"
                        "SecRule REQUEST_COOKIES_NAMES \"@rx ^c2$\" \"id:2,phase:1,pass,log,tag:t\"\n"
                        "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:c2 \"@streq attack\" \"id:3,phase:1,pass,log,tag:t\"\n"
                        "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/^c\\d$/ \"@streq attack\" "
                        "\"id:4,phase:1,pass,log,tag:t\"\n"),
                    &err);
  ASSERT_NE(waf, nullptr) << err;
  // Rules 3 and 4 differ in what they leave out: by exact name c2, or by the pattern c plus a
  // digit. So "c3=attack" gets past rule 3's exception and matches, while rule 4 drops c3 as well.
  // Rule 2's anchored pattern would miss a name that kept a blank.
  struct Case {
    std::string cookie;
    std::vector<int> want;
  } cases[] = {
      {"c1=v1; c2=attack", {1, 2}},
      {"c2=attack; c1=v1", {1, 2}},
      {"c1=v1;c2=attack", {1, 2}},
      {"c1=v1;\t c2 =attack", {1, 2}},
      // The value keeps its bytes: " attack" is not "attack".
      {"c1=v1; c2= attack", {2}},
      {"c1=v1; c3=attack", {3}},
  };
  for (const auto& c : cases) {
    // A new transaction for each cookie line keeps matches from adding up across cases.
    auto* tx = waf->NewTransaction();
    tx->AddRequestHeader("Cookie", c.cookie);
    tx->ProcessRequestHeaders();
    std::vector<int> got;
    // All rules use pass, so a match does not stop the ones after it, and the ids are compared in
    // the order they matched.
    for (const auto& m : tx->MatchedRules()) got.push_back(m.Rule().ID());
    EXPECT_EQ(got, c.want) << c.cookie;
    tx->Close();
  }
}

// Counts Init calls in an integer owned by the test, because the writer itself is handed to the
// instance.
class RecordingWriter : public auditlog::Writer {
 public:
  explicit RecordingWriter(int* inits) : inits_(inits) {}
  std::string Init(const auditlog::Config&) override {
    ++*inits_;
    return {};
  }
  std::string Write(const auditlog::Log&) override { return {}; }
  std::string Close() override { return {}; }

 private:
  int* inits_;
};

TEST(NewWAF, AuditLogSettingOverridesTheDirectives) {
  int inits = 0;
  auto audit = AuditLogConfig()
                   .WithParts({types::AuditLogPartRequestHeaders, types::AuditLogPartRulesMatched})
                   .LogRelevantOnly();
  audit.writer = [&inits] { return std::make_unique<RecordingWriter>(&inits); };
  EXPECT_FALSE(AuditLogConfig().relevantOnly);

  // The audit settings have no With operation, so a changeable copy is made by hand and the field
  // is set directly.
  auto cfg = std::make_shared<WAFConfig>(*NewWAFConfig());
  cfg->auditLog = audit;
  std::string err;
  auto waf = NewWAF(cfg, &err);
  ASSERT_NE(waf, nullptr) << err;
  EXPECT_EQ(waf->Instance().AuditEngine, types::AuditEngineRelevantOnly);
  EXPECT_EQ(waf->Instance().AuditLogParts,
            (types::AuditLogParts{types::AuditLogPartRequestHeaders, types::AuditLogPartRulesMatched}));
  EXPECT_EQ(inits, 1);  // the configured writer was the one initialised
  // The cast succeeds only if the instance really holds the configured writer type.
  EXPECT_NE(dynamic_cast<RecordingWriter*>(&waf->Instance().AuditLogWriter()), nullptr);

  // Without the relevant-only flag the audit engine is On; the builder
  // copies keep the setting.
  cfg->auditLog = AuditLogConfig().WithParts({types::AuditLogPartRequestBody});
  // Goes through Copy, so this also checks that a builder step carries the audit settings along.
  auto copy = cfg->WithRequestBodyAccess();
  waf = NewWAF(copy, &err);
  ASSERT_NE(waf, nullptr) << err;
  EXPECT_EQ(waf->Instance().AuditEngine, types::AuditEngineOn);
  EXPECT_EQ(waf->Instance().AuditLogParts, types::AuditLogParts{types::AuditLogPartRequestBody});
}

class OSFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bwfsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Each file contains its own name. The temporary stream closes at the end of the statement, so
    // the content is written before any test reads it. b.conf is made before a.conf, so sorted
    // results do not just follow creation order.
    for (const char* name : {"b.conf", "a.conf", "c.data"}) std::ofstream(dir_ + "/" + name) << name;
    std::filesystem::create_directory(dir_ + "/sub");
  }
  // Runs after a failed assertion in the test body too, so the directory is still removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OSFSTest, ReadsListsAndGlobs) {
  auto fs = OSFS();
  std::string data;
  EXPECT_EQ(fs->ReadFile(dir_ + "/a.conf", data), "");
  EXPECT_EQ(data, "a.conf");
  EXPECT_NE(fs->ReadFile(dir_ + "/missing", data), "");
  // Opening a directory for reading succeeds on POSIX systems; the error has to come from the
  // read.
  EXPECT_NE(fs->ReadFile(dir_ + "/sub", data), "");

  std::unique_ptr<std::istream> in;
  ASSERT_EQ(fs->Open(dir_ + "/b.conf", in), "");
  std::stringstream ss;
  ss << in->rdbuf();
  EXPECT_EQ(ss.str(), "b.conf");
  EXPECT_NE(fs->Open(dir_ + "/missing", in), "");

  std::vector<std::string> names;
  ASSERT_EQ(fs->ReadDir(dir_, names), "");
  // Subdirectories are listed along with files, and "." and ".." are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"a.conf", "b.conf", "c.data", "sub"}));
  EXPECT_NE(fs->ReadDir(dir_ + "/missing", names), "");

  std::vector<std::string> matches;
  ASSERT_EQ(fs->Glob(dir_ + "/*.conf", matches), "");
  EXPECT_EQ(matches, (std::vector<std::string>{dir_ + "/a.conf", dir_ + "/b.conf"}));
  // `matches` still holds two paths from the call above, so the empty check proves that a search
  // without hits replaces the old list.
  ASSERT_EQ(fs->Glob(dir_ + "/*.nothing", matches), "");
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(fs->Glob(dir_ + "/[a.conf", matches), "syntax error in pattern");
  // In the source "\\" is a single backslash, so the pattern ends in an escape with nothing after
  // it.
  EXPECT_EQ(fs->Glob(dir_ + "/a\\", matches), "syntax error in pattern");
  // The closed counterpart of the broken class above: it matches a.conf and b.conf.
  ASSERT_EQ(fs->Glob(dir_ + "/[ab].conf", matches), "");
  EXPECT_EQ(matches.size(), 2u);
}

}  // namespace
}  // namespace brackwin
