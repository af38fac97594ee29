/*
 * Checks the combined matcher in two ways: fixed patterns with known owners, including the
 * refused, empty and uncompiled cases, and a random comparison in which RE2::PartialMatch on each
 * pattern alone gives the expected answer.
 */
#include "pipeline/rulesfilter/rule_pattern_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <re2/re2.h>

namespace dorrik {
namespace {

// Starts from all zeros, since Match only sets flags and does not clear them; `owners` must exceed
// the highest owner number in the set.
std::vector<uint8_t> Hits(const RulePatternSet& s, std::string_view text, size_t owners) {
  std::vector<uint8_t> hit(owners);
  EXPECT_TRUE(s.Match(text, hit));
  return hit;
}

TEST(RulePatternSetTest, MarksEveryOwnerWithAMatchingPattern) {
  RulePatternSet s;
  ASSERT_TRUE(s.Add("^api", 0));
  ASSERT_TRUE(s.Add("gw$", 1));
  ASSERT_TRUE(s.Add("edge", 1));  // a second pattern of the same owner
  ASSERT_TRUE(s.Add("^exact$", 2));
  EXPECT_FALSE(s.Add("(", 3)) << "a pattern RE2 refuses is left out";
  ASSERT_TRUE(s.Compile());
  EXPECT_EQ(s.size(), 4u);
  // Owner 3 keeps a slot that stays 0, as its only pattern was refused.
  EXPECT_EQ(Hits(s, "api-gw", 4), (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(Hits(s, "my-edge-1", 4), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(Hits(s, "exact", 4), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(Hits(s, "not exact", 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Hits(s, "", 4), (std::vector<uint8_t>{0, 0, 0, 0})) << "an empty text matches nothing";

  RulePatternSet empty;
  ASSERT_TRUE(empty.Compile());
  EXPECT_EQ(Hits(empty, "anything", 1), (std::vector<uint8_t>{0}));

  RulePatternSet uncompiled;
  uncompiled.Add("a", 0);
  std::vector<uint8_t> hit(1);
  EXPECT_FALSE(uncompiled.Match("a", hit)) << "not compiled: the caller must try the patterns alone";
}

// The set says of each pattern what RE2::PartialMatch says of it alone, for
// the shapes the rules filter writes (found at the start, at the end,
// anywhere, the whole text).
TEST(RulePatternSetTest, AgreesWithEachPatternAlone) {
  // The fixed seed repeats the same patterns and texts on every run.
  std::mt19937 rng(26);
  auto word = [&](size_t max) {
    std::string w;
    // At least one character, because the set reports no match for an empty text whatever its
    // patterns. The four-letter alphabet makes hits frequent.
    for (size_t n = 1 + rng() % max; n > 0; --n) w.push_back("ab.-"[rng() % 4]);
    return w;
  };
  std::vector<std::unique_ptr<re2::RE2>> alone;
  RulePatternSet s;
  const char* shapes[] = {"^%s", "%s$", "%s", "^%s$"};
  for (uint32_t i = 0; i < 300; ++i) {
    std::string core = word(4);
    std::string p = shapes[rng() % 4];
    // With the core "a.b", "^%s" becomes "^a.b", where the dot remains a regex dot.
    p.replace(p.find("%s"), 2, core);
    alone.push_back(std::make_unique<re2::RE2>(p));
    ASSERT_TRUE(s.Add(p, i));
  }
  ASSERT_TRUE(s.Compile());
  for (int t = 0; t < 500; ++t) {
    const std::string text = word(12);
    std::vector<uint8_t> hit(alone.size());
    ASSERT_TRUE(s.Match(text, hit));
    for (size_t i = 0; i < alone.size(); ++i)
      ASSERT_EQ(hit[i] != 0, re2::RE2::PartialMatch(text, *alone[i])) << alone[i]->pattern() << " on " << text;
  }
}

}  // namespace
}  // namespace dorrik
