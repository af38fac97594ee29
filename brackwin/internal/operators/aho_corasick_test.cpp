#include "brackwin/internal/operators/aho_corasick.h"

#include <gtest/gtest.h>

#include <random>

namespace brackwin::operators {
namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool MatchesAt(std::string_view text, size_t at, const std::string& phrase) {
  if (at + phrase.size() > text.size()) return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (Fold(text[at + i]) != Fold(phrase[i])) return false;
  }
  return true;
}

// Leftmost-longest, non-overlapping, by brute force.
std::vector<AhoCorasick::Match> Reference(std::string_view text, const std::vector<std::string>& phrases,
                                          size_t limit) {
  std::vector<AhoCorasick::Match> out;
  size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    bool found = false;
    for (size_t s = pos; s < text.size() && !found; ++s) {
      size_t best = 0;
      for (const auto& p : phrases) {
        if (!p.empty() && p.size() > best && MatchesAt(text, s, p)) best = p.size();
      }
      if (best) {
        out.push_back({s, best});
        pos = s + best;
        found = true;
      }
    }
    if (!found) break;
  }
  return out;
}

TEST(AhoCorasick, KnownCases) {
  for (auto form : {AhoCorasick::Form::kDeterministic, AhoCorasick::Form::kSparse}) {
    AhoCorasick ac({"he", "she", "his", "hers"}, form);
    std::vector<AhoCorasick::Match> m;
    ac.FindAll("USHERS", 10, &m);
    // "she" starts first (at 1); "hers" would overlap it.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].start, 1u);
    EXPECT_EQ(m[0].length, 3u);
    EXPECT_TRUE(ac.Contains("xxHIsxx"));
    EXPECT_FALSE(ac.Contains("xxhixx"));
    EXPECT_FALSE(ac.Contains(""));

    AhoCorasick longest({"ab", "abcd", "b"}, form);
    m.clear();
    longest.FindAll("abcdab", 10, &m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].length, 4u);  // the longest at the leftmost start
    EXPECT_EQ(m[1].start, 4u);

    AhoCorasick none({"", ""}, form);
    EXPECT_FALSE(none.Contains("anything"));

    // Bytes outside ASCII compare exactly.
    AhoCorasick bytes({"\xc3\xa9t\xc3\xa9"}, form);
    EXPECT_TRUE(bytes.Contains("l'\xc3\xa9T\xc3\xa9"));
    EXPECT_FALSE(bytes.Contains("l'\xc3\x89t\xc3\x89"));
  }
}

TEST(AhoCorasick, AgreesWithBruteForceOnRandomInput) {
  std::mt19937 rng(12345);
  const std::string alphabet = "abAB\xff-";
  auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> phrases(1 + rng() % 6);
    for (auto& p : phrases) p = random_text(4);
    std::vector<std::string> lowered = phrases;
    for (auto& p : lowered)
      for (auto& c : p) c = Fold(c);
    for (auto form : {AhoCorasick::Form::kDeterministic, AhoCorasick::Form::kSparse}) {
      AhoCorasick ac(lowered, form);
      for (int t = 0; t < 10; ++t) {
        std::string text = random_text(30);
        auto want = Reference(text, phrases, 10);
        std::vector<AhoCorasick::Match> got;
        ac.FindAll(text, 10, &got);
        ASSERT_EQ(got.size(), want.size()) << text;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].start, want[i].start) << text;
          EXPECT_EQ(got[i].length, want[i].length) << text;
        }
        EXPECT_EQ(ac.Contains(text), !want.empty()) << text;
      }
    }
  }
}

}  // namespace
}  // namespace brackwin::operators

namespace brackwin::operators {
namespace {

TEST(AhoCorasick, HugeListsKeepTheSparseForm) {
  std::vector<std::string> phrases;
  // Many distinct bytes and many states: beyond the table budget.
  for (int i = 0; i < 100000; ++i) {
    std::string s;
    for (int k = 0, v = i * 7919; k < 6; ++k, v /= 37) s.push_back(char(0x21 + (v + k * 13) % 94));
    phrases.push_back(s);
  }
  AhoCorasick big(phrases, AhoCorasick::Form::kDeterministic);
  EXPECT_EQ(big.form(), AhoCorasick::Form::kSparse);
  EXPECT_TRUE(big.Contains("xx" + phrases[12345] + "yy"));
  AhoCorasick small({"abc"}, AhoCorasick::Form::kDeterministic);
  EXPECT_EQ(small.form(), AhoCorasick::Form::kDeterministic);
}

}  // namespace
}  // namespace brackwin::operators
