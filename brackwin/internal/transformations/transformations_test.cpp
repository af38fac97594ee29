/*
 * Checks the built-in transformations and their registry through the same name lookup the rule
 * parser uses. Tables of input, expected output and expected change report run through one helper;
 * sweeps over all the built-in names then check buffer use, bounds and empty input. The registry
 * tests cover lookup, replacement and the start-up line, the last by running this very program as
 * a child process. The registry is shared by the whole process, so an entry added by one test is
 * seen by those that run after it.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <memory>

#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::transformations {
namespace {

using namespace std::string_literals;

// One table row. The fields are std::string rather than C strings so that a row can hold NUL
// bytes; changed is the report expected from the function, which may be true even when input and
// want are equal.
struct Case {
  std::string input;
  std::string want;
  bool changed;
};

// Runs every case through the function registered under `name`.
void RunTable(const char* name, const std::vector<Case>& cases) {
  // Looking the function up by name also checks that the rule-language name leads to the intended
  // code.
  Lookup t = GetTransformation(name);
  // Stops here because calling a null function pointer would crash. The assertion returns from
  // this helper only, so the calling test still goes on to its next table.
  ASSERT_TRUE(t.ok()) << name;
  for (const auto& c : cases) {
    // Text left from an earlier step: a function that appended to the buffer instead of
    // overwriting it would show it in its output.
    std::string buffer = "stale";
    Result r = t.fn(c.input, buffer);
    // The view is copied by its length, so embedded NULs take part in the comparison.
    EXPECT_EQ(std::string(r.value), c.want) << name << " of \"" << c.input << "\"";
    EXPECT_EQ(r.changed, c.changed) << name << " of \"" << c.input << "\"";
    EXPECT_TRUE(r.error.empty());
  }
}

// Decoding is all or nothing: missing padding, a foreign character or data after the padding gives
// back the whole input, unchanged. CR and LF are skipped wherever they stand, and empty input
// still counts as a change.
TEST(Transformations, Base64Decode) {
  RunTable("base64Decode", {
                               {"aGVsbG8=", "hello", true},
                               {"aGVs\r\nbG8h", "hello!", true},
                               {"YWI=", "ab", true},
                               {"YQ==", "a", true},
                               {"", "", true},
                               {"aGVsbG8", "aGVsbG8", false},    // padding missing
                               {"aGV*bG8=", "aGV*bG8=", false},  // outside the alphabet
                               {"YQ==YQ==", "YQ==YQ==", false},  // data after padding
                               {"Y===", "Y===", false},
                               {"YQ==\n", "a", true},
                           });
}

// Quotes, backslashes and carets vanish, and a run of blanks, commas and semicolons shrinks to one
// blank. A blank before a slash or an opening parenthesis goes too, while one after the
// parenthesis stays. The last two rows are long texts, one without a trigger and one whose only
// trigger is a caret at index 29.
TEST(Transformations, CmdLine) {
  RunTable("cmdLine", {
                          {"cat /etc/passwd", "cat/etc/passwd", true},
                          {"c\"a't\\ ^/etc", "cat/etc", true},
                          {"EXEC  ,;  cmd", "exec cmd", true},
                          {"a \"\" b", "a b", true},
                          {"a ( b", "a( b", true},
                          {"plain", "plain", false},
                          {"", "", false},
                          {"abcdefgh-ijklmnop.[]_0123456789:<>", "abcdefgh-ijklmnop.[]_0123456789:<>", false},
                          {"abcdefgh-ijklmnop.[]_01234567^89", "abcdefgh-ijklmnop.[]_0123456789", true},
                      });
}

// The bytes 0xA0 and 0x85 count as white space here, so the pair at the end of the fourth row
// becomes a single blank. A lone blank is already in its final form and reports no change.
TEST(Transformations, CompressWhitespace) {
  RunTable("compressWhitespace", {
                                     {"a  b", "a b", true},
                                     {"a\tb", "a b", true},  // a lone tab still becomes a blank
                                     {"a b", "a b", false},
                                     {"a\r\n\v\f b\xa0\x85", "a b ", true},
                                     {"  ", " ", true},
                                     {"", "", false},
                                 });
}

// At most six digits belong to an escape and the last two give the byte, so 123456 yields 0x56 and
// the 7 stays as text. With ff as the two digits before them the byte moves up by 0x20: ff01 gives
// 0x21, the exclamation mark. One white-space byte after the digits is swallowed, which is why the
// second tab in the last escaped row survives.
TEST(Transformations, CssDecode) {
  RunTable("cssDecode", {
                            {"\\41 b", "Ab", true},
                            {"\\ff01", "!", true},
                            {"a\\", "a", true},
                            {"\\4", "\x04", true},
                            {"\\041", "A", true},
                            {"\\00041x", "Ax", true},
                            {"\\1234567", "\x56" "7", true},  // six digits at most
                            {"\\0ff21", "A", true},
                            {"\\000ff21", "\xf2" "1", true},  // six digits at most: "000ff2", then "1"
                            {"a\\\nb", "ab", true},
                            {"\\q\\\\", "q\\", true},
                            {"\\41\t\tb", "A\tb", true},
                            {"no escapes", "no escapes", false},
                        });
}

// Octal escapes take up to three digits and keep the low eight bits: 777 is 511, or 0x1FF, and
// gives 0xFF. An incomplete hex escape loses only its backslash, whereas a backslash at the very
// end of the text stays.
TEST(Transformations, EscapeSeqDecode) {
  RunTable("escapeSeqDecode", {
                                  {"a\\nb\\t", "a\nb\t", true},
                                  {"\\x41\\X42", "AB", true},
                                  {"\\101\\7", "A\x07", true},
                                  {"\\777", "\xff", true},
                                  {"\\1018", "A8", true},
                                  {"\\q", "q", true},  // the backslash goes: reported as a change
                                  {"\\x4g", "x4g", true},
                                  {"\\\\\\?\\'\\\"", "\\?'\"", true},
                                  {"end\\", "end\\", false},
                                  {"a\\nb\\", "a\nb\\", true},
                                  {"plain", "plain", false},
                              });
}

// The 0x01 byte checks that the leading zero is kept, and 0xFF that a byte above 0x7F is not taken
// as negative.
TEST(Transformations, HexEncode) {
  RunTable("hexEncode", {
                            {"a\x01\xff", "6101ff", true},
                            {"", "", true},
                        });
}

// The rows on &not show the order of matching: &notin; is found whole with its semicolon, but
// notit; is no name, so the longest legacy prefix, not, is decoded and it; stays. Among the
// numeric rows, 128 is remapped to the euro sign, 0x81 has no remapping and stays U+0081, and the
// eleven-digit number saturates and becomes U+FFFD. A lone letter after the ampersand is too short
// for a legacy name.
TEST(Transformations, HtmlEntityDecode) {
  RunTable("htmlEntityDecode", {
                                   {"&lt;script&gt;", "<script>", true},
                                   {"&amp", "&", true},
                                   {"&ampx", "&x", true},
                                   {"&notit;", "\xc2\xacit;", true},
                                   {"&notin;", "\xe2\x88\x89", true},
                                   {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8", true},
                                   {"&#65;&#x42;&#X43", "ABC", true},
                                   {"&#0;", "\xef\xbf\xbd", true},
                                   {"&#128;", "\xe2\x82\xac", true},
                                   {"&#x81;", "\xc2\x81", true},
                                   {"&#xD800;", "\xef\xbf\xbd", true},
                                   {"&#99999999999;", "\xef\xbf\xbd", true},
                                   {"&#;&#x;&", "&#;&#x;&", false},
                                   {"&unknown; &", "&unknown; &", false},
                                   {"a&b", "a&b", false},
                                   {"no refs", "no refs", false},
                               });
}

// An octal escape must fit in a byte. 377 is 255 and uses three digits, but 477 starts above 3, so
// only 47 is read: octal 47 is 39, the apostrophe, and the 7 follows as text. Incomplete hex and
// Unicode escapes lose only the backslash.
TEST(Transformations, JsDecode) {
  RunTable("jsDecode", {
                           {"\\x41\\u0042\\103", "ABC", true},
                           {"\\uff21", "A", true},
                           {"\\8", "8", true},
                           {"a\\", "a\\", false},
                           {"\\n\\t\\'", "\n\t'", true},
                           {"\\477", "'7", true},  // first digit above 3: two digits only
                           {"\\377", "\xff", true},
                           {"\\u00", "u00", true},
                           {"\\x4", "x4", true},
                           {"\\1a", "\x01" "a", true},
                           {"plain", "plain", false},
                       });
}

TEST(Transformations, LengthAndDigests) {
  // The last row is one letter in two bytes, and the length is in bytes.
  RunTable("length", {{"", "0", true}, {"abc", "3", true}, {"\xc3\xa9", "2", true}});
  // The digests are raw bytes, not hex text. The s suffix matters because the MD5 of the empty
  // string contains a zero byte, where a plain literal would be cut short.
  RunTable("md5", {{"", "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e"s, true},
                   {"abc", "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72"s, true}});
  RunTable("sha1", {{"", "\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09"s, true},
                    {"abc", "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d"s,
                     true}});
}

// The row with Q to Z starts its capitals at index 16 and also holds the characters on either side
// of A-Z and a-z, which must stay as they are. In the row after it the capitals at 8 to 15 are
// already lowered in the buffer when the byte at index 24 turns out to be above 0x7F, so the whole
// input is lowered again by the Unicode path.
TEST(Transformations, Lowercase) {
  RunTable("lowercase", {
                            {"abc", "abc", true},
                            {"ABC def", "abc def", true},
                            {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", true},  // ÉTÉ
                            {"A\xff", "a\xef\xbf\xbd", true},                 // invalid byte
                            {"\xe2\x84\xaa", "k", true},                      // Kelvin sign
                            {"abcdefghijklmnopQRSTUVWXYZ[@]^_`{", "abcdefghijklmnopqrstuvwxyz[@]^_`{", true},
                            {"abcdefghIJKLMNOPqrstuvwx\xc3\x89", "abcdefghijklmnopqrstuvwx\xc3\xa9", true},
                            {"", "", true},
                        });
}

TEST(Transformations, None) { RunTable("none", {{"ABC", "ABC", false}, {"", "", false}}); }

// A lone slash reports a change although its text is the same, because a trailing slash is always
// reported. A relative path that cancels out gives empty text rather than a dot. For a/../.. the
// first pair of dots removes a and the second has nothing left to remove, so it is kept; under a
// root it is dropped instead, as in /../a.
TEST(Transformations, NormalisePath) {
  const std::vector<Case> cases = {
      {"/a/./b/../c/", "/a/c/", true},
      {"/", "/", true},
      {"./", "", true},
      {".", "", true},
      {"../x", "../x", false},
      {"/a/b", "/a/b", false},
      {"a//b", "a/b", true},
      {"/../a", "/a", true},
      {"a/../..", "..", true},
      {"../../a/..", "../..", true},
      {"/a/..", "/", true},
      {"a/..", "", true},
      {"//", "/", true},
      {"/abcdef//x", "/abcdef/x", true},  // "//" across an eight-byte boundary
      {"/abcdefghijklmn/../x.y", "/x.y", true},
      {"../../abcdefgh/.hidden/f.txt", "../../abcdefgh/.hidden/f.txt", false},
      {"/abcdefgh/ijklmnop/qrstu", "/abcdefgh/ijklmnop/qrstu", false},
      {"", "", false},
  };
  RunTable("normalisePath", cases);
  RunTable("normalizePath", cases);
}

// Without a backslash the work goes straight to normalisePath, so /a/b reports no change. In the
// first row the slashed copy is already clean and has to be moved into the buffer, or the result
// would point into a destroyed local string. A drive such as c: is treated as an ordinary element.
TEST(Transformations, NormalisePathWin) {
  const std::vector<Case> cases = {
      {"a\\b", "a/b", true},  // the slash replacement alone is a change
      {"\\a\\..\\b\\", "/b/", true},
      {"c:\\x\\.\\y", "c:/x/y", true},
      {"/a/./b", "/a/b", true},
      {"/a/b", "/a/b", false},
      {"", "", false},
  };
  RunTable("normalisePathWin", cases);
  RunTable("normalizePathWin", cases);
}

// A double dash or a hash cuts off the rest of the text, and an unclosed comment leaves one blank
// in its place. In the row with two adjacent comments, the slash that follows the first closer is
// copied unexamined, so the second opener is never recognised and its text stays.
TEST(Transformations, RemoveComments) {
  RunTable("removeComments", {
                                 {"a/*x*/b", "ab", true},
                                 {"a/*x*/", "a", true},  // no padding byte is left behind
                                 {"a -- b", "a ", true},
                                 {"x/*y", "x ", true},
                                 {"a#b", "a", true},
                                 {"a<!--x-->bc", "abc", true},
                                 {"a/*x*//*y*/b", "a/*y*/b", true},  // the byte after a closer is not examined
                                 {"a-b/c", "a-b/c", false},
                                 {"", "", false},
                             });
}

