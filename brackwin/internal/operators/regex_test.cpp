/*
 * Checks the shortcut for the expression that takes in a whole text against RE2 itself, which
 * serves as the oracle. One test compares match results and group positions over fixed and random
 * texts, and the other runs close variants of the expression that have to give RE2's answers too.
 */
#include "brackwin/internal/operators/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace brackwin::operators {
namespace {

// "Match one whole line" is answered without a search on ASCII text: the
// answers, match position included, are RE2's on every text.
TEST(RegexTest, WholeTextExpressionAgreesWithRe2) {
  std::string error;
  auto rx = Regex::Compile("(?sm)^.*$", Regex::Encoding::kUtf8, true, &error);
  ASSERT_NE(rx, nullptr) << error;
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  RE2 re("(?sm)^.*$", opts);
  ASSERT_TRUE(re.ok());

  std::vector<std::string> texts = {"", "user-agent", "a\nb", "\n", "a\r\nb\n", "\xc3\xa9t\xc3\xa9", "\xff",
                                    "ab\xff", "\xff\nab", "x\n\x80y", std::string("a\0b", 3)};
  std::mt19937 rng(5);
  // The explicit length 6 keeps the NUL in the alphabet. The high bytes can land as a valid
  // two-byte character or as broken UTF-8.
  const std::string alphabet = std::string("aZ \n\r\0", 6) + "\x80\xc3\xa9\xff";
  for (int i = 0; i < 500; ++i) {
    std::string t(rng() % 12, 'a');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    re2::StringPiece sp[1];
    const bool want = re.Match(text, 0, text.size(), RE2::UNANCHORED, sp, 1);
    EXPECT_EQ(rx->Matches(text), want) << testing::PrintToString(text);
    for (size_t max_groups : {size_t(0), size_t(1), size_t(9)}) {
      // The stale entry shows whether a match replaces old contents, even when zero groups are
      // asked for.
      std::vector<std::string_view> groups = {"stale"};
      ASSERT_EQ(rx->MatchGroups(text, max_groups, &groups), want) << testing::PrintToString(text);
      if (!want) continue;
      // The expression has no capturing groups, so asking for 9 still yields one entry.
      ASSERT_EQ(groups.size(), max_groups ? 1u : 0u);
      if (max_groups) {
        // Comparing pointers checks where the match starts, which matters for empty matches too.
        EXPECT_EQ(groups[0].data(), text.data() + (sp[0].data() - text.data()));
        EXPECT_EQ(groups[0].size(), sp[0].size());
      }
    }
  }
}

// Only that exact expression takes the shortcut.
TEST(RegexTest, NearWholeTextExpressionsStillSearch) {
  std::string error;
  // The first can never match, as x cannot directly follow a line end, and the third fails on
  // empty text.
  for (const char* pattern : {"(?sm)^.*$x", "(?m)^.*$", "(?sm)^.+$", "(?sm)^.*$|a"}) {
    auto rx = Regex::Compile(pattern, Regex::Encoding::kUtf8, true, &error);
    ASSERT_NE(rx, nullptr) << error;
    RE2 re(pattern);
    for (const std::string text : {"", "abc", "a\nb", "xa"}) {
      EXPECT_EQ(rx->Matches(text), RE2::PartialMatch(text, re)) << pattern << " " << text;
    }
  }
}

}  // namespace
}  // namespace brackwin::operators
