// Bytes a match cannot do without: a conservative reading of an RE2
// pattern that yields clauses, each a set of ASCII bytes of which every
// text the pattern matches contains at least one, and the fewest bytes
// any match spans.
//
// RE2's own literal analysis gives up on expressions made of character
// classes and short alternatives ("[;|&`]", "\$\(", "<[a-z]"), which are
// common in attack signatures; a short value without any of those bytes
// still cannot match. The reading is deliberately coarse so that it stays
// sound: letters always count in both cases (whatever the flags), negated
// classes are complemented before folding, anything that may match the
// empty string constrains nothing, a character that may be a non-ASCII
// one (a negated class, \W, a class with a wide member) constrains
// nothing either, and any syntax not understood yields no clauses at all.
// Callers must still let through the texts in which case folding makes a
// non-ASCII character an ASCII letter.
#pragma once

#include <bitset>
#include <string_view>
#include <vector>

namespace brackwin::operators {

using ByteSet = std::bitset<128>;

struct RequiredBytes {
  std::vector<ByteSet> clauses;  // the most selective first
  size_t min_length = 0;         // no match is shorter
};

// At most `max_clauses` clauses; nothing (no clauses, length 0) when the
// pattern holds syntax not understood.
RequiredBytes ReadRequiredBytes(std::string_view pattern, size_t max_clauses);

}  // namespace brackwin::operators
