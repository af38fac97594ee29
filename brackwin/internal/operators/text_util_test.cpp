/*
 * Checks the integer parser and the substring search against slower implementations that are
 * easier to reason about. ReferenceParseInt reads one digit at a time, and ExpectSameAsReference
 * runs both parsers on one text and compares result, value and error message. The two ParseInt
 * tests feed it a table of edge cases, digit strings of graded length and random text. FindText is
 * compared with std::string_view::find in the same way. Both random generators have fixed seeds,
 * so a failing input comes back on the next run.
 */
#include "brackwin/internal/operators/text_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace brackwin::operators {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The straightforward reading, digit by digit with a range test at each
// step: what ParseInt's faster form must agree with on every input.
bool ReferenceParseInt(std::string_view s, int64_t* out, std::string* error) {
  *out = 0;
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    *error = "parsing \"" + std::string(s) + "\": invalid syntax";
    return false;
  }
  int64_t v = 0;  // negative, so that INT64_MIN fits
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *error = "parsing \"" + std::string(s) + "\": invalid syntax";
      return false;
    }
    int d = c - '0';
    // After an overflow the loop still visits the remaining characters, because a bad one must
    // turn the whole text into a syntax error instead of a saturated number.
    if (!overflow) {
      // The division truncates toward zero, which makes the test exact. With v =
      // -922337203685477580, d = 8 gives the same number as the bound, so the step is taken and v
      // becomes kMin; d = 9 gives a bound of -922337203685477579, and v lies below it.
      if (v < (kMin + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  // An unsigned 9223372036854775808 gets here as v == kMin without the overflow flag. Negating
  // kMin would itself overflow, so that case is mapped to kMax by hand.
  if (overflow) {
    *out = neg ? kMin : kMax;
  } else if (neg) {
    *out = v;
  } else {
    *out = v == kMin ? kMax : -v;
  }
  return true;
}

void ExpectSameAsReference(std::string_view s) {
  // Both start at -1, a value neither parser leaves behind on failure, so a ParseInt that forgot
  // to write its output would differ from the reference's 0.
  int64_t want = -1, got = -1;
  std::string want_error, got_error;
  const bool want_ok = ReferenceParseInt(s, &want, &want_error);
  const bool got_ok = ParseInt(s, &got, &got_error);
  EXPECT_EQ(got_ok, want_ok) << '"' << s << '"';
  EXPECT_EQ(got, want) << '"' << s << '"';
  EXPECT_EQ(got_error, want_error) << '"' << s << '"';
  // ParseIntOrZero handles one-byte text on a path of its own, so it is compared too; for invalid
  // text the reference's 0 is also the answer expected here.
  EXPECT_EQ(ParseIntOrZero(s), want) << '"' << s << '"';
}

// `value` is checked even when `ok` is false: a failed parse must store 0.
struct IntCase {
  const char* text;
  bool ok;
  int64_t value;
};

TEST(ParseInt, Table) {
  const IntCase cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"+7", true, 7},
      {"-7", true, -7},
      {"-0", true, 0},
      {"007", true, 7},
      {"-007", true, -7},
      {"123456789012345678", true, 123456789012345678},     // 18 digits
      {"999999999999999999", true, 999999999999999999},     // largest of 18 digits
      {"-999999999999999999", true, -999999999999999999},
      {"1234567890123456789", true, 1234567890123456789},   // 19 digits
      {"9223372036854775807", true, kMax},
      {"9223372036854775808", true, kMax},                  // one past saturates
      {"-9223372036854775808", true, kMin},
      {"-9223372036854775809", true, kMin},                 // one past saturates
      {"+9223372036854775808", true, kMax},
      {"12345678901234567890", true, kMax},                 // 20 digits
      {"-12345678901234567890", true, kMin},
      {"99999999999999999999999999999", true, kMax},
      {"0000000000000000000000000000042", true, 42},        // leading zeros are no overflow
      {"-000000000000000000009223372036854775808", true, kMin},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"x1", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"١", false, 0},                                      // not an ASCII digit
      {"99999999999999999999x", false, 0},                  // bad syntax after an overflow
      {"1234567890123456789/", false, 0},                   // bad byte in the checked tail
      {"12345678901234567:", false, 0},                     // bad byte among the first 18
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    std::string error;
    EXPECT_EQ(ParseInt(c.text, &v, &error), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    // On success the error string must stay empty, so ParseInt may not write to it unless it
    // returns false.
    EXPECT_EQ(error, c.ok ? "" : "parsing \"" + std::string(c.text) + "\": invalid syntax") << c.text;
    EXPECT_EQ(ParseIntOrZero(c.text), c.value) << '"' << c.text << '"';
    ExpectSameAsReference(c.text);
  }
  // No error text is asked for: still just false.
  int64_t v = -1;
  EXPECT_FALSE(ParseInt("abc", &v, nullptr));
  EXPECT_EQ(v, 0);
}

