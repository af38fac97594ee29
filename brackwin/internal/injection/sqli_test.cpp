/*
 * Checks how SQL text folds into token letters and what DetectSQLi makes of the result. Two tests
 * call FoldSql and compare its tokens or their count. Two more run DetectSQLi over tables, one of
 * values that must be flagged with an exact fingerprint and one of values that must pass with
 * none. The last feeds in malformed bytes and asks only that the call returns. The rows share no
 * state, so their order within a table does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "brackwin/internal/injection/injection.h"
#include "brackwin/internal/injection/sql_lexer.h"

namespace brackwin::injection {
namespace {

// Spells a reading as one letter per folded token, over the full count and not just the five a
// fingerprint keeps. In a quoting context the first letter stands for the string the value closes:
// x' or '1'='1 read in kSingle gives s&sos, where the last s is a string the value leaves open.
std::string Letters(std::string_view in, QuoteContext q) {
  FoldedTokens t = FoldSql(in, q);
  std::string s;
  for (std::size_t i = 0; i < t.count; ++i) s += static_cast<char>(t.type[i]);
  return s;
}

// Judge compares these letters by position, so a change in folding shifts what it sees. In "1
// union all select null" ALL leaves no token and null counts as a number, giving 1UE1; that puts
// the statement directly after U, where Judge::Union looks for it.
TEST(SqlFold, TokenTypesAndFolding) {
  struct Case {
    std::string_view in;
    // The same text folds differently by context: an empty value has no tokens in kBare but yields
    // s in kSingle, because the closed string counts even when it is empty.
    QuoteContext q;
    std::string_view want;
  } cases[] = {
      {"1 OR 1=1", QuoteContext::kBare, "1&1o1"},
      {"-1 or -1 = - 1", QuoteContext::kBare, "1&1o1"},  // signs dropped
      {"1 || 1 && 1", QuoteContext::kBare, "1&1&1"},
      {"x' or '1'='1", QuoteContext::kSingle, "s&sos"},
      {"x\" or \"1\"=\"1", QuoteContext::kDouble, "s&sos"},
      {"x\\' or 1=1", QuoteContext::kSingle, "s"},  // escaped quote stays inside
      {"x'' or 1=1", QuoteContext::kSingle, "s"},   // doubled quote stays inside
      {"1 union all select null", QuoteContext::kBare, "1UE1"},
      {"1 UNION DISTINCT SELECT 2", QuoteContext::kBare, "1UE1"},
      {"1 order by 3", QuoteContext::kBare, "1B1"},
      {"sleep(5)", QuoteContext::kBare, "f(1)"},
      {"sleep (5)", QuoteContext::kBare, "n(1)"},  // builtins take '(' at once
      {"1 -- trailing", QuoteContext::kBare, "1c"},
      {"1--1", QuoteContext::kBare, "1o1"},  // minus, negative one
      {"1 # trailing", QuoteContext::kBare, "1c"},
      {"1/**/or/**/1=1", QuoteContext::kBare, "1&1o1"},       // inner comments are blanks
      {"1 /*! union */ select", QuoteContext::kBare, "1UE"},  // executable comment
      {"'a' 'b' or 1", QuoteContext::kBare, "s&1"},           // adjacent strings merge
      {"@@version @x", QuoteContext::kBare, "vv"},
      {"0x41 0b01 1.5e3 .5", QuoteContext::kBare, "1111"},
      {"2nd `quoted id` a.b", QuoteContext::kBare, "nnn"},
      {"a; drop table t", QuoteContext::kBare, "n;Ekn"},
      {"waitfor delay '0:0:5'", QuoteContext::kBare, "Tks"},
      {"", QuoteContext::kBare, ""},
      {"", QuoteContext::kSingle, "s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Letters(c.in, c.q), c.want) << c.in;
}

// The count must stop at exactly kCapacity however long the value goes on, so whatever follows the
// kept tokens cannot affect a verdict.
TEST(SqlFold, KeepsOnlyTheStart) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "a + ";
  EXPECT_EQ(FoldSql(many, QuoteContext::kBare).count, FoldedTokens::kCapacity);
}

