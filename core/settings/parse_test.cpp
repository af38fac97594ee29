#include "core/settings/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace dorrik::settings {
namespace {

// One reading for settings, headers and log fields: "+" taken or refused,
// the limits of 64 bits exact, and the reason in the form the logs show.
TEST(ParseTest, Decimal) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> taken;    // with a "+" taken
    std::optional<int64_t> refused;  // with a "+" refused
    const char* err;                 // the reason when neither reads it
  } cases[] = {
      {"0", 0, 0, ""},
      {"42", 42, 42, ""},
      {"-7", -7, -7, ""},
      {"+5", 5, std::nullopt, "parsing \"+5\": invalid syntax"},
      {"9223372036854775807", kMax, kMax, ""},
      {"-9223372036854775808", kMin, kMin, ""},
      {"9223372036854775808", std::nullopt, std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::nullopt, std::nullopt, "parsing \"-9223372036854775809\": value out of range"},
      {"", std::nullopt, std::nullopt, "parsing \"\": invalid syntax"},
      {"-", std::nullopt, std::nullopt, "parsing \"-\": invalid syntax"},
      {"+", std::nullopt, std::nullopt, "parsing \"+\": invalid syntax"},
      {"+-1", std::nullopt, std::nullopt, "parsing \"+-1\": invalid syntax"},
      {" 1", std::nullopt, std::nullopt, "parsing \" 1\": invalid syntax"},
      {"1x", std::nullopt, std::nullopt, "parsing \"1x\": invalid syntax"},
      {"1\n", std::nullopt, std::nullopt, "parsing \"1\\x0a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    EXPECT_EQ(ParseDecimal(c.text, &err), c.taken);
    EXPECT_EQ(err, c.taken ? "" : c.err);
    err.clear();
    EXPECT_EQ(ParseDecimal(c.text, &err, PlusSign::Refused), c.refused);
    const std::string refused_err = c.refused  ? ""
                                    : c.taken ? "parsing \"" + std::string(c.text) + "\": invalid syntax"
                                              : std::string(c.err);
    EXPECT_EQ(err, refused_err);
  }
}

TEST(ParseTest, Unsigned) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), ""},
      {"18446744073709551616", std::nullopt, "parsing \"18446744073709551616\": value out of range"},
      {"+1", std::nullopt, "parsing \"+1\": invalid syntax"},
      {"-1", std::nullopt, "parsing \"-1\": invalid syntax"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"12a", std::nullopt, "parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    EXPECT_EQ(ParseUnsigned(c.text, &err), c.want);
    EXPECT_EQ(err, c.err);
  }
}

// ASCII folding only: bytes past 0x7f (UTF-8) and punctuation next to the
// letters ('@', '[', '`', '{') stay as they are.
TEST(ParseTest, AsciiCaseFolding) {
  EXPECT_EQ(ToLower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  EXPECT_EQ(ToLower("\xC3\x84rger \xC3\xA4"), "\xC3\x84rger \xC3\xA4");
  std::string text = "X-Qz-ID";
  LowerInPlace(text);
  EXPECT_EQ(text, "x-qz-id");

  struct Case {
    const char* text;
    const char* other;
    bool equal;        // EqualsIgnoreCase(text, other)
    bool starts;       // StartsWithIgnoreCase(text, other)
    bool contains;     // ContainsIgnoreCase(text, other)
  } cases[] = {
      {"Bearer abc", "bearer", false, true, true},
      {"Mozilla/5.0 (compatible; GoogleBot)", "googlebot", false, false, true},
      {"GET", "get", true, true, true},
      {"get", "GET", true, false, false},  // the second text of the last two must be lower case
      {"", "", true, true, true},
      {"abc", "", false, true, true},
      {"ab", "abc", false, false, false},
      {"\xC3\x84", "\xC3\xA4", false, false, false},
      {"x[y", "x{y", false, false, false},
      {"aaab", "aab", false, false, true},  // a match after a false start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.other);
    EXPECT_EQ(EqualsIgnoreCase(c.text, c.other), c.equal);
    EXPECT_EQ(StartsWithIgnoreCase(c.text, c.other), c.starts);
    EXPECT_EQ(ContainsIgnoreCase(c.text, c.other), c.contains);
  }
}

}  // namespace
}  // namespace dorrik::settings
