#include "detection/waf/re2_rx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"
#include "brackwin/waf.h"

namespace dorrik::waf {
namespace {

using brackwin::brackwinwaf::testing::FakeTransaction;
namespace ops = brackwin::operators;

std::shared_ptr<const ops::Operator> Make(const std::string& arg, std::string* error = nullptr) {
  ops::OperatorOptions o;
  o.Arguments = arg;
  auto r = newRE2Rx(o);
  if (error) *error = r.error;
  return r.value;
}

TEST(Re2Rx, MatchesWithTheLinePrefix) {
  struct Case {
    std::string arg;
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a.b", "a\nb", true},              // dot takes a line feed
      {"^b$", "a\nb\nc", true},           // ^ and $ at line boundaries
      {"^abc$", "xabc", false},
      {"(?i)select", "SeLeCt 1", true},
      {"\\xff", std::string("\xff", 1), true},  // Latin-1: the single byte ff
      {"\\xff", "\xc3\xbf", false},       // U+00FF in UTF-8 is two other bytes
      {"\\xff.a", std::string("\xff\na", 3), true},  // raw-byte patterns keep the prefix
      // Escapes that spell valid UTF-8 stay in UTF-8 mode, where RE2 reads
      // each as a code point: U+00C3 U+00A9, not the bytes c3 a9.
      {"\\xc3\\xa9", "\xc3\x83\xc2\xa9", true},
      {"\\xc3\\xa9", "\xc3\xa9", false},
      {"caf\xc3\xa9", "un caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto op = Make(c.arg, &err);
    ASSERT_NE(op, nullptr) << c.arg << ": " << err;
    FakeTransaction tx;
    EXPECT_EQ(op->Evaluate(tx, c.value), c.want) << testing::PrintToString(c.arg) << " on "
                                                 << testing::PrintToString(c.value);
  }
}

TEST(Re2Rx, RawByteTest) {
  struct Case {
    std::string pattern;
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", false},
      {"\\xff", true},
      {"\\xc3", true},           // a lead byte alone
      {"\\xc3\\xa9", false},     // a whole UTF-8 sequence
      {"a\\xzz", false},         // not an escape: the backslash alone
      {"x\\xf", false},          // a backslash among the last three characters
      {"\\\\xff", true},         // the scan does not pair backslashes: the second starts an escape
      {"(?sm)\\x80abc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re2PatternHasArbitraryBytes(c.pattern), c.want) << c.pattern;
  }
}

TEST(Re2Rx, RejectedPatternsFailWithRe2sMessage) {
  std::string err;
  EXPECT_EQ(Make("(a+)x\\1", &err), nullptr);  // back-references: RE2 has none
  EXPECT_NE(err.find("invalid escape sequence"), std::string::npos) << err;
  EXPECT_EQ(Make("(?<=a)b", &err), nullptr);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(Make("a(b", &err), nullptr);
  EXPECT_NE(err.find("missing )"), std::string::npos) << err;
}

TEST(Re2Rx, CapturesTxZeroToEight) {
  auto op = Make("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
  ASSERT_NE(op, nullptr);
  FakeTransaction tx;
  tx.state.capturing = true;
  tx.vars.TX()->Set("9", {"untouched"});
  EXPECT_TRUE(op->Evaluate(tx, "--abcdefghijkl--"));
  EXPECT_EQ(tx.Tx("0"), "abcdefghijkl");
  EXPECT_EQ(tx.Tx("1"), "a");
  EXPECT_EQ(tx.Tx("8"), "h");
  EXPECT_EQ(tx.Tx("9"), "untouched");

  // A group that took no part is stored empty; no match stores nothing.
  FakeTransaction tx2;
  tx2.state.capturing = true;
  tx2.vars.TX()->Set("1", {"stale"});
  auto opt = Make("x(y)?z");
  EXPECT_TRUE(opt->Evaluate(tx2, "xz"));
  EXPECT_EQ(tx2.Tx("0"), "xz");
  EXPECT_EQ(tx2.Tx("1"), "");
  EXPECT_FALSE(Make("q(r)")->Evaluate(tx2, "xz"));
  EXPECT_EQ(tx2.Tx("0"), "xz");

  // Not capturing: the answer alone.
  FakeTransaction tx3;
  EXPECT_TRUE(op->Evaluate(tx3, "abcdefghijkl"));
  EXPECT_EQ(tx3.Tx("0"), "");
}

TEST(Re2Rx, OneOperatorPerPattern) {
  auto a = Make("shared[0-9]+pattern");
  const size_t n = RxOperatorCacheSize();
  EXPECT_EQ(Make("shared[0-9]+pattern"), a);
  EXPECT_EQ(RxOperatorCacheSize(), n);
  EXPECT_NE(Make("shared[0-9]+other"), a);
  // A failed pattern is not cached.
  Make("bad(");
  EXPECT_EQ(RxOperatorCacheSize(), n + 1);

  // Concurrent factories on one pattern agree on what they answer.
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const ops::Operator>> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = Make("concurrent(one|two)"); });
  }
  for (auto& t : threads) t.join();
  FakeTransaction tx;
  for (const auto& op : got) {
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->Evaluate(tx, "concurrenttwo"));
  }
}

// Registered, the engine's rules get their rx from here: a rule whose
// pattern only this operator reads as intended (raw byte with the prefix)
// and a rule with a back-reference, which no longer parses.
TEST(Re2Rx, RegisteredOperatorServesTheEngine) {
  RegisterRe2RxOperator({true, std::nullopt});
  const size_t before = RxOperatorCacheSize();
  std::string err;
  auto waf = brackwin::NewWAF(
      brackwin::NewWAFConfig()->WithDirectives(
          "SecRuleEngine On\n"
          "SecRule ARGS:a \"@rx registered-[a-z]+-only\" \"id:10,phase:1,deny,log\"\n"),
      &err);
  ASSERT_TRUE(waf) << err;
  EXPECT_EQ(RxOperatorCacheSize(), before + 1);
  auto waf2 = brackwin::NewWAF(
      brackwin::NewWAFConfig()->WithDirectives(
          "SecRule ARGS:a \"@rx (a)\\1\" \"id:11,phase:1,deny,log\"\n"),
      &err);
  EXPECT_FALSE(waf2);
  EXPECT_NE(err.find("invalid escape sequence"), std::string::npos) << err;
}

}  // namespace
}  // namespace dorrik::waf
