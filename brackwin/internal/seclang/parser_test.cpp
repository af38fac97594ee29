/*
 * Runs the rule reader on texts given directly, on real files in a temporary directory and on
 * files held in memory, then checks the returned error text and the rules that reached the engine.
 * A test builds a WAF first and a Parser on it second, because the reader keeps a reference to the
 * WAF. An empty string from FromString or FromFile means success. Where one Parser loads several
 * texts in turn, the checks cover what may or may not carry over between loads.
 */
#include "brackwin/internal/seclang/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::seclang {
namespace {

namespace fs = std::filesystem;

// A private directory of rule files, removed afterwards.
class RuleDir {
 public:
  // mkdtemp fills in the X's of its argument in place, so the template is a writable string and
  // root_ is taken from it only after the call.
  RuleDir() {
    std::string tmpl = (fs::temp_directory_path() / "seclang-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
  }
  ~RuleDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parent directories, so `rel` may be nested. The stream is a temporary that
  // closes at the end of its statement, so the text is written out before the path is returned.
  std::string Write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

TEST(Reader, LogicalLines) {
  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  ASSERT_EQ(p.FromString("# a comment\r\n"
                         "\n"
                         "SecRule ARGS \\\r\n"
                         "# a comment inside does not end the rule\n"
                         "    \"@rx a\" \\\n"
                         "    \"id:1,\\\n"
                         "    phase:1,pass\"\n"
                         "secaction \"id:2,phase:1,pass\"\n"
                         "SECACTION id:3,phase:1,pass\n"),
            "");
  const auto* r = waf.Rules.FindByID(1);
  ASSERT_NE(r, nullptr);
  // The blank before a backslash stays and the indentation of the next line goes, so the actions
  // join without a gap. The comment between the pieces leaves no trace.
  EXPECT_EQ(r->Raw_, "SecRule ARGS \"@rx a\" \"id:1,phase:1,pass\"");
  EXPECT_EQ(r->Line_, 7);
  EXPECT_EQ(r->Phase_, 1);
  ASSERT_NE(waf.Rules.FindByID(2), nullptr);
  ASSERT_NE(waf.Rules.FindByID(3), nullptr);
  EXPECT_EQ(waf.Rules.FindByID(3)->Line_, 9);

  // Each text counts its own lines.
  ASSERT_EQ(p.FromString("SecAction \"id:4,phase:1,pass\""), "");
  EXPECT_EQ(waf.Rules.FindByID(4)->Line_, 1);
}

TEST(Reader, Errors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"SecNothing On", "line 1: unknown directive \"secnothing\""},
      {"SecAction \"id:1,phase:1,pass\"\nSecDataset words `\none\n", "line 2: backticks left open"},
      {"SecAction \"id:1,phase:1,pass\"\nSecAction \"id:2,\\\n\n# trailing comment\n",
       "line 2: the last line ends with a continuation backslash"},
      {"SecAction \"id:1,phase:1,pass\"\nSecAction \"id:2,phase:1," + std::string(70000, 'x') + "\"\n",
       "line 2: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    brackwinwaf::WAF waf;
    Parser p(waf, nullptr);
    EXPECT_EQ(p.FromString(c.text), c.error) << c.text.substr(0, 60);
  }
  // The longest line allowed still loads.
  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  std::string line = "SecAction \"id:1,phase:1,pass,msg:'";
  // The closing quotes take two bytes, hence the - 2. These 65535 bytes and the line feed make
  // exactly the 65536 allowed.
  line += std::string(65535 - line.size() - 2, 'x') + "'\"";
  ASSERT_EQ(line.size(), 65535u);
  EXPECT_EQ(p.FromString(line + "\n"), "");
}

TEST(Reader, IncludeResolvesAgainstTheIncludingFile) {
  RuleDir dir;
  // Four Includes around one rule: a plain relative name, a pattern without a match, a relative
  // pattern and an absolute one. Files load where their Include stands, so rule 1 comes before
  // rule 10.
  dir.Write("conf/main.conf",
            "Include rules/a.conf\n"
            "SecAction \"id:10,phase:1,pass\"\n"
            "Include rules/*.data-none\n"
            "Include more/*.conf\n"
            "Include " + dir.Path("other/*.conf") + "\n");
  dir.Write("conf/rules/a.conf", "SecAction \"id:1,phase:1,pass\"\n");
  dir.Write("conf/more/m2.conf", "SecAction \"id:22,phase:1,pass\"\n");
  dir.Write("conf/more/m1.conf", "SecAction \"id:21,phase:1,pass\"\n");
  dir.Write("other/b.conf", "SecAction \"id:2,phase:1,pass\"\n");
  dir.Write("other/c.conf", "SecAction \"id:3,phase:1,pass\"\n");
  // A pattern has to match the whole name, so `*.conf` passes this file over and rule 4 must not
  // turn up.
  dir.Write("other/c.conf.example", "SecAction \"id:4,phase:1,pass\"\n");

  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  ASSERT_EQ(p.FromFile(dir.Path("conf/main.conf")), "");
  std::vector<int> ids;
  for (const auto& r : waf.Rules.GetRules()) ids.push_back(r->ID_);
  // The relative pattern matched beside main.conf, not in the working
  // directory, and its matches load in name order.
  EXPECT_EQ(ids, (std::vector<int>{1, 10, 21, 22, 2, 3}));
  EXPECT_EQ(waf.Rules.FindByID(21)->File_, dir.Path("conf/more/m1.conf"));
  EXPECT_EQ(waf.Rules.FindByID(1)->File_, dir.Path("conf/rules/a.conf"));
  // The including file's later rules still record it, and their line
  // within it.
  EXPECT_EQ(waf.Rules.FindByID(10)->File_, dir.Path("conf/main.conf"));
  EXPECT_EQ(waf.Rules.FindByID(10)->Line_, 2);
}

// The links of a chain whose head failed (compilation errors ignored) end
// with the head's file: the next file's first rule loads.
TEST(Reader, DroppedLinksEndWithTheirFile) {
  RuleDir dir;
  // The unknown operator makes rule 1 fail, and the directive before it turns the failure into a
  // skip, so FromFile still returns an empty string.
  dir.Write("a.conf", "SecIgnoreRuleCompilationErrors On\nSecRule ARGS \"@nope a\" \"id:1,phase:1,deny,chain\"\n");
  dir.Write("b.conf", "SecRule ARGS \"@rx b\" \"id:2,phase:1,pass\"\n");
  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  ASSERT_EQ(p.FromFile(dir.Path("a.conf")), "");
  ASSERT_EQ(p.FromFile(dir.Path("b.conf")), "");
  EXPECT_EQ(waf.Rules.FindByID(1), nullptr);
  EXPECT_NE(waf.Rules.FindByID(2), nullptr);
}

// A rule records the line within its own file, whatever was read before
// it or is included above it.
TEST(Reader, LinesCountWithinEachFile) {
  RuleDir dir;
  dir.Write("a.conf",
            "# a\n"
            "SecAction \"id:1,phase:1,pass\"\n"
            "Include b.conf\n"
            "\n"
            "SecAction \"id:2,phase:1,pass\"\n");
  dir.Write("b.conf", "\n\n\nSecAction \"id:3,phase:1,pass\"\nInclude c.conf\nSecAction \"id:4,phase:1,pass\"\n");
  dir.Write("c.conf", std::string(50, '\n') + "SecAction \"id:5,phase:1,pass\"\n");
  dir.Write("d.conf", "SecAction \"id:6,phase:1,pass\"\n");

  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  ASSERT_EQ(p.FromString("SecRuleEngine On\nSecRuleEngine On\n"), "");
  ASSERT_EQ(p.FromFile(dir.Path("a.conf")), "");
  ASSERT_EQ(p.FromFile(dir.Path("d.conf")), "");
  const std::map<int, std::pair<std::string, int>> want = {
      {1, {"a.conf", 2}}, {2, {"a.conf", 5}}, {3, {"b.conf", 4}},
      {4, {"b.conf", 6}}, {5, {"c.conf", 51}}, {6, {"d.conf", 1}},
  };
  for (const auto& [id, where] : want) {
    const auto* r = waf.Rules.FindByID(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->File_, dir.Path(where.first)) << id;
    EXPECT_EQ(r->Line_, where.second) << id;
  }
}

TEST(Reader, IncludeErrors) {
  RuleDir dir;
  dir.Write("inner.conf", "SecBogus x\n");
  dir.Write("outer.conf", "Include inner.conf\n");
  dir.Write("self.conf", "Include self.conf\n");
  dir.Write("gone.conf", "SecAction \"id:1,phase:1,pass\"\nInclude missing.conf\n");
  dir.Write("deep/a.conf", "\nInclude b.conf\n");
  dir.Write("deep/b.conf", "\n\nInclude c.conf\n");
  dir.Write("deep/c.conf", "SecAction \"id:1,phase:1,pass\"\nSecAction \"id:2,phase:1,bogus\"\n");
  dir.Write("open.conf", "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,chain\"\n");
  // Rule 2 must not complete the chain left open in open.conf; the error comes at the end of that
  // file, before this second line is reached.
  dir.Write("next.conf", "Include open.conf\nSecRule ARGS \"@rx b\" \"id:2,phase:1,pass\"\n");
  std::string many;
  for (int i = 0; i < 101; ++i) many += "Include one.conf\n";
  dir.Write("many.conf", many);
  dir.Write("one.conf", "\n");

  struct Case {
    std::string file, error;
  } cases[] = {
      // Errors name the file and line where they are, once, however deep.
      {dir.Path("outer.conf"), dir.Path("inner.conf") + ":1: unknown directive \"secbogus\""},
      {dir.Path("deep/a.conf"),
       dir.Path("deep/c.conf") + ":2: failed to compile the directive \"secaction\": invalid action \"bogus\""},
      {dir.Path("gone.conf"), dir.Path("gone.conf") + ":2: failed to readfile: open " + dir.Path("missing.conf") +
                                  ": No such file or directory"},
      {dir.Path("next.conf"), dir.Path("open.conf") +
                                  ":1: the chain of rule 1 (line 1) is not finished: the file ends before its next rule"},
      {dir.Path("missing.conf"), "failed to readfile: open " + dir.Path("missing.conf") + ": No such file or directory"},
      {dir.Path("many.conf"), dir.Path("many.conf") + ":101: cannot include more than 100 files"},
      {dir.Path("[.conf"), "failed to readfile: open " + dir.Path("[.conf") + ": No such file or directory"},
      {dir.Path("[*.conf"), "failed to glob: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    brackwinwaf::WAF waf;
    Parser p(waf, nullptr);
    EXPECT_EQ(p.FromFile(c.file), c.error) << c.file;
  }
  // A file that includes itself stops at the limit instead of recursing on.
  brackwinwaf::WAF waf;
  Parser p(waf, nullptr);
  // The first read is not an Include, so 100 nested Includes succeed and the next one is refused.
  // The error passes up through those levels with a single prefix.
  const std::string err = p.FromFile(dir.Path("self.conf"));
  EXPECT_EQ(err, dir.Path("self.conf") + ":1: cannot include more than 100 files");
  // A pattern that matches nothing loads nothing and is no error.
  EXPECT_EQ(p.FromFile(dir.Path("nothing/*.conf")), "");
}

// Rule files and their data files from a file system of the caller's.
class MemFS final : public ReadFS {
 public:
  std::map<std::string, std::string> files;
  // Returns an empty string on success, else the error text with `out` untouched. Globbing is not
  // overridden, so patterns get the base class's "not supported" answer.
  std::string ReadFile(const std::string& path, std::string& out) const override {
    auto it = files.find(path);
    if (it == files.end()) return "open " + path + ": file does not exist";
    out = it->second;
    return {};
  }
};

TEST(Reader, ReadsRulesAndDataFromTheGivenFileSystem) {
  auto mem = std::make_shared<MemFS>();
  mem->files["/etc/waf/main.conf"] =
      "Include rules/words.conf\n"
      "Include rules/*.conf\n";
  mem->files["/etc/waf/rules/words.conf"] = "SecRule ARGS \"@pmFromFile words.data\" \"id:1,phase:1,deny\"\n";
  mem->files["/etc/waf/rules/words.data"] = "# words\nevil\n";

  brackwinwaf::WAF waf;
  Parser p(waf, mem);
  EXPECT_EQ(p.FromFile("/etc/waf/main.conf"),
            "/etc/waf/main.conf:2: failed to glob: glob /etc/waf/rules/*.conf: not supported by this file system");
  ASSERT_NE(waf.Rules.FindByID(1), nullptr);
  EXPECT_EQ(p.FromFile("/etc/waf/none.conf"), "failed to readfile: open /etc/waf/none.conf: file does not exist");
}

TEST(Reader, IsTheDefaultOfNewWAF) {
  std::string err;
  auto waf = NewWAF(NewWAFConfig()->WithDirectives("SecRuleEngine On\nSecRule REQUEST_URI \"@contains /admin\" "
                                                   "\"id:7,phase:1,deny,status:403\""),
                    &err);
  ASSERT_NE(waf, nullptr) << err;
  auto* tx = waf->NewTransaction();
  tx->ProcessURI("/admin", "GET", "HTTP/1.1");
  // Rule 7 is in phase 1, so the interruption comes from this step, once ProcessURI has supplied
  // the URI.
  auto it = tx->ProcessRequestHeaders();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->RuleID, 7);
  tx->Close();

  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectives("SecBogus"), &err), nullptr);
  EXPECT_EQ(err, "invalid WAF config from string: line 1: unknown directive \"secbogus\"");
}

}  // namespace
}  // namespace brackwin::seclang
