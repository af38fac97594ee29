#include <gtest/gtest.h>

#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::strings {
namespace {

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
