/*
 * Compares two texts one code point at a time after folding both: by arithmetic for ASCII, by
 * table search for the rest.
 */
#include "identity/smartengine/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "identity/smartengine/utf8.h"

namespace dorrik {
namespace {

struct FoldRow {
  char32_t from;
  char32_t to;
};

// Rows must be sorted by `from`, since the lookup is a binary search.
constexpr FoldRow kFold[] = {
#include "identity/smartengine/case_fold_table.inc"
};

}  // namespace

char32_t SimpleCaseFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(kFold), std::end(kFold), c,
                             [](const FoldRow& r, char32_t v) { return r.from < v; });
  return (it != std::end(kFold) && it->from == c) ? it->to : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions, because equal characters may differ in length: "k" takes one byte, the
  // Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    // The OR stays below 0x80 only when both bytes are ASCII.
    if ((x | y) < 0x80) {
      if (x != y && SimpleCaseFold(x) != SimpleCaseFold(y)) return false;
      ++i;
      ++j;
      continue;
    }
    const utf8::Decoded da = utf8::DecodeAt(a, i);
    const utf8::Decoded db = utf8::DecodeAt(b, j);
    if (da.len == 0 || db.len == 0) {
      // A stray byte matches only itself.
      if (da.len != db.len || x != y) return false;
      ++i;
      ++j;
      continue;
    }
    if (da.c != db.c && SimpleCaseFold(da.c) != SimpleCaseFold(db.c)) return false;
    i += da.len;
    j += db.len;
  }
  // Leftover bytes on either side mean unequal, as with "ab" and "abc".
  return i == a.size() && j == b.size();
}

}  // namespace dorrik