TEST(ParseInt, AgreesWithTheReferenceAroundEveryLength) {
  // Every length from 1 to 24 digits, at the edges of each magnitude, with
  // each sign, and with one byte spoiled.
  for (int len = 1; len <= 24; ++len) {
    for (char fill : {'0', '1', '9'}) {
      for (const char* sign : {"", "+", "-"}) {
        std::string digits(static_cast<size_t>(len), fill);
        ExpectSameAsReference(sign + digits);
        // The extra 1 gives numbers just past a power of ten: with eighteen zeros the text is
        // 10^18, the smallest value that needs a nineteenth digit and so ParseInt's range-checked
        // tail.
        ExpectSameAsReference(std::string(sign) + "1" + digits);
        for (size_t at : {size_t{0}, digits.size() / 2, digits.size() - 1}) {
          std::string spoiled = digits;
          // ':' directly follows '9' in ASCII, so a digit test that is off by one would take it
          // for a ten.
          spoiled[at] = ':';
          ExpectSameAsReference(sign + spoiled);
        }
      }
    }
  }
  // Values around 2^63, where the sign decides whether the number fits, and around 2^64: an
  // accumulator that wrapped would read 18446744073709551616 as 0.
  for (const char* edge : {"9223372036854775806", "9223372036854775807", "9223372036854775808",
                           "9223372036854775809", "9223372036854775810", "922337203685477580",
                           "92233720368547758070", "18446744073709551615", "18446744073709551616"}) {
    ExpectSameAsReference(edge);
    ExpectSameAsReference(std::string("-") + edge);
    ExpectSameAsReference(std::string("+") + edge);
  }
  std::mt19937_64 rng(42);
  const std::string alphabet = "0123456789+- x";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, on both sides of the eighteen digits ParseInt reads without range
    // checks.
    std::string s(rng() % 24, '0');
    // About seven characters in eight are plain digits, and ten of the alphabet's fourteen are
    // digits as well, so only about one in 28 is a sign, blank or letter. Many long strings
    // therefore stay valid and reach the overflow handling.
    for (auto& c : s) c = rng() % 8 ? char('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
    ExpectSameAsReference(s);
  }
}

TEST(FindText, SameAsStringViewFind) {
  const std::string headers =
      "/content-encoding/ /proxy/ /lock-token/ /content-range/ /if/ /x-http-method-override/ "
      "/x-http-method/ /x-method-override/";
  const char* needles[] = {"",       "/",      "//",           "/if/",   "/proxy/", "/x-method-override/",
                           "/host/", "/x-http", "override/",   "/ /",    "x",       "/content-range/ /if/",
                           "/x-http-method/ /x-method-override/", "/x-http-method/ /x-method-override/ "};
  for (const char* n : needles) {
    EXPECT_EQ(FindText(headers, n), std::string_view(headers).find(n)) << n;
  }
  // Short haystacks, needles longer than the haystack, and the last start.
  EXPECT_EQ(FindText("", ""), 0u);
  EXPECT_EQ(FindText("", "a"), std::string_view::npos);
  EXPECT_EQ(FindText("ab", "abc"), std::string_view::npos);
  EXPECT_EQ(FindText("abc", "abc"), 0u);
  // Eleven starts are possible here: one eight-byte step covers 0 to 7, and the match at 10 is the
  // last start of the byte loop.
  EXPECT_EQ(FindText("xxxxxxxxxxabc", "abc"), 10u);
  // With seventeen starts, sixteen are covered by the wide steps and the match sits on the one
  // left over.
  EXPECT_EQ(FindText("aaaaaaaaaaaaaaaaab", "ab"), 16u);

  // Random texts over a small alphabet, so that partial matches abound.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string hay(rng() % 70, 'a');  // through the 16-, 8- and 1-byte steps
    // 0x80 has its top bit set, which catches comparisons that mix signed and unsigned bytes.
    for (auto& c : hay) c = "ab/\x80"[rng() % 4];
    // Needles have 0 to 5 bytes; those below two go straight to std::string_view::find, the others
    // through the candidate search.
    std::string needle(rng() % 6, 'a');
    for (auto& c : needle) c = "ab/\x80"[rng() % 4];
    ASSERT_EQ(FindText(hay, needle), std::string_view(hay).find(needle)) << hay << " / " << needle;
  }
}

}  // namespace
}  // namespace brackwin::operators
