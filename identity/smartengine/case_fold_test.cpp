#include "identity/smartengine/case_fold.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(CaseFoldTest, ComparesUnderSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ab", "AB", true},
      {"ab", "cd", false},
      {"ab", "abc", false},
      {"", "", true},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},            // été / ÉTÉ
      {"\xcf\x83", "\xce\xa3", true},                              // σ / Σ
      {"\xcf\x82", "\xce\xa3", true},                              // ς / Σ (S row)
      {"k", "\xe2\x84\xaa", true},                                 // k / the Kelvin sign
      {"\xc3\x9f", "ss", false},                                   // ß folds to ss only in full folding
      {"\xd0\x96", "\xd0\xb6", true},                              // Ж / ж
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},              // Deseret, four bytes
      {"a\xff", "A\xff", true},                                    // a stray byte equals itself
      {"a\xff", "a\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},                             // not the replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace dorrik