// Values an attacker sends, with the fingerprint reported.
TEST(DetectSQLi, FlagsAttacks) {
  struct Case {
    std::string_view in;
    // Fill keeps at most five letters, so a longer entry here could never match. The tokens that
    // settle a verdict may lie beyond them: the testing-1 row reports no1Tk, yet Stacked needs the
    // string after T and k to flag it. DetectSQLi also stops at the first reading that is flagged,
    // trying bare, then single, then double quotes, so the order of those readings can decide
    // which fingerprint is reported.
    std::string_view fingerprint;
  } cases[] = {
      {"1 OR 1=1", "1&1o1"},
      {"1' or '1'='1", "s&sos"},
      {"1\" or \"1\"=\"1", "s&sos"},
      {"1' or 1=1", "s&1o1"},
      {"admin'--", "sc"},
      {"admin' #", "sc"},
      {"x' or 1 --", "s&1c"},
      {"x' or true", "s&1"},
      {"x' or a=a", "s&non"},
      {"foo') UNION ALL select NULL --", "s)UE1"},
      {"-1 union select 1,2,3", "1UE1,"},
      {"1) or (1=1", "1)&(1"},
      {"1; drop table users", "1;Ekn"},
      {"x'; exec xp_cmdshell 'dir'", "s;Tns"},
      {"x'; shutdown --", "s;Tc"},
      {"sleep(20)", "f(1)"},
      {"benchmark(10000000,md5(1))", "f(1,f"},
      {"1 and sleep(5)", "1&f(1"},
      {"1+sleep(5)", "1of(1"},
      {"x'+sleep(5)+'", "sof(1"},
      {"x' sleep(10) '", "sf(1)"},
      {"x' and (select 1)", "s&(E1"},
      {"x'))) or (select * from users) --", "s)))&"},
      {"foo')waitfor delay'5:0:20'--", "s)Tks"},
      {"waitfor delay '0:0:5'", "Tks"},
      {"select * from users", "Eokn"},
      {"select name from users where 1", "Enknk"},
      {"delete from cart", "Ekn"},
      {"select @@version", "Ev"},
      {"(select user())", "(Ef()"},
      {"x' order by 3--", "sB1c"},
      {"x' having 1=1", "sk1o1"},
      {"1' procedure analyse(extractvalue(rand(),concat(0x3a,version())),1)-- -", "skf(f"},
      {"x'='x", "sos"},
      {"1' = '1", "sos"},
      {"a'||'b", "s&s"},
      {"\" | type %SystemDrive%\\config.ini | \"", "sonon"},
      {"1 or @@version=1", "1&vo1"},
      {"1/**/union/**/select/**/1", "1UE1"},
      {"1 /*!50000union*/ select 1", "1UE1"},
      {"x', (select password from users))--", "s,(En"},
      {"z'or email notnull--", "s&nnc"},
      {"user'collate nocase--", "sAnc"},
      {"x'.sleep(12).'", "s.f(1"},
      {"1(select*from(select(sleep(5)))d)", "1(Eok"},
      {"1 GROUP BY CONCAT(0x71,FLOOR(RAND(0)*2))", "1Bf(1"},
      {"1 order by 3--", "1B1c"},
      {"x'-- ", "sc"},
      {"'a' or 'a'='a", "s&sos"},
      {"testing-1 waitfor delay '0:0:15' --", "no1Tk"},
  };
  for (const Case& c : cases) {
    SQLiResult r = DetectSQLi(c.in);
    EXPECT_TRUE(r.injection) << c.in;
    EXPECT_EQ(r.Fingerprint(), c.fingerprint) << c.in;
    EXPECT_EQ(r.fingerprint_len, c.fingerprint.size()) << c.in;
  }
}