// Only the comment markers go and the text between them stays. A single dash, slash or star is not
// a marker.
TEST(Transformations, RemoveCommentsChar) {
  RunTable("removeCommentsChar", {
                                     {"a/*b*/c", "abc", true},
                                     {"<!--x-->", "x", true},
                                     {"a--b#c", "abc", true},
                                     {"a-b/c*d", "a-b/c*d", false},
                                 });
}

// A whole comment becomes one blank, whether it is closed or runs to the end, and a closer without
// an opener is left alone.
TEST(Transformations, ReplaceComments) {
  RunTable("replaceComments", {
                                  {"a/*x*/b/*y", "a b ", true},
                                  {"/**/", " ", true},
                                  {"a*/b", "a*/b", false},
                              });
}

// Without the s suffix the literals would end at their first NUL. removeNulls reports a change
// even for abc; replaceNulls does so only when it finds a NUL, and it keeps the length.
TEST(Transformations, Nulls) {
  RunTable("removeNulls", {{"abc", "abc", true}, {"a\0b\0"s, "ab", true}, {""s, "", true}});
  RunTable("replaceNulls", {{"abc", "abc", false}, {"a\0b\0"s, "a b ", true}});
}

// Unicode spaces count as well: U+00A0, U+3000, U+0085 and U+200A. The literals are split after
// such a sequence because a hex escape would otherwise take in a following letter such as b or c.
TEST(Transformations, RemoveWhitespace) {
  RunTable("removeWhitespace", {
                                   {"a b\tc\r\n", "abc", true},
                                   {"a\xc2\xa0" "b\xe3\x80\x80" "c\xc2\x85", "abc", true},
                                   {"\xe2\x80\x8a" "x", "x", true},
                                   {"a\xff", "a\xef\xbf\xbd", true},  // the replacement alone is a change too
                                   {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
                                   {"", "", false},
                               });
}

// Only the six ASCII white-space bytes are trimmed, so a trailing 0xA0 stays. Text made of blanks
// alone trims to nothing.
TEST(Transformations, Trims) {
  RunTable("trim", {{" \t a b \r\n\f\v", "a b", true}, {"ab", "ab", false}, {"   ", "", true}, {"", "", false}});
  RunTable("trimLeft", {{"  a ", "a ", true}, {"a ", "a ", false}});
  RunTable("trimRight", {{"  a ", "  a", true}, {" a", " a", false}, {"a\xa0", "a\xa0", false}});
}

// A percent sign or a plus is enough to report a change, even when nothing is decoded. After a
// percent sign that starts no escape, reading goes on at the next byte, so %%41 gives %A. The %u
// form is not known to this function and passes through.
TEST(Transformations, URLDecode) {
  RunTable("urlDecode", {
                            {"a%2", "a%2", true},
                            {"%zz", "%zz", true},
                            {"%", "%", true},
                            {"100%", "100%", true},
                            {"a+b", "a b", true},
                            {"%41%4a%4A", "AJJ", true},
                            {"%%41", "%A", true},
                            {"%u0041", "%u0041", true},
                            {"%00", "\0"s, true},
                            {"plain", "plain", false},
                        });
}

// The full-width shift ends at 0x5E: ff5E becomes 0x7E, but ff5f keeps its low byte 0x5F. A %u
// without four hex digits stays as text, and an ordinary escape directly behind it is still
// decoded.
TEST(Transformations, URLDecodeUni) {
  RunTable("urlDecodeUni", {
                               {"%uFF21", "A", true},
                               {"%u0041", "A", true},
                               {"%U0041%41", "AA", true},
                               {"%uff01%uFF5E%uff5f", "!\x7e\x5f", true},
                               {"%u004", "%u004", true},  // too short
                               {"%u%41", "%uA", true},
                               {"%u12zz", "%u12zz", true},
                               {"a+%2", "a %2", true},
                               {"plain", "plain", false},
                           });
}

// Escapes are written with lower-case digits and a blank becomes a plus. The star is kept, while
// dash and slash are encoded.
TEST(Transformations, URLEncode) {
  RunTable("urlEncode", {
                            {"a b-c", "a+b%2dc", true},
                            {"AZaz09*", "AZaz09*", false},
                            {"\xff/", "%ff%2f", true},
                            {"", "", false},
                        });
}

// Four digits are the minimum, not a fixed width: U+1F600 takes five and U+10FFFF six. An invalid
// byte is written as the replacement character, fffd.
TEST(Transformations, UTF8ToUnicode) {
  RunTable("utf8toUnicode", {
                                {"\xc3\xa9", "%u00e9", true},
                                {"\xff", "%ufffd", true},
                                {"a\xe2\x82\xac" "b", "a%u20acb", true},
                                {"\xf0\x9f\x98\x80", "%u1f600", true},
                                {"\xf4\x8f\xbf\xbf", "%u10ffff", true},
                                {"ascii", "ascii", false},
                            });
}

// Every decoder hands back the input itself when it has nothing to do.
TEST(Transformations, NothingToDoCopiesNothing) {
  // Free of anything the listed functions act on: no capitals, blanks, escapes or comment markers.
  const std::string plain = "the_quick_brown_fox_jumps_over_13_lazy_dogs";
  // Functions that always write their output, such as hexEncode and length, have no place in this
  // list.
  for (const char* name : {"none", "cmdLine", "compressWhitespace", "cssDecode", "escapeSeqDecode",
                           "htmlEntityDecode", "jsDecode", "lowercase", "normalisePath", "removeComments",
                           "removeCommentsChar", "removeNulls", "removeWhitespace", "replaceComments",
                           "replaceNulls", "trim", "urlDecode", "urlDecodeUni", "utf8toUnicode"}) {
    std::string buffer;
    // Comparing with a std::string compares the text; two const char pointers would be compared as
    // addresses.
    std::string_view in = name == std::string("normalisePath") ? std::string_view("/a/b/c") : plain;
    Result r = GetTransformation(name).fn(in, buffer);
    // Equal pointers prove that the view is the input itself; equal text would also pass for a
    // copy. The change report is not checked, since lowercase and removeNulls set it even here.
    EXPECT_EQ(r.value.data(), in.data()) << name;
    EXPECT_EQ(r.value.size(), in.size()) << name;
  }
}

// The thirty built-in names, written out here instead of read from the registry, so a name that
// goes missing there fails the sweeps below.
const std::vector<std::string>& AllNames() {
  static const std::vector<std::string> names = {
      "base64Decode",     "cmdLine",          "compressWhitespace", "cssDecode",      "escapeSeqDecode",
      "hexEncode",        "htmlEntityDecode", "jsDecode",           "length",         "lowercase",
      "md5",              "none",             "normalisePath",      "normalisePathWin", "normalizePath",
      "normalizePathWin", "removeComments",   "removeCommentsChar", "removeNulls",    "removeWhitespace",
      "replaceComments",  "replaceNulls",     "sha1",               "trim",           "trimLeft",
      "trimRight",        "urlDecode",        "urlDecodeUni",       "urlEncode",      "utf8toUnicode"};
  return names;
}

// Escape starts, markers and bad bytes cut at every position: no function
// may read or write out of bounds (run under the sanitizers), and every
// output is either a part of the input or the buffer's text.
TEST(Transformations, TruncatedAndMixedInputsStayInBounds) {
  // Mixes escape starts, comment markers, digits and incomplete UTF-8. The NUL is appended as a
  // char.
  const std::string alphabet = "%uU+\\&#;x/.*-<!>0fF9aZ \t\n\xff\xc3\xa9\xe2"s + '\0';
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::string> inputs = {"%u", "%uF", "%uFF2", "\\u00", "\\x4", "&#", "&#x", "&am", "/*", "<!-", "\\"};
  for (int k = 0; k < 400; ++k) {
    // Lengths run from 0 to 23, which covers empty text, texts shorter than one eight-byte word
    // and texts with a tail after one or two words.
    std::string s(next() % 24, ' ');
    // The low bits of this kind of generator repeat with a short period, so they are shifted out
    // before the character is picked.
    for (char& ch : s) ch = alphabet[(next() >> 8) % alphabet.size()];
    inputs.push_back(s);
  }
  for (const auto& name : AllNames()) {
    Transformation fn = GetTransformation(name).fn;
    ASSERT_NE(fn, nullptr) << name;
    for (const auto& in : inputs) {
      // The input lives on the heap with nothing after it.
      auto owned = std::make_unique<char[]>(in.size() + 1);
      std::memcpy(owned.get(), in.data(), in.size());
      std::string_view view(owned.get(), in.size());
      std::string buffer;
      Result r = fn(view, buffer);
      // Any stretch within the input is allowed, since the trims return a part of it. A result in
      // the buffer must cover the buffer exactly.
      bool in_input = r.value.data() >= view.data() && r.value.data() + r.value.size() <= view.data() + view.size();
      bool in_buffer = r.value.data() == buffer.data() && r.value.size() == buffer.size();
      EXPECT_TRUE(in_input || in_buffer || r.value.empty() || name == "md5" || name == "sha1") << name;
      // Checked in this direction only: a reported change does not promise a different output, but
      // a report of no change promises the same one.
      if (!r.changed) {
        EXPECT_EQ(r.value, view) << name << " reports no change for an output that differs";
      }
    }
  }
}

// Holds just the functions that depart from the usual answer, which is empty output and no change.
// The digests are handled apart, by size.
TEST(Transformations, EmptyInput) {
  const std::map<std::string, std::pair<std::string, bool>> special = {
      {"base64Decode", {"", true}}, {"hexEncode", {"", true}},   {"length", {"0", true}},
      {"lowercase", {"", true}},    {"removeNulls", {"", true}},
  };
  for (const auto& name : AllNames()) {
    std::string buffer;
    Result r = GetTransformation(name).fn("", buffer);
    if (name == "md5" || name == "sha1") {
      EXPECT_EQ(r.value.size(), name == "md5" ? 16u : 20u);
      continue;
    }
    auto it = special.find(name);
    std::string want = it == special.end() ? "" : it->second.first;
    bool changed = it == special.end() ? false : it->second.second;
    EXPECT_EQ(std::string(r.value), want) << name;
    EXPECT_EQ(r.changed, changed) << name;
  }
}

// The error must show the name in the caller's own spelling, although the search uses the lowered
// form.
TEST(Registry, LookupIgnoresCase) {
  EXPECT_EQ(GetTransformation("URLDECODE").fn, &URLDecode);
  EXPECT_EQ(GetTransformation("normalizePathWin").fn, GetTransformation("normalisePathWin").fn);
  Lookup bad = GetTransformation("base64Encode");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "invalid transformation name \"base64Encode\"");
  EXPECT_EQ(GetTransformation("sqlHexDecode").error, "invalid transformation name \"sqlHexDecode\"");
}

