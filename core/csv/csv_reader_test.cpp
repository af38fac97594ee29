/*
 * Checks the reader through tables of input text, comparing whole records in one test and exact
 * error messages in the other. Both go through ReadAll, which drains a reader and hands back its
 * final error. The error table also runs ValidateCsv, which must report the same text.
 */
#include "core/csv/csv_reader.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

using Lines = std::vector<std::vector<std::string>>;

Lines ReadAll(std::string_view text, std::string* err) {
  CsvReader r(text);
  Lines out;
  std::vector<std::string> f;
  while (r.Next(f)) out.push_back(f);
  *err = r.error();
  return out;
}

TEST(CsvReaderTest, Lines) {
  struct Case {
    const char* text;
    Lines want;
  } cases[] = {
      {"a,b,c\n1,2\n", {{"a", "b", "c"}, {"1", "2"}}},
      {"x,y", {{"x", "y"}}},                                   // no final line feed
      {"a\r\n\r\n\nb,\r\n", {{"a"}, {"b", ""}}},               // CRLF, empty lines, trailing comma
      {"6255148,en,EU,Europe,,,0\n", {{"6255148", "en", "EU", "Europe", "", "", "0"}}},
      {"1,\"Korea, Republic of\",KR\n", {{"1", "Korea, Republic of", "KR"}}},
      {"\"say \"\"hi\"\"\",\"two\nlines\"\nnext\n", {{"say \"hi\"", "two\nlines"}, {"next"}}},
      {"\"\",\"\"\n", {{"", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(ReadAll(c.text, &err), c.want) << c.text;
    EXPECT_EQ(err, "") << c.text;
  }
}

// Columns count from 1. In a"b the bare quote is at offset 1, so column 2; after "abc" the stray x
// is at offset 5, so column 6; an unclosed field reports the place just after its opening quote,
// here column 4.
TEST(CsvReaderTest, Errors) {
  struct Case {
    const char* text;
    size_t good_lines;
    const char* err;
  } cases[] = {
      {"ok\na\"b,c\n", 1, "parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"\"abc\"x,1\n", 0, "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"1,\"open\n", 0, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(ReadAll(c.text, &err).size(), c.good_lines) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_EQ(ValidateCsv(c.text), c.err);
  }
  EXPECT_EQ(ValidateCsv("a,b\n"), "");
}

}  // namespace
}  // namespace dorrik