// Ordinary values: names, prose, JSON, addresses, SQL words in sentences.
TEST(DetectSQLi, LeavesBenignTextAlone) {
  // Many rows sit one token away from a flagged one, so loosening a rule in Judge tends to show up
  // here. "1 order by 3" passes because Bare wants a comment after the number, as in "1 order by
  // 3--". "1 or 2" passes because the bare reading needs something after the second operand, while
  // after a closing quote "x' or true" is enough.
  std::string_view cases[] = {
      "",
      "hello",
      "OWASP CRS test agent",
      "O'Reilly",
      "Conan O'Brien and Tom O'Neil",
      "Mary-Kate O'Neil-Smith",
      "rock 'n' roll",
      "the dogs' and cats' food",
      "the players' or coaches' union",
      "the boys' group by the lake",
      "the dogs' is closed",
      "it's true or false",
      "Don't stop me now",
      "He said \"hello\" and left",
      "\"Hello\" - Bob",
      "john.o'brien@example.com",
      "user+tag@example.co.uk",
      "{\"name\":\"O'Brien\",\"age\":3,\"tags\":[\"a\",\"b\"]}",
      "[1, 2, 3]",
      "Please select one option and update your profile",
      "Select your union representative",
      "Teachers union select new leader",
      "I want to delete from my account",
      "drop me a line or call 555-1234",
      "order by phone or email",
      "Tom and Jerry",
      "salt and pepper",
      "1 or 2",
      "between 1 and 10",
      "5 > 3",
      "2010-01-01",
      "+1 (555) 123-4567",
      "3.14159",
      "100%",
      "C# and F# are languages",
      "issue #42 is fixed",
      "&lt;script&gt;alert(1)&lt;/script&gt;",
      "a -- b",
      "exec summary",
      "declare war",
      "The execute order 66",
      "call me (maybe)",
      "/path/to/file.txt",
      "https://example.com/search?q=select+a+car&page=2",
      "5'10\"",
      "Joe's #1 fan",
      "Public License can be found in \"/usr/share/common-licenses/GPL-2\".",
      "set it to \"a\": b: c",
      "work has been modified.\";",
      "\"Dedicator\" or \"Certifier\") hereby",
      "Add \"--compliance\".",
      "Use '|' instead of \":\" as the separator",
      "ends with a '!', freeze time",
      "Print '?' for unknown usage.",
      "Set to \"<none>\" by default.",
      "Make it impossible to catch '*interpreter-exit*'.",
      "Don't turn -v into --v.",
      "It's fine and dandy -- really",
      "\"yes\" or \"no\"",
      "Add shortcut '='.",
      "use \"--\" to signal end of options",
      "\"#dep\": {",
      "Due to the new 'if(!nonblocking)' check",
      "Grep for '^diststuff:' or '^info:' in",
      "Formatted documentation removed by `make clean' and so not in source.",
      "false and dpkg-shlibdeps can strip",
      "Delete `-I<root>/lib` from examples make file.",
      "Delete photos from my account",
      "Update @john about it",
      "Changing that to a standard assignment (\"=\") fixes the problem.",
      "[\"#\"]",
      "Joe's -- great",
      "1 order by 3",
      "wait for delay",
  };
  for (std::string_view in : cases) {
    SQLiResult r = DetectSQLi(in);
    // Prints the fingerprint as well, so a wrongly flagged row shows which tokens led to the
    // verdict.
    EXPECT_FALSE(r.injection) << in << " -> " << r.Fingerprint();
    // DetectSQLi calls Fill only for a flagged reading, so a length other than zero would mean a
    // result was written without a verdict.
    EXPECT_EQ(r.fingerprint_len, 0) << in;
  }
}

TEST(DetectSQLi, SurvivesHostileShapes) {
  // Unterminated strings, comments and executable comments, long runs of a
  // single byte, embedded NULs and high bytes.
  std::string_view cases[] = {"'",
                              "\"",
                              "''''''",
                              "/*",
                              "/*!",
                              "/*!12345",
                              "*/",
                              "--",
                              "#",
                              "@",
                              "@@",
                              "0x",
                              "0b",
                              "1e",
                              "1e+",
                              ".",
                              "`",
                              "\\",
                              "\\'",
                              std::string_view("\0'\0", 3),
                              "\xff\xfe'\x80"};
  // The verdicts are dropped, since these rows test only that reading ends normally. The row with
  // embedded NULs passes its length of 3, because a view built from the bare literal would end at
  // the first NUL and be empty.
  for (std::string_view in : cases) DetectSQLi(in);
  // Looping over a string_view leaves out the literal's terminating NUL, which a loop over the
  // array itself would include.
  for (char c : std::string_view("'\"`(-/*@#\\;0a. ")) {
    // Long enough for recursion per byte or repeated rescanning to show as a crash or a stall.
    std::string run(100000, c);
    DetectSQLi(run);
  }
  // Adds no check; getting this far is the pass condition.
  SUCCEED();
}

}  // namespace
}  // namespace brackwin::injection