// The full match makes the list exact: an additional, missing or misplaced name fails it.
TEST(Registry, StartUpLineListsTheThirtyNamesInOrder) {
  const std::string line = RegistryLine();
  const std::vector<std::string> names = {
      "base64decode",     "cmdline",          "compresswhitespace", "cssdecode",      "escapeseqdecode",
      "hexencode",        "htmlentitydecode", "jsdecode",           "length",         "lowercase",
      "md5",              "none",             "normalisepath",      "normalisepathwin", "normalizepath",
      "normalizepathwin", "removecomments",   "removecommentschar", "removenulls",    "removewhitespace",
      "replacecomments",  "replacenulls",     "sha1",               "trim",           "trimleft",
      "trimright",        "urldecode",        "urldecodeuni",       "urlencode",      "utf8tounicode"};
  std::string pattern = "----- All Transformations----- map\\[";
  for (size_t i = 0; i < names.size(); ++i) pattern += (i ? " " : "") + names[i] + ":0x[0-9a-f]+";
  pattern += "\\]\n";
  EXPECT_TRUE(re2::RE2::FullMatch(line, pattern)) << line;

  char address[32];
  // The blank at the end belongs to the search text, so an address that merely begins with the
  // right digits does not match.
  std::snprintf(address, sizeof address, "urldecode:0x%" PRIxPTR " ", reinterpret_cast<uintptr_t>(&URLDecode));
  EXPECT_NE(line.find(address), std::string::npos);
  // Both spellings of a path normaliser show one function.
  auto addr = [&](const std::string& name) {
    // The blank and the colon around the name keep normalisepath from matching normalisepathwin.
    // They are also the 2 added to reach the address, which ends at the next blank or the closing
    // bracket. The first name in the line follows a bracket, so it cannot be looked up this way.
    size_t at = line.find(" " + name + ":");
    size_t start = at + name.size() + 2;
    return line.substr(start, line.find_first_of(" ]", start) - start);
  };
  EXPECT_EQ(addr("normalisepath"), addr("normalizepath"));
  EXPECT_EQ(addr("normalisepathwin"), addr("normalizepathwin"));
}

