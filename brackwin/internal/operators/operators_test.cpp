/*
 * Checks the operators by the answers they give: each test builds one by name through the
 * registry, hands it values together with a fake transaction, and compares the match result and
 * whatever was written to that transaction. Two helpers split the work, one for builds that must
 * succeed and one for builds that must fail with a known message. Captures are checked only after
 * the test switches capturing on in the transaction, and variables are set there before the
 * evaluation that reads them. The last test runs shared operators from several threads, each with
 * its own transaction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"
#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {
namespace {

using brackwinwaf::testing::FakeTransaction;

// Goes through Get() as the rule parser would. A failed build is recorded without stopping the
// test, and callers use the returned pointer at once, so pass only arguments that are expected to
// build. `datasets` is handed on as a bare pointer; the tests keep the map alive for as long as
// the operator is used.
std::shared_ptr<const Operator> Make(std::string_view name, std::string args,
                                     const DatasetMap* datasets = nullptr) {
  OperatorOptions o;
  o.Arguments = std::move(args);
  o.Datasets = datasets;
  auto r = Get(name, o);
  EXPECT_TRUE(r.ok()) << name << " " << o.Arguments << ": " << r.error;
  return r.value;
}

// Counterpart of Make() for arguments that must be refused. It returns the message so that the
// caller can compare it in full or in part; an unexpected success is recorded here and leaves the
// caller with whatever error text the result holds.
std::string MakeError(std::string_view name, std::string args, const DatasetMap* datasets = nullptr) {
  OperatorOptions o;
  o.Arguments = std::move(args);
  o.Datasets = datasets;
  auto r = Get(name, o);
  EXPECT_FALSE(r.ok()) << name;
  return r.error;
}

// Proves that the listed names are registered, not that nothing else is: an additional operator
// would not fail this test and has to be added to the list by hand.
TEST(OperatorRegistry, KnowsTheTwentyNineNamesExactly) {
  const char* names[] = {"beginsWith", "contains", "detectSQLi", "detectXSS", "endsWith", "eq", "ge",
                         "geoLookup", "gt", "inspectFile", "ipMatch", "ipMatchFromDataset",
                         "ipMatchFromFile", "le", "lt", "noMatch", "pm", "pmFromDataset", "pmFromFile",
                         "rbl", "restpath", "rx", "streq", "unconditionalMatch", "validateByteRange",
                         "validateNid", "validateUrlEncoding", "validateUtf8Encoding", "within"};
  for (const char* n : names) {
    // Get() is called directly because Make() would report a failure for factories that refuse an
    // empty argument, as eq does with "empty data".
    auto r = Get(n, OperatorOptions{});
    // Some factories need an argument; an unknown name is the only error we rule out here.
    EXPECT_NE(r.error, std::string("operator ") + n + " not found") << n;
  }
  EXPECT_EQ(MakeError("Rx", "a"), "operator Rx not found");
  EXPECT_EQ(MakeError("validateurlencoding", ""), "operator validateurlencoding not found");
}

// The registry outlives the test, so testOnlyOp stays registered afterwards; the name must not be
// one that other tests rely on. The second factory calls Get() itself, which shows that an entry
// may be built from another one. Replacing an entry affects later builds, hence the new Make()
// after each Register().
TEST(OperatorRegistry, RegisterReplacesAnEntry) {
  struct Never : Operator {
    bool Evaluate(plugintypes::TransactionState&, std::string_view) const override { return false; }
  };
  Register("testOnlyOp", [](const OperatorOptions&) { return OperatorResult{std::make_shared<Never>(), {}}; });
  FakeTransaction tx;
  EXPECT_FALSE(Make("testOnlyOp", "")->Evaluate(tx, "x"));
  Register("testOnlyOp", [](const OperatorOptions& o) { return Get("unconditionalMatch", o); });
  EXPECT_TRUE(Make("testOnlyOp", "")->Evaluate(tx, "x"));
}

// `arg` is the rule's side and `value` the transaction's. Numeric operators put the value on the
// left: gt with arg 1 and value 2 asks whether 2 > 1.
struct CompareCase {
  const char* op;
  const char* arg;
  const char* value;
  bool match;
};

// Numbers are read whole or not at all: "5x" counts as 0, not 5, which is why lt 5 accepts it, and
// " 5" is not equal to 5 because of its blank. The text operators differ in direction: contains
// looks for the argument inside the value, within looks for the value inside the argument, so an
// empty value is within anything.
TEST(CompareOperators, Table) {
  const CompareCase cases[] = {
      {"eq", "5", "5", true},        {"eq", "5", "+5", true},       {"eq", "5", "05", true},
      {"eq", "5", " 5", false},      {"eq", "0", "abc", true},      {"eq", "-3", "-3", true},
      {"gt", "0", "abc", false},     {"gt", "1", "2", true},        {"ge", "2", "2", true},
      {"lt", "2", "1", true},        {"le", "1", "2", false},       {"lt", "5", "5x", true},
      {"gt", "0", "99999999999999999999", true},  // saturates
      {"lt", "0", "-99999999999999999999", true},
      {"beginsWith", "abc", "abcdef", true},      {"beginsWith", "abcdefg", "abc", false},
      {"endsWith", "def", "abcdef", true},        {"endsWith", "xabcdef", "abcdef", false},
      {"contains", "cd", "abcdef", true},         {"contains", "CD", "abcdef", false},
      {"streq", "abc", "abc", true},              {"streq", "abc", "abcd", false},
      {"within", "GET POST", "POST", true},       {"within", "GET POST", "PUT", false},
      {"within", "GET", "", true},
  };
  FakeTransaction tx;
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.op, c.arg)->Evaluate(tx, c.value), c.match) << c.op << " " << c.arg << " / " << c.value;
  }
}

TEST(CompareOperators, ExpandMacrosPerTransaction) {
  // The operator is built before the variable exists, so the reference has to be resolved during
  // Evaluate() and not at creation.
  auto op = Make("eq", "%{tx.limit}");
  FakeTransaction tx;
  tx.vars.TX()->Set("limit", {"7"});
  EXPECT_TRUE(op->Evaluate(tx, "7"));
  tx.vars.TX()->Set("limit", {"8"});
  EXPECT_FALSE(op->Evaluate(tx, "7"));
  // An empty expansion is contained in every value.
  auto contains = Make("contains", "%{MATCHED_VAR}");
  EXPECT_TRUE(contains->Evaluate(tx, "anything"));
}

TEST(CompareOperators, MacroArgumentsAgainstTheirExpansion) {
  struct Case {
    const char* op;
    const char* arg;
    const char* limit;  // tx.limit, or null for none
    const char* value;
    bool match;
  };
  // Expansion comes first and number reading second: "1%{tx.limit}" with limit 2 becomes the text
  // "12" and then the number 12. An unset variable and an empty one differ for text operators,
  // since the first expands to the name "tx.limit" and the second to nothing, yet both read as 0
  // for numeric ones.
  const Case cases[] = {
      {"eq", "%{tx.limit}", "7", "7", true},
      {"eq", "%{tx.limit}", "+7", "007", true},
      {"gt", "%{tx.limit}", "-2", "-1", true},
      {"ge", "%{tx.limit}", "99999999999999999999", "9223372036854775807", true},  // both saturate
      {"lt", "%{tx.limit}", "abc", "-1", true},     // text reads as 0
      {"eq", "%{tx.limit}", "abc", "0", true},
      {"le", "%{tx.limit}", "", "0", true},         // an empty value reads as 0
      {"lt", "%{tx.limit}", "", "0", false},
      {"eq", "%{tx.limit}", nullptr, "0", true},    // unresolved: its own name, which reads as 0
      {"eq", "1%{tx.limit}", "2", "12", true},      // literal text and a reference
      {"eq", "%{tx.limit}%{tx.limit}", "3", "33", true},
      {"lt", "%{tx.limit}", "10", "9", true},
      {"streq", "%{tx.limit}", "abc", "abc", true},
      {"streq", "%{tx.limit}", nullptr, "tx.limit", true},
      {"within", "%{tx.limit}", "/a/ /b/", "/b/", true},
      {"within", "%{tx.limit}", "/a/ /b/", "/c/", false},
      {"within", "%{tx.limit}", "", "", true},
      {"within", "%{tx.limit}", "", "x", false},
      {"contains", "%{tx.limit}", "b/", "/a/ /b/", true},
      {"beginsWith", "%{tx.limit}", "/a", "/a/ /b/", true},
      {"endsWith", "%{tx.limit}", "/a", "/a/ /b/", false},
  };
  for (const auto& c : cases) {
    // A new transaction for each row, or a row with a null limit would still see the value set by
    // the row before it.
    FakeTransaction tx;
    if (c.limit) tx.vars.TX()->Set("limit", {c.limit});
    EXPECT_EQ(Make(c.op, c.arg)->Evaluate(tx, c.value), c.match)
        << c.op << " " << c.arg << " (tx.limit " << (c.limit ? c.limit : "unset") << ") / " << c.value;
  }
}

TEST(CompareOperators, ArgumentFollowsTheVariableBetweenEvaluations) {
  // One operator, as one rule holds it: each evaluation sees the value the
  // variable has then, also for a lone reference and within one transaction.
  FakeTransaction tx;
  auto lt = Make("lt", "%{tx.threshold}");
  auto within = Make("within", "%{tx.allowed}");
  tx.vars.TX()->Set("threshold", {"5"});
  tx.vars.TX()->Set("allowed", {"/get/ /post/"});
  EXPECT_TRUE(lt->Evaluate(tx, "4"));
  EXPECT_TRUE(within->Evaluate(tx, "/post/"));
  tx.vars.TX()->Set("threshold", {"4"});
  tx.vars.TX()->Set("allowed", {"/get/"});
  EXPECT_FALSE(lt->Evaluate(tx, "4"));
  EXPECT_FALSE(within->Evaluate(tx, "/post/"));
  // Removal is not the same as keeping the last value: lt now compares with 0, so 0 < 0 fails
  // while -1 < 0 holds.
  tx.vars.TX()->Remove("threshold");
  EXPECT_FALSE(lt->Evaluate(tx, "0"));  // "tx.threshold" reads as 0
  EXPECT_TRUE(lt->Evaluate(tx, "-1"));
}

TEST(CompareOperators, ConstantArgumentsWithoutAReference) {
  // Text that only looks like a macro, or holds a bare percent sign, is
  // taken as it is.
  FakeTransaction tx;
  // Set so that a wrongly expanded "%tx.a" or "{tx.a}" would turn into other text and fail the
  // comparisons below.
  tx.vars.TX()->Set("a", {"1"});
  EXPECT_TRUE(Make("streq", "%tx.a")->Evaluate(tx, "%tx.a"));
  EXPECT_TRUE(Make("streq", "{tx.a}")->Evaluate(tx, "{tx.a}"));
  EXPECT_TRUE(Make("within", "100% {a}")->Evaluate(tx, "% {"));
  EXPECT_TRUE(Make("eq", "0x1")->Evaluate(tx, "0"));  // not a number: 0
  // The argument is one below the smallest signed 64-bit number and is clamped to it, so it equals
  // the value.
  EXPECT_TRUE(Make("eq", "-9223372036854775809")->Evaluate(tx, "-9223372036854775808"));
  // An unfinished reference at the very end is dropped, as expansion drops it.
  EXPECT_TRUE(Make("streq", "abc%{")->Evaluate(tx, "abc"));
  // With the unfinished reference dropped, the argument is an empty constant. That still builds,
  // and eq reads it as 0, whereas an argument that is empty from the start is refused.
  EXPECT_TRUE(Make("streq", "%{")->Evaluate(tx, ""));
  EXPECT_TRUE(Make("eq", "%{")->Evaluate(tx, "0"));
  // Leading zeros do not mean octal or text: 007 is 7, so 8 is greater and 7 is not.
  EXPECT_TRUE(Make("gt", "007")->Evaluate(tx, "8"));
  EXPECT_FALSE(Make("gt", "007")->Evaluate(tx, "7"));
}

// An opened reference that already has a name but no closing brace is an error, unlike a bare "%{"
// at the end of the argument, which is dropped.
TEST(CompareOperators, BadMacroFailsCreation) {
  EXPECT_EQ(MakeError("streq", "%{tx.a"), "malformed variable: no closing braces");
  EXPECT_EQ(MakeError("eq", ""), "empty data");
}

// The argument is split at blanks and each phrase is searched for anywhere in the value, not as a
// whole word: "foo" is found inside "xxFOOxx". If no phrase is left after the split, the operator
// still builds and matches nothing.
TEST(PmOperator, PhrasesAreLoweredAndMatchIgnoresAsciiCase) {
  FakeTransaction tx;
  auto op = Make("pm", "Foo bar");
  EXPECT_TRUE(op->Evaluate(tx, "xxFOOxx"));
  EXPECT_TRUE(op->Evaluate(tx, "BAR"));
  EXPECT_FALSE(op->Evaluate(tx, "fo ba"));
  // Adjacent blanks make empty phrases, which are dropped rather than matching everything.
  auto spaced = Make("pm", "a  b");
  EXPECT_FALSE(spaced->Evaluate(tx, "xyz"));
  EXPECT_TRUE(spaced->Evaluate(tx, "xbz"));
  EXPECT_FALSE(Make("pm", " ")->Evaluate(tx, "anything"));
}

// A text the pre-filter turns away never matches, in any case, with
// non-ASCII phrases and bytes among them.
TEST(PmOperator, PrefilterTurnsAwayOnlyTextsThatCannotMatch) {
  FakeTransaction tx;
  auto op = Make("pm", "ab Cd e;f caf\xc3\xa9 x");
  // Fatal on null because the loop below dereferences the filter. An operator without phrases has
  // no filter at all, so callers must test the pointer first.
  ASSERT_NE(op->Prefilter(), nullptr);
  EXPECT_EQ(Make("pm", " ")->Prefilter(), nullptr);
  const std::string bytes = "abcdefxAB;CDE\xc3\xa9 ";
  size_t rejected = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Builds a repeatable text of 0 to 5 bytes from n, long enough to hold the longest phrase,
    // which takes five bytes in UTF-8. For n = 8 the length is 2: k = 8 gives index 250 % 16 = 10,
    // 'C', then k = 1 gives index 0, 'a', so the text is "Ca".
    for (int k = n, len = n % 6; len > 0; --len, k /= 7) text.push_back(bytes[(k * 31 + len) % bytes.size()]);
    // Only rejections are checked. Letting through a text that does not match is allowed, since
    // the filter is a necessary condition and not the answer.
    if (op->Prefilter()->MayMatch(text)) continue;
    ++rejected;
    ASSERT_FALSE(op->Evaluate(tx, text)) << text;
  }
  // Guards against an empty proof: a filter that lets everything through would never reach the
  // assertion in the loop.
  EXPECT_GT(rejected, 1000u);
}

// Both phrases start at the same place in "ABC-", and the longer one wins. The captured text is
// the value's own, in its own case, not the lowered phrase. Of the twelve matches the first ten
// fill slots 0 to 9 and the rest are not stored.
TEST(PmOperator, CapturesAtMostTenLeftmostLongestMatches) {
  FakeTransaction tx;
  tx.state.capturing = true;
  auto op = Make("pm", "ab abc");
  std::string value;
  for (int i = 0; i < 12; ++i) value += "ABC-";
  EXPECT_TRUE(op->Evaluate(tx, value));
  for (int i = 0; i <= 9; ++i) EXPECT_EQ(tx.Tx(std::to_string(i)), "ABC") << i;
  EXPECT_EQ(tx.Tx("10"), "");
}

TEST(PmOperator, FromDataset) {
  FakeTransaction tx;
  // A dataset entry is one phrase, blanks included, so "bad" alone does not match "bad thing"; the
  // same words as a pm argument would be two phrases. An empty dataset builds and matches nothing,
  // while an unknown name fails creation.
  DatasetMap sets = {{"words", {"Evil", "bad thing"}}, {"empty", {}}};
  auto op = Make("pmFromDataset", "words", &sets);
  EXPECT_TRUE(op->Evaluate(tx, "a BAD THING here"));
  EXPECT_TRUE(op->Evaluate(tx, "evil"));
  EXPECT_FALSE(op->Evaluate(tx, "bad"));
  EXPECT_FALSE(Make("pmFromDataset", "empty", &sets)->Evaluate(tx, "anything"));
  EXPECT_EQ(MakeError("pmFromDataset", "nope", &sets), "dataset \"nope\" not found");
}

TEST(RxOperator, DotMatchesNewlineAndAnchorsAreMultiline) {
  FakeTransaction tx;
  EXPECT_TRUE(Make("rx", "a.b")->Evaluate(tx, "a\nb"));
  EXPECT_TRUE(Make("rx", "^b$")->Evaluate(tx, "a\nb\nc"));
  EXPECT_FALSE(Make("rx", "^b$")->Evaluate(tx, "abc"));
  EXPECT_TRUE(Make("rx", "(?i)select")->Evaluate(tx, "SeLeCt 1"));
}

TEST(RxOperator, CapturesWholeMatchAndUpToEightGroups) {
  FakeTransaction tx;
  tx.state.capturing = true;
  // Ten groups, two more than are kept: slot 0 takes the whole match and slots 1 to 8 the first
  // eight groups, so slot 9 stays empty.
  auto op = Make("rx", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)");
  EXPECT_TRUE(op->Evaluate(tx, "xxabcdefghijxx"));
  EXPECT_EQ(tx.Tx("0"), "abcdefghij");
  EXPECT_EQ(tx.Tx("1"), "a");
  EXPECT_EQ(tx.Tx("8"), "h");
  EXPECT_EQ(tx.Tx("9"), "");
  // A group that took no part is stored empty.
  FakeTransaction tx2;
  tx2.state.capturing = true;
  // Planted so that the empty result below proves the slot was overwritten; without it, a slot
  // that was never written would look the same.
  tx2.vars.TX()->Set("1", {"stale"});
  EXPECT_TRUE(Make("rx", "x(y)?z")->Evaluate(tx2, "xz"));
  EXPECT_EQ(tx2.Tx("0"), "xz");
  EXPECT_EQ(tx2.Tx("1"), "");
  // No match leaves the captures alone.
  EXPECT_FALSE(Make("rx", "q(r)")->Evaluate(tx2, "xz"));
  // Since a failed match leaves earlier captures in place, slot contents alone do not tell whether
  // the last evaluation matched.
  EXPECT_EQ(tx2.Tx("0"), "xz");
}

TEST(RxOperator, RawBytesUseTheByteEngine) {
  FakeTransaction tx;
  auto op = Make("rx", "\\xff\\xfe");
  EXPECT_TRUE(op->Evaluate(tx, std::string("a\xff\xfe", 3)));
  EXPECT_FALSE(op->Evaluate(tx, "\xc3\xbf"));  // U+00FF in UTF-8 is not the byte 0xff
  // Without the prefix, '.' does not cross a line feed in byte mode.
  EXPECT_FALSE(Make("rx", "\\xff.a")->Evaluate(tx, std::string("\xff\na", 3)));
  // Valid UTF-8 escapes stay in UTF-8 mode.
  EXPECT_TRUE(Make("rx", "\\x41.B")->Evaluate(tx, "A\nB"));
}

TEST(RxOperator, FallsBackOnlyForWhatRe2CannotCompile) {
  FakeTransaction tx;
  // RE2 has neither backreferences nor lookahead, so these patterns need the other engine. A plain
  // syntax error such as an unclosed group is still reported at creation.
  auto backref = Make("rx", "(a+)x\\1");
  EXPECT_TRUE(backref->Evaluate(tx, "aaxaa"));
  EXPECT_FALSE(backref->Evaluate(tx, "aaxb"));
  auto lookahead = Make("rx", "foo(?!bar)");
  EXPECT_TRUE(lookahead->Evaluate(tx, "foobaz"));
  EXPECT_FALSE(lookahead->Evaluate(tx, "foobar"));
  EXPECT_NE(MakeError("rx", "(unclosed").find("missing )"), std::string::npos);
  // Backtracking is bounded: a pathological value gives up as "no match"
  // instead of pinning the thread.
  EXPECT_FALSE(Make("rx", "(a+)+\\1b")->Evaluate(tx, std::string(64, 'a')));
}

TEST(IpMatchOperator, Ipv4Ipv6AndNetworks) {
  FakeTransaction tx;
  // Entries are separated by commas and may have blanks around them. A /32 on an IPv6 network
  // fixes the first two groups, so 2001:db8:1::5 is inside and 2001:db9::1 is not. Values must be
  // bare addresses: a port or square brackets make them unreadable, which counts as no match.
  auto op = Make("ipMatch", "10.0.0.0/8, 192.168.1.1, ::1, 2001:db8::/32");
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},        {"192.168.1.1", true},  {"192.168.1.2", false},
      {"::1", true},             {"::2", false},         {"2001:db8:1::5", true},
      {"2001:db9::1", false},    {"11.0.0.1", false},    {"10.1.2.3:80", false},
      {"::ffff:10.9.9.9", true},  // IPv4-mapped form of a listed IPv4 address
      {"", false},               {"not an ip", false},   {"[::1]", false},
  };
  for (auto [value, match] : cases) EXPECT_EQ(op->Evaluate(tx, value), match) << value;
}

// One bad entry refuses the whole list, and the message quotes that entry without its surrounding
// blanks.
TEST(IpMatchOperator, EntriesThatDoNotParseFailCreation) {
  EXPECT_EQ(MakeError("ipMatch", "10.0.0.0/8, bad, ::1"), "invalid IP address or network \"bad\"");
  EXPECT_EQ(MakeError("ipMatch", "10.0.0.0/33"), "invalid IP address or network \"10.0.0.0/33\"");
  EXPECT_EQ(MakeError("ipMatch", "1.2.3"), "invalid IP address or network \"1.2.3\"");
  FakeTransaction tx;
  EXPECT_FALSE(Make("ipMatch", " , ")->Evaluate(tx, "1.2.3.4"));  // empty entries are skipped
}

// Unlike pmFromDataset, an empty dataset is refused here, with the same message as a missing one.
TEST(IpMatchOperator, FromDataset) {
  FakeTransaction tx;
  DatasetMap sets = {{"nets", {"10.0.0.0/8", "::1"}}, {"empty", {}}};
  EXPECT_TRUE(Make("ipMatchFromDataset", "nets", &sets)->Evaluate(tx, "10.2.3.4"));
  EXPECT_EQ(MakeError("ipMatchFromDataset", "empty", &sets), "dataset \"empty\" not found");
  EXPECT_EQ(MakeError("ipMatchFromDataset", "none", &sets), "dataset \"none\" not found");
}

TEST(RestPathOperator, FillsArgsPath) {
  FakeTransaction tx;
  // Each {name} in the template becomes a key in the path arguments. The test does not switch
  // capturing on, so filling them does not depend on it.
  auto op = Make("restpath", "/users/{id}/posts/{pid}");
  EXPECT_TRUE(op->Evaluate(tx, "/users/7/posts/9"));
  EXPECT_EQ(tx.vars.ArgsPath()->Get("id"), std::vector<std::string>{"7"});
  EXPECT_EQ(tx.vars.ArgsPath()->Get("pid"), std::vector<std::string>{"9"});
  EXPECT_FALSE(op->Evaluate(tx, "/x"));
  // The first value is replaced, not appended.
  EXPECT_TRUE(op->Evaluate(tx, "/users/8/posts/10"));
  EXPECT_EQ(tx.vars.ArgsPath()->Get("id"), std::vector<std::string>{"8"});
  // Not anchored: the template may match inside the value.
  EXPECT_TRUE(Make("restpath", "/a/{x}")->Evaluate(tx, "/api/a/1"));
  // A placeholder name with a blank in it is refused at creation; the test asks only for some
  // message, not its wording.
  EXPECT_FALSE(MakeError("restpath", "/a/{bad name}").empty());
}

// The sense is inverted: Evaluate() is true when the value holds a byte outside the listed ranges.
// With 32-126, the tab (9) and 0x7f (127) match, "abc" does not, and an empty value has no byte to
// object to. Range ends are inclusive.
TEST(ValidateByteRange, Table) {
  FakeTransaction tx;
  auto printable = Make("validateByteRange", "32-126");
  EXPECT_TRUE(printable->Evaluate(tx, "a\tb"));
  EXPECT_FALSE(printable->Evaluate(tx, "abc"));
  EXPECT_FALSE(printable->Evaluate(tx, ""));
  EXPECT_TRUE(printable->Evaluate(tx, "\x7f"));
  auto with_crlf = Make("validateByteRange", "10, 13, 32-126");
  EXPECT_TRUE(with_crlf->Evaluate(tx, "a\tb"));
  EXPECT_FALSE(with_crlf->Evaluate(tx, "a\r\nb"));
  EXPECT_TRUE(Make("validateByteRange", "255")->Evaluate(tx, "\xfe"));
  EXPECT_TRUE(Make("validateByteRange", "5-1")->Evaluate(tx, "\x03"));  // empty range allows nothing
  EXPECT_TRUE(Make("validateByteRange", "")->Evaluate(tx, ""));        // empty argument: always
  EXPECT_EQ(MakeError("validateByteRange", "300"), "invalid byte 300");
  EXPECT_EQ(MakeError("validateByteRange", "1-256"), "invalid byte 256");
  // The dash is taken as the range separator, so the text before it is empty and that is what
  // fails to parse.
  EXPECT_EQ(MakeError("validateByteRange", "-1"), "parsing \"\": invalid syntax");
  EXPECT_EQ(MakeError("validateByteRange", "a-b"), "parsing \"a\": invalid syntax");
}

TEST(ValidateEncodings, UrlAndUtf8) {
  FakeTransaction tx;
  // True means malformed here too. A percent sign needs two hex digits of either case after it, so
  // "%a%" matches and "%aF%Bc" does not.
  auto url = Make("validateUrlEncoding", "");
  const std::pair<const char*, bool> url_cases[] = {
      {"a%2", true}, {"%zz", true}, {"%4", true}, {"%", true}, {"%a%", true},
      {"%41b", false}, {"100", false}, {"", false}, {"%aF%Bc", false},
  };
  for (auto [v, m] : url_cases) EXPECT_EQ(url->Evaluate(tx, v), m) << v;
  auto utf8 = Make("validateUtf8Encoding", "");
  // The matching rows are a cut-off sequence, an encoded surrogate (U+D800), an overlong form of
  // '/', and a code point past U+10FFFF.
  const std::pair<std::string, bool> utf8_cases[] = {
      {"\xc3", true},          {"\xed\xa0\x80", true},   {"\xc0\xaf", true},
      {"\xf4\x90\x80\x80", true}, {"\xc3\xa9", false},   {"plain", false},
      {"\xf0\x9f\x98\x80", false}, {"", false},
  };
  for (const auto& [v, m] : utf8_cases) EXPECT_EQ(utf8->Evaluate(tx, v), m);
}

TEST(ValidateNid, UsSocialSecurityNumbers) {
  FakeTransaction tx;
  tx.state.capturing = true;
  // The argument is a country code, a blank and a pattern. The pattern only finds candidates,
  // anywhere in the value; each must then pass the country's own checks, so text of the right
  // shape can still be refused.
  auto op = Make("validateNid", "us \\d{3}-\\d{2}-\\d{4}");
  EXPECT_FALSE(op->Evaluate(tx, "123-45-6789"));  // ascending digits
  EXPECT_FALSE(op->Evaluate(tx, "666-12-3456"));
  EXPECT_FALSE(op->Evaluate(tx, "000-12-3456"));
  EXPECT_FALSE(op->Evaluate(tx, "740-12-3456"));
  EXPECT_FALSE(op->Evaluate(tx, "111-11-1111"));  // all digits the same
  EXPECT_TRUE(op->Evaluate(tx, "ssn 212-45-6780"));
  EXPECT_EQ(tx.Tx("0"), "212-45-6780");
  // The second match is captured at its own index.
  EXPECT_TRUE(op->Evaluate(tx, "666-12-3456 and 212-45-6781"));
  // The rejected 666 candidate still uses up index 0, so the valid number lands in slot 1.
  EXPECT_EQ(tx.Tx("1"), "212-45-6781");
}

TEST(ValidateNid, ChileanRut) {
  FakeTransaction tx;
  auto op = Make("validateNid", "cl [0-9kK.-]+");
  // The last character is a modulo 11 check digit. From the right, 12345678 is weighted 2, 3, 4,
  // 5, 6, 7, 2, 3, which sums to 138; 138 % 11 is 6 and 11 - 6 gives 5. Dots and the dash are
  // ignored, and a 4 in the same place fails.
  EXPECT_TRUE(op->Evaluate(tx, "12.345.678-5"));
  EXPECT_FALSE(op->Evaluate(tx, "12.345.678-4"));
  EXPECT_TRUE(op->Evaluate(tx, "11.111.111-1"));
  EXPECT_FALSE(op->Evaluate(tx, "1-9"));  // seven bytes or fewer
  EXPECT_FALSE(Make("validateNid", "cl [a-z]+")->Evaluate(tx, "abcdefgh"));
}

// Unknown countries, a missing pattern and an upper-case country code share one message; a pattern
// that does not compile gives an error of its own.
TEST(ValidateNid, ArgumentErrors) {
  EXPECT_EQ(MakeError("validateNid", "ar \\d+"), "invalid @validateNid argument");
  EXPECT_EQ(MakeError("validateNid", "us"), "invalid @validateNid argument");
  EXPECT_EQ(MakeError("validateNid", "US \\d+"), "invalid @validateNid argument");
  EXPECT_FALSE(MakeError("validateNid", "us (").empty());
}

TEST(DetectOperators, SqliCapturesTheFingerprint) {
  FakeTransaction tx;
  tx.state.capturing = true;
  auto sqli = Make("detectSQLi", "");
  EXPECT_TRUE(sqli->Evaluate(tx, "1' OR '1'='1"));
  // Only tests that something was captured, so the exact fingerprint text is not fixed by this
  // test.
  EXPECT_FALSE(tx.Tx("0").empty());
  EXPECT_FALSE(sqli->Evaluate(tx, "hello world"));
  auto xss = Make("detectXSS", "");
  EXPECT_TRUE(xss->Evaluate(tx, "<script>alert(1)</script>"));
  EXPECT_FALSE(xss->Evaluate(tx, "hello world"));
}

TEST(ConstantOperators, AlwaysAndNever) {
  FakeTransaction tx;
  EXPECT_TRUE(Make("unconditionalMatch", "")->Evaluate(tx, ""));
  // A match says nothing about the address: even an empty value matches, and the Geo collection
  // stays empty, so rules cannot count on its fields.
  EXPECT_TRUE(Make("geoLookup", "")->Evaluate(tx, ""));
  EXPECT_TRUE(Make("geoLookup", "")->Evaluate(tx, "1.2.3.4"));
  EXPECT_EQ(tx.vars.Geo()->Len(), 0u);
  EXPECT_FALSE(Make("noMatch", "")->Evaluate(tx, "x"));
}

}  // namespace
}  // namespace brackwin::operators

namespace brackwin::operators {
namespace {

// Operators are shared by every transaction of an engine: evaluating one
// from several threads at once must give each its own answers.
TEST(OperatorsConcurrently, SharedOperatorsKeepNoEvaluationState) {
  auto pm = Make("pm", "alpha beta");
  auto rx = Make("rx", "(\\d+)-(\\d+)");
  auto rest = Make("restpath", "/u/{id}");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while threads run; the operators and the counter
    // are shared by reference.
    threads.emplace_back([&, t] {
      FakeTransaction tx;
      tx.state.capturing = true;
      for (int i = 0; i < 300; ++i) {
        // Each thread works in its own number range, for example 2005 for t = 2 and i = 5, so a
        // capture leaking over from another thread shows up as a wrong number.
        std::string n = std::to_string(t * 1000 + i);
        if (!pm->Evaluate(tx, "x BETA " + n) || pm->Evaluate(tx, n)) ++failures;
        if (!rx->Evaluate(tx, n + "-" + n) || tx.Tx("1") != n) ++failures;
        if (!rest->Evaluate(tx, "/u/" + n) || tx.vars.ArgsPath()->Get("id").front() != n) ++failures;
      }
    });
  }
  // Joining must come before the counter is read and before `threads` is destroyed, as destroying
  // a running std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brackwin::operators
