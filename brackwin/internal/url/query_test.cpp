/*
 * Checks the lenient splitting and decoding of queries and cookie headers with tables of inputs
 * and expected results. ParseQuery is tested against literal maps and then serves as the reference
 * for QueryPairs::Parse, so a failure in the first test can explain one in the second. One
 * QueryPairs is reused across all the texts of a test, which also shows that nothing of an earlier
 * text remains.
 */
#include "brackwin/internal/url/query.h"

#include <gtest/gtest.h>

namespace brackwin::url {
namespace {

// Splitting comes before decoding, and "+" is decoded in the same pass as "%2B", so "v+1%2B" gives
// "v 1+". The blank in " theme" stays because only ParseCookies trims names.
TEST(ParseQuery, SplitsAndCollects) {
  struct Case {
    const char* text;
    char sep;
    Values want;
  } cases[] = {
      {"a=1&b=2&a=3", '&', {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a&&b=", '&', {{"a", {""}}, {"b", {""}}}},
      {"=x", '&', {{"", {"x"}}}},
      {"k=v=w", '&', {{"k", {"v=w"}}}},
      {"&&&", '&', {}},
      {"", '&', {}},
      {"A=1&a=2", '&', {{"A", {"1"}}, {"a", {"2"}}}},
      {"n%61me=v+1%2B&x=%zz", '&', {{"name", {"v 1+"}}, {"x", {"%zz"}}}},
      {"sid=1; theme=dark;", ';', {{"sid", {"1"}}, {" theme", {"dark"}}}},
      {"a=1&b=2", ';', {{"a", {"1&b=2"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.text, c.sep), c.want) << c.text;
}

// QueryPairs gives what ParseQuery gives, names in the order in which its
// map iterates them, whatever the text held before.
TEST(QueryPairs, GivesParseQuerysNamesInItsOrder) {
  std::string many;
  // 7919 and 1000 share no factor, so the 200 names are distinct and come in scattered order: i =
  // 1 adds "n919=v%21". Each value holds an escape, so each one goes through the decoding buffer.
  for (int i = 0; i < 200; ++i) many += "n" + std::to_string(i * 7919 % 1000) + "=v%2" + std::to_string(i % 10) + "&";
  const std::pair<std::string, char> texts[] = {
      {many, '&'}, {"a=1&b=2&a=3", '&'}, {"a&&b=", '&'}, {"=x", '&'}, {"k=v=w", '&'}, {"&&&", '&'}, {"", '&'},
      {"A=1&a=2", '&'}, {"n%61me=v+1%2B&x=%zz&name=2", '&'}, {"sid=1; theme=dark;", ';'}, {"a=1&b=2", ';'},
  };
  QueryPairs pairs;
  for (const auto& [text, sep] : texts) {
    pairs.Parse(text, sep);
    const Values want = ParseQuery(text, sep);
    // Must stop the test on a mismatch, since the loop below advances the map's iterator once per
    // name without checking for its end.
    ASSERT_EQ(pairs.Names().size(), want.size()) << text;
    auto it = want.begin();
    for (const auto& n : pairs.Names()) {
      EXPECT_EQ(n.name, it->first) << text;
      const auto values = pairs.Values(n);
      // Values gives views, copied into strings here to compare with the map's vector.
      EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), it->second) << text << " " << n.name;
      ++it;
    }
  }
  // The last text left one name, so the empty list is the work of Clear.
  pairs.Clear();
  EXPECT_TRUE(pairs.Names().empty());
}

// Cookie names lose the blanks around them, so that a rule naming the
// second cookie of "a=1; b=2" finds it; values keep every byte.
TEST(QueryPairs, CookieNamesWithoutTheBlanksAroundThem) {
  // Blanks are trimmed before decoding, so the one written as "%20" in "n%20" stays part of the
  // name. Likewise "%3B" yields a ";" that separates nothing.
  struct Case {
    std::string text;
    Values want;
  } cases[] = {
      {"sid=1; theme=dark;", {{"sid", {"1"}}, {"theme", {"dark"}}}},
      {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {" \t a =1;\tb\t= 2 ", {{"a", {"1"}}, {"b", {" 2 "}}}},
      {"a=1;  ; ;", {{"a", {"1"}}}},
      {"a=1; =x", {{"a", {"1"}}, {"", {"x"}}}},
      {"flag; c=%20v%3B", {{"flag", {""}}, {"c", {" v;"}}}},
      {"n%20=1; %20m=2", {{"n ", {"1"}}, {" m", {"2"}}}},
      {"a=1; a=2", {{"a", {"1", "2"}}}},
      {"", {}},
  };
  QueryPairs pairs;
  for (const auto& c : cases) {
    pairs.ParseCookies(c.text);
    Values got;
    for (const auto& n : pairs.Names()) {
      const auto values = pairs.Values(n);
      got[std::string(n.name)].assign(values.begin(), values.end());
    }
    // Comparing maps ignores the order of the names, but the values of each name must be in order.
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(QueryUnescape, IsLenient) {
  struct Case {
    // Strings rather than character pointers, because the result of "%00" is a single NUL byte,
    // which a C string would take as its end.
    std::string in, want;
  } cases[] = {
      {"%41%42", "AB"},
      {"a+b", "a b"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%4g%41", "%4gA"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%00", std::string(1, '\0')},
      {"%fF", "\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brackwin::url
