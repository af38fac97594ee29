/*
 * Checks that ClassesOf reports what a value holds, and that a transformation whose reach leaves a
 * value alone really gives it back as it was. One test compares class bits with a table of cases,
 * one checks the decisions for a plain value, and the last searches for a reach that is too
 * narrow. That search goes through CheckAll, which joins ClassesOf, ReachOf and the function
 * itself for one text, and is fed edge cases, short combinations and random texts.
 */
#include "brackwin/internal/transformations/byte_classes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {
namespace {

using namespace std::string_literals;
using namespace byte_class;

// CheckAll looks these names up one by one, so a transformation not listed here is not covered by
// it.
const char* const kNames[] = {
    "base64Decode",   "cmdLine",          "compressWhitespace", "cssDecode",       "escapeSeqDecode",
    "hexEncode",      "htmlEntityDecode", "jsDecode",           "length",          "lowercase",
    "md5",            "none",             "normalisePath",      "normalisePathWin", "removeComments",
    "removeCommentsChar", "removeNulls",  "removeWhitespace",   "replaceComments", "replaceNulls",
    "sha1",           "urlDecode",        "urlDecodeUni",       "urlEncode",       "utf8toUnicode",
    "trim",           "trimLeft",         "trimRight"};

// Writes bytes outside printable ASCII as \x and two hex digits, so that failure messages stay
// readable.
std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(char(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Every built-in on `text`: where its reach says it leaves the text alone,
// the output must be the text itself, reported as the reach says. Returns
// how many did.
int CheckAll(const std::string& text) {
  int identities = 0;
  const Classes c = ClassesOf(text);
  // The buffer starts with junk and is shared by the functions in turn, so a result wrongly taken
  // from old buffer contents would differ from the text.
  std::string buffer = "stale";
  for (const char* name : kNames) {
    Transformation fn = GetTransformation(name).fn;
    // Functions that may act on the text are not run. The check therefore catches a reach that is
    // too narrow, while one that is wider than needed passes.
    if (!ReachOf(fn).LeavesAlone(c)) continue;
    ++identities;
    const Result r = fn(text, buffer);
    EXPECT_EQ(r.value, text) << name << " on \"" << Shown(text) << "\"";
    EXPECT_EQ(r.changed, ReachOf(fn).reports_change) << name << " on \"" << Shown(text) << "\"";
  }
  return identities;
}

TEST(ByteClasses, WhatAValueHolds) {
  struct Case {
    std::string value;
    Classes want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc123", 0},
      {"Abc", kUpper},
      {"a%2b+", kPercent | kPlus},
      {"a b", kBlank},
      {"a  b", kBlank | kSpaceRun},
      {"a \tb", kBlank | kCtlSpace | kSpaceRun},
      {" a", kBlank | kEdgeSpace},
      {"a\n", kCtlSpace | kEdgeSpace},
      {"a\xa0\x85", kHigh | kHighSpace | kSpaceRun},
      {".", kDotOnly},
      {"..", 0},
      {"a-b", kDash},
      {"a--b", kDash | kDashDash},
      {"/*x*/", kSlash | kStar | kCommentOpen | kCommentClose},
      {"*/*", kSlash | kStar | kCommentOpen | kCommentClose},
      {"/x*", kSlash | kStar},
      {"a\0b"s, kNul},
      {"x\\y&z#", kBackslash | kAmp | kHash},
      {"(\"';,^)", kCmdPunct},
  };
  // These bits are masked out of the table because ordinary bytes set them as well: the blank in
  // "a b" sets both kNotBase64 and kNotUrlSafe, and kRead is set for every value.
  const Classes incidental = kNotBase64 | kNotUrlSafe | kRead;
  for (const auto& c : cases) {
    EXPECT_EQ(ClassesOf(c.value) & ~incidental, c.want) << Shown(c.value);
    EXPECT_NE(ClassesOf(c.value) & kRead, 0u);
  }
  // The masked bits get their own checks, in pairs that differ by an offending byte: '-' is
  // outside the Base64 alphabet, and '.' is neither alphanumeric nor '*'.
  EXPECT_EQ(ClassesOf("QUJD") & kNotBase64, 0u);
  EXPECT_NE(ClassesOf("QU-D") & kNotBase64, 0u);
  EXPECT_EQ(ClassesOf("aZ9*") & kNotUrlSafe, 0u);
  EXPECT_NE(ClassesOf("a.b") & kNotUrlSafe, 0u);
}

TEST(ByteClasses, PlainValuesPassEveryDecoder) {
  // What the reaches are for: a value without anything to decode skips the
  // decoders, the case-folders and the cleaners alike.
  const Classes c = ClassesOf("order-1042 shipped");
  // The single '-' sets kDash but not kDashDash, and the single inner blank sets neither kSpaceRun
  // nor kEdgeSpace, so the comment removers, trim and compressWhitespace find no trigger.
  for (const char* name : {"cmdLine", "cssDecode", "escapeSeqDecode", "htmlEntityDecode", "jsDecode",
                           "normalisePath", "normalisePathWin", "removeComments", "removeCommentsChar",
                           "removeNulls", "replaceComments", "replaceNulls", "urlDecode", "urlDecodeUni",
                           "utf8toUnicode", "trim", "compressWhitespace", "none", "lowercase"}) {
    if (std::string_view(name) == "cmdLine") continue;  // folds blanks
    EXPECT_TRUE(ReachOf(GetTransformation(name).fn).LeavesAlone(c)) << name;
  }
  // The blank triggers cmdLine and removeWhitespace, the blank and '-' trigger urlEncode through
  // kNotUrlSafe, and the others have kAnyValue.
  for (const char* name : {"hexEncode", "length", "md5", "sha1", "removeWhitespace", "cmdLine", "urlEncode"}) {
    EXPECT_FALSE(ReachOf(GetTransformation(name).fn).LeavesAlone(c)) << name;
  }
  // The blocker wins over a matching trigger: kAnyValue matches, but the '-' and the blank set
  // kNotBase64.
  EXPECT_TRUE(ReachOf(Base64Decode).LeavesAlone(c)) << "not Base64";
  EXPECT_FALSE(ReachOf(Base64Decode).LeavesAlone(ClassesOf("QUJD")));
  // An empty value has just kRead set, and that bit is what matches kAnyValue here.
  EXPECT_FALSE(ReachOf(Length).LeavesAlone(ClassesOf(""))) << "the empty value has a length too";
  // A function the engine does not know may change anything.
  EXPECT_FALSE(TransformationReach{}.LeavesAlone(ClassesOf("")));
}

TEST(ByteClasses, ReachNeverHidesAChange) {
  // Hand-picked edges of what each function acts on.
  const std::vector<std::string> edges = {
      "", ".", "..", "./", "/", "a/", "//", "a//b", "a/./b", "../x", "x/..", "\\", "a\\b", "\\x41", "\\u0041",
      "\\101", "%", "%4", "%41", "%u0041", "+", "a+b", "&", "&amp", "&amp;", "&#65;", "&lt", "#", "-", "--",
      "<!--", "-->", "/*", "*/", "a/*b", "a*/b", "*", " ", "  ", "\t", "\v", "\f", " a", "a ", "\ta", "a\r",
      "a\xa0", "\xa0", "\x85", "\xc2\xa0", "\xc2\x85", "\xe2\x80\x83", "\xff", "\xc3\xa9", "\xc3\x89", "A", "Z",
      "\0"s, "a\0b"s, "\"", "'", "(", ",", ";", "^", "QUJD", "QUI=", "QQ==", "QUJD\r\n", "====", "a-b", "x.y",
      "order-1042", "Blue cotton shirt size M", "19.99", "\xe2\x84\xaa", "\xc4\xb0"};
  for (const auto& e : edges) CheckAll(e);

  // Every text of up to three bytes over an alphabet of what the functions
  // act on and what they leave alone.
  const std::string alphabet = "aZ0%+&\\/*#-. \t\v\"(;^=u4f\xa0\x85\xc3\xff"s + '\0';
  std::string text;
  // The alphabet has 28 bytes, NUL included, so this makes 1 + 28 + 784 + 21952 = 22765 texts.
  for (size_t len = 0; len <= 3; ++len) {
    std::vector<size_t> at(len, 0);
    for (;;) {
      text.clear();
      for (size_t i : at) text.push_back(alphabet[i]);
      CheckAll(text);
      // The indexes count like an odometer with position 0 turning fastest: one that reaches the
      // alphabet's size goes back to 0 and carries into the next. When k reaches len all of them
      // have wrapped; for len 0 that is right after the empty text was checked.
      size_t k = 0;
      while (k < len && ++at[k] == alphabet.size()) at[k++] = 0;
      if (k == len) break;
    }
  }

  // Random texts: mostly plain bytes with a few of the alphabet's, and
  // random bytes of any value.
  std::mt19937 rng(20240611);
  int identities = 0;
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 40;
    text.clear();
    for (size_t i = 0; i < len; ++i) {
      const unsigned pick = rng() % 100;
      // One round in four draws from all 256 byte values; the others take about 70 plain bytes in
      // 100.
      if (round % 4 == 0) {
        text.push_back(static_cast<char>(rng() & 0xFF));
      } else if (pick < 70) {
        // The literal holds 19 characters, so the index cannot pick its terminating NUL.
        text.push_back("abcdefxyz0123456789"[rng() % 19]);
      } else {
        text.push_back(alphabet[rng() % alphabet.size()]);
      }
    }
    identities += CheckAll(text);
  }
  // Guards against an empty success: if the reaches were so wide that hardly a function was left
  // to run, CheckAll would compare almost nothing.
  EXPECT_GT(identities, 20000) << "many of these should be left alone";
}

}  // namespace
}  // namespace brackwin::transformations
