#include "brackwin/internal/operators/restricted_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace brackwin::operators {
namespace {

ByteSet Of(std::string_view bytes) {
  ByteSet s;
  for (char c : bytes) s.set(static_cast<unsigned char>(c));
  return s;
}

// Every text up to `max_len` bytes over `alphabet`.
void EachText(const std::string& alphabet, size_t max_len, const std::function<void(const std::string&)>& f) {
  std::string t;
  std::function<void()> grow = [&] {
    f(t);
    if (t.size() == max_len) return;
    for (char c : alphabet) {
      t.push_back(c);
      grow();
      t.pop_back();
    }
  };
  grow();
}

bool HoldsAtom(std::string text, const std::vector<std::string>& clause) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& atom : clause) {
    if (text.find(atom) != std::string::npos) return true;
  }
  return false;
}

// On texts without the excluded bytes the restricted pattern finds a match
// where the original does, and (but for '.' and the newline) nowhere else.
TEST(RestrictedPatternTest, SameMatchesOnTextsWithoutTheBytes) {
  struct Case {
    std::string pattern;
    std::string excluded;
    std::string alphabet;  // of the texts tried, without the excluded bytes
    bool exact = true;
  };
  const std::vector<Case> cases = {
      // The shell evasion between two letters, as the command rules write it.
      {"(?i)c[\"'\\)\\[\\x5c]*(?:(?:(?:\\|\\||&&)[\\s\\x0b]*)?\\$[!#\\(\\*\\-0-9\\?@_a-\\{]*)?\\x5c?a", "\"$'()[\\",
       "caCA|& x"},
      {"a(?:\\$|b)c|d\\(", "$(", "abcd"},
      {"[^a]b", "$", "abc"},         // a negated class loses the bytes too
      {"x.y", "$", "xy\n", false},    // '.' may now stand for a newline
      {"(?s)x.y", "$", "xy\n"},
      {"\\W+z", "$", "az "},
      {"[\\D]z", "$", "1z"},
      {"(?:\\$x)?y", "$", "xy"},      // an optional dead piece matches empty
      {"(?:\\$x|z)+y", "$", "xyz"},
      {"(?:\\$x){0,2}y|(?:\\$x){1}z", "$", "xyz"},
      {"^(?:json\\.|\\x5c)?id\\b", "\\", "id.json "},
      {"(a)x(?i)\\$|b", "$", "axbB"},     // a dropped branch keeps its flags for the next
      {"(?:x(?i)\\$|y)Z", "$", "xyYzZ"},
      {"q(?P<n>\\$)?r", "$", "qr"},
      {"[a-\\{]", "{", "az|"},
      {"\\x{e9}|\\$", "$", "e"},
      // Word sets: multiplied out, cut where they grow, short words with
      // the bytes after them.
      {"(?i)(?:;|&&?)\\s*(?:c(?:at|d)|ls|wget)[ ;|]", "$", "catdlsw ;&|C"},
      {"(?:a|b)(?:c|d)(?:e|f)[g-z]?x+", "$", "abcdefgxz"},
      {"(?:ab|c)(?:[0-9]|d)[a-q]", "$", "abcd0e"},
      {"x[a-c]{1,3}y|z{0,1}w", "$", "xabcyzw"},
  };
  for (const auto& c : cases) {
    RE2 original(c.pattern);
    ASSERT_TRUE(original.ok()) << c.pattern;
    auto r = RestrictPattern(c.pattern, Of(c.excluded));
    ASSERT_TRUE(r.has_value()) << c.pattern;
    ASSERT_FALSE(r->never) << c.pattern;
    RE2 restricted(r->pattern);
    ASSERT_TRUE(restricted.ok()) << c.pattern << " -> " << r->pattern;
    EachText(c.alphabet, 5, [&](const std::string& t) {
      const bool want = RE2::PartialMatch(t, original), got = RE2::PartialMatch(t, restricted);
      if (c.exact || want) {
        ASSERT_EQ(got, want) << c.pattern << " -> " << r->pattern << " on \"" << t << "\"";
      }
      // A text with a match holds an atom of every clause.
      if (!want) return;
      for (const auto& clause : r->clauses) {
        ASSERT_TRUE(HoldsAtom(t, clause)) << c.pattern << " on \"" << t << "\"";
      }
    });
  }
}

