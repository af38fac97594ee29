#include <gtest/gtest.h>

#include "brackwin/internal/strings/assign.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::strings {
namespace {

// Whatever the string held and wherever the text lies (in its own
// storage too), the string ends up holding exactly the text.
TEST(AssignView, GivesWhatAssignGives) {
  const std::string long_text(100, 'q');
  struct Case {
    std::string before;
    size_t reserve;
    std::string text;
  } cases[] = {
      {"", 0, ""},
      {"old", 0, ""},
      {"", 0, "short"},
      {"a longer text than the small buffer", 0, "fits"},
      {"tiny", 0, long_text},  // grows
      {"tiny", 200, long_text},
      {"same", 0, "text"},
      {long_text, 0, "shorter"},
  };
  for (const auto& c : cases) {
    std::string s = c.before;
    s.reserve(c.reserve);
    AssignView(s, c.text);
    EXPECT_EQ(s, c.text);
  }
  // Parts of the string itself: its tail, its head, the whole of it.
  for (auto [from, n] : {std::pair<size_t, size_t>{10, 20}, {0, 5}, {0, 40}, {39, 1}, {35, 5}}) {
    std::string s = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::string want = s.substr(from, n);
    AssignView(s, std::string_view(s).substr(from, n));
    EXPECT_EQ(s, want);
  }
}

TEST(Quote, EscapesOntoOneReadableLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // printable stays
      {"\xff\xc3", "\"\\xff\\xc3\""},                                // invalid bytes
      {"\xc2\xa0\xe2\x80\x8b\xc2\x85", "\"\\u00a0\\u200b\\u0085\""},  // spaces and format characters
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"", "\"\""},
      // Escapes between, before and after runs of plain text.
      {"GET /a?x=\"1\"\n\xc3\xa9 ok\\", "\"GET /a?x=\\\"1\\\"\\n\xc3\xa9 ok\\\\\""},
      {"\tab\x01" "cd\xff" "ef\"", "\"\\tab\\x01cd\\xffef\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Unicode, LowerAndLookupUpper) {
  EXPECT_EQ(ToLower("ABC d\xc3\x89"), "abc d\xc3\xa9");
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");            // dotted capital I
  EXPECT_EQ(ToLower("a\xff"), "a\xef\xbf\xbd");  // invalid byte
  EXPECT_TRUE(IsLower("abc-\xc3\xa9"));
  EXPECT_FALSE(IsLower("aBc"));
  EXPECT_FALSE(IsLower("a\xff"));
  EXPECT_EQ(ToUpperForLookup("args_\xc4\xb1\xc5\xbf"), "ARGS_IS");
  EXPECT_EQ(ToUpperForLookup("\xc3\xa9"), "\xc3\xa9");
  EXPECT_TRUE(IsWhiteSpace(0x3000));
  EXPECT_FALSE(IsWhiteSpace(0x200B));
}

TEST(UTF8, DecodesOnlyValidShortestForms) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  } cases[] = {
      {"A", 'A', 1},           {"\xc3\xa9", 0xE9, 2},       {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // cut short
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.rune) << c.in;
    EXPECT_EQ(r.width, c.width) << c.in;
  }
}

}  // namespace
}  // namespace brackwin::strings
