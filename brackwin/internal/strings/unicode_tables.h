// Unicode data tables behind unicode.h (generated; see gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brackwin::strings::tables {

struct CasePair {
  char32_t from;
  char32_t to;
};
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Code points above 0x7F whose simple lower-case mapping differs, ascending.
extern const CasePair kLower[];
extern const size_t kLowerCount;

// Inclusive ranges of printable code points, ascending.
extern const RuneRange kPrintable[];
extern const size_t kPrintableCount;

}  // namespace brackwin::strings::tables
