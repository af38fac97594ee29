#include "brackwin/internal/operators/required_bytes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>

namespace brackwin::operators {
namespace {

ByteSet Of(std::string_view bytes) {
  ByteSet s;
  for (char c : bytes) s.set(static_cast<unsigned char>(c));
  return s;
}

// A clause holds when the text has one of its bytes; the first bytes of
// the characters RE2 pairs with ASCII letters (the Kelvin sign, the long
// s, the dotted capital I) let any text through, as the pre-filters do.
bool Holds(const ByteSet& clause, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0xE2 || b == 0xC5 || b == 0xC4 || (b < 0x80 && clause[b])) return true;
  }
  return false;
}

TEST(RequiredBytesTest, Clauses) {
  struct Case {
    std::string pattern;
    std::vector<std::string> best;  // expected clauses, most selective first (prefix)
  };
  const std::vector<Case> cases = {
      {"a;b", {";"}},
      {"(?i)[;|&]x", {";|&"}},
      {"\\$\\(", {"$", "("}},
      {"x(?:<|>)", {"<>"}},
      {"[^a-z0-9]", {}},  // far too wide
      {"a*;?", {}},
      {"(?:;|)x", {"xX"}},
      {"\\x3c\\x{3e}", {"<", ">"}},
      {"k{0,3}", {}},
      {"k{2}<{1,}", {"<", "kK"}},
      {"x{", {"{", "xX"}},  // a brace that is no repetition is a literal
      {"\\bz\\b", {"zZ"}},
      {"caf\xc3\xa9", {"cC", "aA", "fF"}},  // ties keep pattern order
      {"(?P<n>#)", {"#"}},
      // Not understood: nothing is said.
      {"\\pL;", {}},
      {"[[:alpha:]];", {}},
      {"\\Q;\\E", {}},
      {"\\101;", {}},
  };
  for (const auto& c : cases) {
    auto clauses = ReadRequiredBytes(c.pattern, 8).clauses;
    ASSERT_GE(clauses.size(), c.best.size()) << c.pattern;
    if (c.best.empty()) {
      EXPECT_TRUE(clauses.empty()) << c.pattern;
    }
    for (size_t i = 0; i < c.best.size(); ++i) {
      EXPECT_EQ(clauses[i], Of(c.best[i])) << c.pattern << " clause " << i;
    }
  }
}

TEST(RequiredBytesTest, CaseAndNegationNeverNarrow) {
  // (?-i) or not, both cases of a letter count. A class that may match a
  // non-ASCII character (negated, or with a wide member) gives no clause:
  // [^\x00-\x4a\x4c-\x7f] is K and every non-ASCII character.
  EXPECT_EQ(ReadRequiredBytes("(?-i)Q", 8).clauses, std::vector<ByteSet>{Of("qQ")});
  EXPECT_TRUE(ReadRequiredBytes("[^\\x00-\\x4a\\x4c-\\x7f]", 8).clauses.empty());
  EXPECT_TRUE(ReadRequiredBytes("[;\\x{e9}]", 8).clauses.empty());
  EXPECT_TRUE(ReadRequiredBytes("[;\\W]", 8).clauses.empty());
  EXPECT_EQ(ReadRequiredBytes("[;<]", 8).clauses, std::vector<ByteSet>{Of(";<")});
}

TEST(RequiredBytesTest, MinimumLength) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"abc", 3}, {"a|bc", 1}, {"(?:ab){2,}", 4}, {"a*", 0}, {"a?b", 1}, {"\xc3\xa9", 1},
      {"\\d+x?", 1}, {"^$", 0}, {"[^a]{3}", 3}, {"x{", 2}, {"(?i)\\bselect\\b", 6},
      {".{2}(?:|zz)", 2}, {"\\pL;", 0},  // not understood: nothing claimed
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(ReadRequiredBytes(pattern, 8).min_length, want) << pattern;
}

// Random patterns over a small grammar against random texts: whenever RE2
// matches, every clause holds.
TEST(RequiredBytesTest, RandomPatternsAgainstRe2) {
  std::mt19937 rng(11);
  const std::vector<std::string> atoms = {
      "a", "B", ";", "-", "\\n", "\\.", "\\x41", "\\x{3b}", "[ab]", "[^a]", "[a-c;]", "[;-]", "[]x]",
      "\\d", "\\s", "\\w", "\\W", "\\S", ".", "^", "$", "\\b", "(?i)", "(?i:a)", "\xc3\xa9", "k", "s", "{",
      "[;\xc3\xa9]", "[^;]", "\\D"};
  const std::vector<std::string> quants = {"", "", "", "*", "+", "?", "{0,2}", "{1,3}", "{2}", "+?", "*?"};
  std::function<std::string(int)> gen = [&](int depth) {
    std::string out;
    const int pieces = 1 + rng() % 3;
    for (int i = 0; i < pieces; ++i) {
      std::string piece;
      if (depth < 3 && rng() % 4 == 0) {
        piece = "(?:" + gen(depth + 1);
        if (rng() % 2) piece += "|" + gen(depth + 1);
        piece += ")";
      } else {
        piece = atoms[rng() % atoms.size()];
      }
      if (piece != "^" && piece != "$" && piece != "\\b" && piece != "(?i)") piece += quants[rng() % quants.size()];
      out += piece;
    }
    return out;
  };
  const std::string alphabet = "aAbBkKsS;-.x \n\x01";
  size_t checked = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string pattern = gen(0);
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) continue;
    const auto read = ReadRequiredBytes(pattern, 8);
    for (int t = 0; t < 30; ++t) {
      std::string text(rng() % 8, 'a');
      for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
      if (rng() % 8 == 0) text += "\xe2\x84\xaa";  // Kelvin sign: folds to k
      if (rng() % 8 == 0) text.insert(rng() % (text.size() + 1), "\xc3\xa9");
      re2::StringPiece m;
      if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) continue;
      ++checked;
      ASSERT_GE(m.size(), read.min_length) << pattern << " on \"" << text << "\"";
      for (const auto& clause : read.clauses) ASSERT_TRUE(Holds(clause, text)) << pattern << " on \"" << text << "\"";
    }
  }
  EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace brackwin::operators