// The shell evasion hides every word from RE2's analysis; restricted, the
// words come out whole, and a short one only with what may follow it.
TEST(RestrictedPatternTest, WordsOfAnEvadedCommand) {
  const std::string gap = "[\"'\\)\\[\\x5c]*(?:(?:(?:\\|\\||&&)[\\s\\x0b]*)?\\$[!#\\(\\*\\-0-9\\?@_a-\\{]*)?\\x5c?";
  const std::string pattern = "(?i)(?:;|\\|)[\\s\\x0b]*(?:c" + gap + "a" + gap + "t|l" + gap + "s|i" + gap + "d)[\\s\\x0b&<>|]";
  ASSERT_TRUE(RE2(pattern).ok());
  auto r = RestrictPattern(pattern, Of("\"$'()[\\"));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->never);
  bool words = false;
  for (const auto& clause : r->clauses) {
    auto has = [&](const char* atom) { return std::find(clause.begin(), clause.end(), atom) != clause.end(); };
    EXPECT_FALSE(has("c") || has("a") || has("ls")) << clause.size();
    words = words || (has("cat ") && has("ls "));
  }
  EXPECT_TRUE(words);
  // Too many words to multiply out with what follows: whole words, and
  // short ones with their next byte.
  std::string many = "(?:";
  for (int i = 0; i < 50; ++i) many += (i ? "|w" : "w") + std::to_string(100 + i);
  many += "|id)[ ;|&<>]";
  r = RestrictPattern(many, Of("$"));
  ASSERT_TRUE(r.has_value());
  bool cut = false;
  for (const auto& clause : r->clauses) {
    auto has = [&](const char* atom) { return std::find(clause.begin(), clause.end(), atom) != clause.end(); };
    cut = cut || (clause.size() == 56 && has("w149") && has("id;") && !has("id"));
  }
  EXPECT_TRUE(cut);
}

// A list of more words than a clause may hold is cut to the longest
// prefixes that fit: every word still holds one, other texts mostly none.
// A list whose shortest prefixes are still too many gives no clause.
TEST(RestrictedPatternTest, LongWordListsAreCutToPrefixes) {
  std::string many = "(?:";
  for (int i = 0; i < 600; ++i) many += (i ? "|cmd" : "cmd") + std::to_string(1000 + i).substr(1);
  many += ")";
  auto r = RestrictPattern(many, Of("$"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->clauses.size(), 1u);
  const auto& clause = r->clauses[0];
  EXPECT_EQ(clause.size(), 60u);
  EXPECT_TRUE(std::find(clause.begin(), clause.end(), "cmd59") != clause.end());
  for (int i = 0; i < 600; ++i) EXPECT_TRUE(HoldsAtom("x CMD" + std::to_string(1000 + i).substr(1), clause)) << i;
  for (const char* t : {"cmd", "cmd600", "cmd", "json.order.items.array_0.title"}) EXPECT_FALSE(HoldsAtom(t, clause)) << t;

  std::string short_words = "(?:";
  for (int i = 0; i < 600; ++i) short_words += (i ? "|" : "") + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(100 + i / 26).substr(1);
  short_words += ")";
  r = RestrictPattern(short_words, Of("$"));
  ASSERT_TRUE(r.has_value());
  for (const auto& c : r->clauses) EXPECT_LE(c.size(), 512u);
}

TEST(RestrictedPatternTest, NeverAndNotUnderstood) {
  for (const char* p : {"\\$", "(?:\\$x)+y", "a\\(b|[$(]", "(?:x|\\$)\\$+", "(?i)\\x24"}) {
    auto r = RestrictPattern(p, Of("$("));
    ASSERT_TRUE(r.has_value()) << p;
    EXPECT_TRUE(r->never) << p;
  }
  // Syntax the reader does not know, or bytes it may not exclude.
  EXPECT_FALSE(RestrictPattern("\\pL\\$", Of("$")).has_value());
  EXPECT_FALSE(RestrictPattern("[[:alpha:]]", Of("$")).has_value());
  EXPECT_FALSE(RestrictPattern("(a", Of("$")).has_value());
  EXPECT_FALSE(RestrictPattern("ab", Of("a")).has_value());
  EXPECT_FALSE(RestrictPattern("ab", Of(" ")).has_value());
  EXPECT_FALSE(RestrictPattern("ab", Of("_")).has_value());
}

}  // namespace
}  // namespace brackwin::operators
