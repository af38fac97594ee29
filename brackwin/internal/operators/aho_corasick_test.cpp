/*
 * Checks that AhoCorasick gives the same answers however its states are split between full rows
 * and sparse edges. Reference computes the expected matches by trying each phrase at each
 * position, and ExpectAgrees compares FindAll and Contains with it. The tests feed that pair
 * hand-picked words, small random alphabets, large generated lists and rule-set phrase files.
 * Random inputs come from generators with fixed seeds, and layouts are forced through the
 * constructor's cap on full rows.
 */
#include "brackwin/internal/operators/aho_corasick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "brackwin/internal/operators/data_file.h"
#include "brackwin/internal/testing/corpus_gate.h"

namespace brackwin::operators {
namespace {

// ASCII only and independent of the locale, as the matcher's own folding is; bytes from 0x80 up
// pass through whether char is signed or not.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Folds both sides, so Reference can take the phrases as written even when the automaton was built
// from lowered ones.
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
        // The strict comparison keeps the longest phrase at this start. Empty phrases are skipped
        // because the automaton drops them.
        if (!p.empty() && p.size() > best && MatchesAt(text, s, p)) best = p.size();
      }
      if (best) {
        out.push_back({s, best});
        // Resuming after the match rules out overlaps: with "ab", "abcd" and "b", the text
        // "abcdab" gives {0, 4} and then {4, 2}, and the inner "b" is never reported.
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
    // FindAll appends and counts entries already in the vector towards the limit, so a leftover
    // match would spoil the size check.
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
    // The bytes differ only as UTF-8 upper and lower case of the same accented letter, which must
    // not count as equal.
    EXPECT_FALSE(bytes.Contains("l'\xc3\x89t\xc3\x89"));
  }
}

// Every way of splitting the states between full rows and sparse ones.
struct Layout {
  AhoCorasick::Form form;
  size_t max_dense_states;
};
// A cap of 1 leaves only the root with a full row. The small lists run through these layouts fit
// the kSparse budget entirely, so it is the caps from 1 to 7 that produce sparse states.
constexpr Layout kLayouts[] = {
    {AhoCorasick::Form::kDeterministic, SIZE_MAX}, {AhoCorasick::Form::kSparse, SIZE_MAX},
    {AhoCorasick::Form::kDeterministic, 1},        {AhoCorasick::Form::kDeterministic, 2},
    {AhoCorasick::Form::kDeterministic, 3},        {AhoCorasick::Form::kDeterministic, 7},
};

// FindAll and Contains agree with the brute force on `text`.
void ExpectAgrees(const AhoCorasick& ac, const std::vector<std::string>& phrases, const std::string& text,
                  size_t limit = 10) {
  auto want = Reference(text, phrases, limit);
  std::vector<AhoCorasick::Match> got;
  ac.FindAll(text, limit, &got);
  // Must be fatal: the loop below indexes both vectors by the same i.
  ASSERT_EQ(got.size(), want.size()) << text;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, want[i].start) << text;
    EXPECT_EQ(got[i].length, want[i].length) << text;
  }
  // Holds only for a limit above zero, since a limit of 0 empties the reference even when a phrase
  // occurs.
  EXPECT_EQ(ac.Contains(text), !want.empty()) << text;
}

std::vector<std::string> Lowered(std::vector<std::string> phrases) {
  for (auto& p : phrases)
    for (auto& c : p) c = Fold(c);
  return phrases;
}

