#include "brackwin/internal/collections/key_prefilter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace brackwin::collection {
namespace {

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  EXPECT_TRUE(re->ok()) << pattern;
  return re;
}

// The filter must answer exactly as the expression does, for every key:
// plain, capitals, non-ASCII (U+017F folds with "s", U+212A with "k"),
// empty, the text at the start, in the middle and cut short.
TEST(KeyPrefilter, AnswersAsTheExpression) {
  const std::vector<std::string> patterns = {
      "^header_name_920450_", "paramcounter_.*", "rfi_parameter_.*", "MULTIPART_HEADERS_CONTENT_TYPES_*",
      "^_pk_ref",             "^pbjs-\\w+$",     "^_ga(?:_\\w+)?$",  "__utm",
      "\\x22?\\x24Version",   "^id$",            "ab|cd",            "^ab?c",
      "ab+c",                 "x{0,2}yz",        "^s",               "k",
      "(?i)^ID",              "^.*id",           "a*",               "session",
      "_pk_ref",
  };
  const std::vector<std::string> keys = {
      "",
      "header_name_920450_host",
      "header_name_920450",
      "x_header_name_920450_host",
      "paramcounter_args",
      "a.paramcounter_",
      "paramcounte",
      "multipart_headers_content_types",
      "multipart_headers_content_type",
      "x_multipart_headers_content_types__",
      "_pk_ref.1.abc",
      "_pk_re",
      "pbjs-id",
      "pbjs-",
      "_ga",
      "_ga_x1",
      "_gax",
      "__utma",
      "\"$version",
      "id",
      "ID",
      "Header_Name_920450_host",
      "xabx",
      "ac",
      "abc",
      "abbc",
      "yz",
      "\xc5\xbf",            // U+017F, folds with "s"
      "\xe2\x84\xaa",        // U+212A, folds with "k"
      "ses\xc5\xbfion",
      "\xff\xfe",            // not UTF-8
      "s",
      "k",
      "k1",
      "session_id",
      "SESSION",
      "_p\xe2\x84\xaa_ref",  // U+212A in the middle of the text
      "x_p\xe2\x84\xaa_ref",
      "header_Name_920450_x",
      "paramCounter_x",
      "\xc5\xbf" "ession",
  };
  for (const auto& pattern : patterns) {
    const auto re = Compile(pattern);
    const KeyPrefilter filter(pattern);
    for (const auto& key : keys) {
      EXPECT_EQ(filter.Selects(*re, key), RE2::PartialMatch(key, *re)) << "/" << pattern << "/ on [" << key << "]";
    }
  }
}

// The first test the common forms get; the rest run the expression.
TEST(KeyPrefilter, WorksOutTheRequiredText) {
  struct Case {
    std::string pattern, literal;
    bool at_start, sufficient;
  };
  const std::vector<Case> cases = {
      {"^header_name_920450_", "header_name_920450_", true, true},
      {"paramcounter_.*", "paramcounter_", false, true},
      {"MULTIPART_HEADERS_CONTENT_TYPES_*", "multipart_headers_content_types", false, true},
      {"^pbjs-\\w+$", "pbjs-", true, false},
      {"^_ga(?:_\\w+)?$", "_ga", true, false},
      {"ab+c", "a", false, false},
      {"ab|cd", "", false, false},
      {"(?i)^ID", "", false, false},
      {"\\x22?\\x24Version", "", false, false},
      {"a*", "", false, false},
  };
  for (const auto& c : cases) {
    const KeyPrefilter f(c.pattern);
    EXPECT_EQ(f.Literal(), c.literal) << c.pattern;
    if (c.literal.empty()) continue;
    EXPECT_EQ(f.AtStart(), c.at_start) << c.pattern;
    EXPECT_EQ(f.Sufficient(), c.sufficient) << c.pattern;
  }
  // The default filter passes everything to the expression.
  const auto re = Compile("^a");
  EXPECT_TRUE(KeyPrefilter().Selects(*re, "ab"));
  EXPECT_FALSE(KeyPrefilter().Selects(*re, "ba"));
}

}  // namespace
}  // namespace brackwin::collection