// The line is printed before main runs: it is the first thing a program
// linked with the registry writes.
TEST(Registry, StartUpLineIsPrintedFirst) {
  char self[4096];
  // readlink writes no terminating NUL, so one byte is held back for it. A failure gives -1, which
  // the assertion catches before it is used as an index.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // Listing instead of running the tests keeps the child from starting a child of its own. The
  // quotes allow blanks in the program's path.
  const std::string command = "'" + std::string(self) + "' --gtest_list_tests --gtest_filter=None.None 2>/dev/null";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  // The output is read to its end before pclose, so the child is not cut off while still writing.
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, child)) out.append(chunk, n);
  pclose(child);
  // Without a newline, find gives npos and adding 1 wraps to 0, so first is empty and the match
  // fails.
  std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_TRUE(re2::RE2::FullMatch(first, "----- All Transformations----- map\\[base64decode:0x[0-9a-f]+ .* "
                                         "utf8tounicode:0x[0-9a-f]+\\]\n"))
      << out;
}

// The added entry stays for the rest of the process, so this test has to run after the one that
// matches the exact list of names.
TEST(Registry, RegisterReplacesByLowerCaseName) {
  auto upper = [](std::string_view in, std::string& buffer) -> Result {
    buffer.assign(in);
    for (char& c : buffer) c = char(std::toupper(static_cast<unsigned char>(c)));
    return {buffer, true, {}};
  };
  // The plus turns the lambda, which captures nothing, into the plain function pointer the
  // registry stores.
  Register("TestUpper", +upper);
  Lookup t = GetTransformation("testupper");
  ASSERT_TRUE(t.ok());
  std::string buffer;
  EXPECT_EQ(t.fn("ab", buffer).value, "AB");
  // Another letter case, but the same key, so this replaces the entry. The earlier lookup in t
  // still holds the old function, hence the new lookup below.
  Register("TESTUPPER", &None);
  EXPECT_EQ(GetTransformation("TestUpper").fn, &None);
}

}  // namespace
}  // namespace brackwin::transformations