TEST(AhoCorasick, AgreesWithBruteForceOnRandomInput) {
  std::mt19937 rng(12345);
  // Few distinct bytes make shared prefixes, overlaps and duplicates frequent, and the high bytes
  // would become negative indices if a signed char were used unconverted.
  const std::string alphabet = "abAB\xff\x80\xc3-";
  auto random_text = [&](size_t max_len) {
    // The length runs from 0 to max_len inclusive, so empty phrases and empty texts turn up too.
    std::string s(rng() % (max_len + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> phrases(1 + rng() % 6);
    for (auto& p : phrases) p = random_text(4);
    const std::vector<std::string> lowered = Lowered(phrases);
    for (const Layout& layout : kLayouts) {
      AhoCorasick ac(lowered, layout.form, layout.max_dense_states);
      ASSERT_LE(ac.DenseStateCount(), std::max<size_t>(layout.max_dense_states, 1));
      for (int t = 0; t < 10; ++t) ExpectAgrees(ac, phrases, random_text(30));
    }
  }
}

TEST(AhoCorasick, KnownCasesInEveryLayout) {
  const std::vector<std::string> phrases = {"he", "she", "his", "hers", "\xc3\xa9t\xc3\xa9", "abcd", "b"};
  // "SHEHERSHISHE" gives she, hers, his and he: the "she" at 9 overlaps "his" at 7, so the search
  // restarts at 10 and finds only "he".
  const char* texts[] = {"USHERS", "xxHIsxx", "xxhixx", "", "abcdab", "l'\xc3\xa9T\xc3\xa9", "l'\xc3\x89t\xc3\x89",
                         "SHEHERSHISHE", "ABCDABCDB"};
  for (const Layout& layout : kLayouts) {
    AhoCorasick ac(phrases, layout.form, layout.max_dense_states);
    for (const char* text : texts) ExpectAgrees(ac, phrases, text);
  }
}

// Lists of data-file size: all full rows, one state short of that, the
// default budget and a tiny one all give the brute force's answers, on
// text that wanders deep into the trie (phrase fragments) and upper case.
TEST(AhoCorasick, LargeListsAgreeAtAndOverTheBudget) {
  std::mt19937 rng(777);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789./-_\xe2\x80\x94";
  std::vector<std::string> phrases(1500);
  for (auto& p : phrases) {
    p.resize(3 + rng() % 10);
    for (auto& c : p) c = alphabet[rng() % alphabet.size()];
  }
  auto text_of_fragments = [&] {
    std::string text;
    while (text.size() < 120) {
      const std::string& p = phrases[rng() % phrases.size()];
      size_t take = 1 + rng() % p.size();
      // Taking prefixes walks the automaton down a real branch and then breaks off, which forces
      // it through failure links.
      text += p.substr(0, take);
      if (rng() % 3 == 0) text += char('A' + rng() % 26);
    }
    for (auto& c : text) {
      if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return text;
  };
  AhoCorasick full(phrases, AhoCorasick::Form::kDeterministic);
  ASSERT_EQ(full.form(), AhoCorasick::Form::kDeterministic);
  const size_t n = full.StateCount();
  AhoCorasick sparse(phrases, AhoCorasick::Form::kSparse);
  ASSERT_EQ(sparse.form(), AhoCorasick::Form::kSparse);
  // The alphabet has 43 bytes, so there are at most 44 classes and the budget of 16384 cells
  // covers at least 372 states, far fewer than this trie has.
  ASSERT_GT(sparse.DenseStateCount(), 1u);
  ASSERT_LT(sparse.DenseStateCount(), n);
  EXPECT_LT(sparse.MemoryBytes(), full.MemoryBytes());
  AhoCorasick exact(phrases, AhoCorasick::Form::kDeterministic, n);
  EXPECT_EQ(exact.form(), AhoCorasick::Form::kDeterministic);
  // The one state left sparse is the last in breadth-first order, hence a leaf: it accepts, and
  // each step out of it goes through its failure link.
  AhoCorasick short_one(phrases, AhoCorasick::Form::kDeterministic, n - 1);
  AhoCorasick tiny(phrases, AhoCorasick::Form::kSparse, 5);
  EXPECT_EQ(short_one.DenseStateCount(), n - 1);
  EXPECT_EQ(tiny.DenseStateCount(), 5u);
  for (int t = 0; t < 60; ++t) {
    const std::string text = text_of_fragments();
    for (const AhoCorasick* ac : {&full, &exact, &sparse, &short_one, &tiny}) ExpectAgrees(*ac, phrases, text);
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
    // Yields bytes from 0x21 to 0x7E; i = 0 gives "!.;HUb". Folding leaves at most 68 distinct
    // bytes, or 69 classes, so the table limit of 16,777,216 cells is passed from 243,149 states
    // on. The product i * 7919 stays below 792 million and fits an int.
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

namespace brackwin::operators {
namespace {

// The Core Rule Set's phrase files as @pmFromFile loads them: the default
// split agrees with the brute force on text made of their own fragments.
TEST(AhoCorasick, CrsDataFilesAgreeWithBruteForce) {
  const std::filesystem::path dir = std::filesystem::path(DORRIK_CRS_DIR) / "rules";
  if (!std::filesystem::is_directory(dir)) BRACKWIN_RULE_SET_MISSING("no rule set at " + dir.string());
  std::mt19937 rng(4242);
  size_t files = 0;
  // Directory order is unspecified, so the text drawn for a given file can differ between machines
  // despite the fixed seed.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".data") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<DataLine> lines;
    std::string error;
    ASSERT_TRUE(ReadDataLines(data, entry.path().string(), &lines, &error)) << error;
    std::vector<std::string> phrases;
    for (const auto& line : lines) phrases.emplace_back(line.text);
    // Besides having nothing to test, an empty list would make the modulo by phrases.size() below
    // divide by zero.
    if (phrases.empty()) continue;
    ++files;
    AhoCorasick ac(Lowered(phrases), AhoCorasick::Form::kSparse);
    SCOPED_TRACE(entry.path().filename().string());
    for (int t = 0; t < 20; ++t) {
      std::string text;
      while (text.size() < 100) {
        const std::string& p = phrases[rng() % phrases.size()];
        // Fragments start anywhere in a phrase, not just at its front, and run to at most 6 bytes.
        // Each phrase must be non-empty for the modulo.
        text += p.substr(rng() % p.size(), 1 + rng() % 6);
        if (rng() % 2) text += " /\\."[rng() % 4];
      }
      for (auto& c : text) {
        if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = char(c - 32);
      }
      ExpectAgrees(ac, phrases, text);
    }
  }
  // Keeps the test from passing on a directory that holds hardly any phrase files.
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace brackwin::operators
