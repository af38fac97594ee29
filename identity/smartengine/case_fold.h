// Comparison of texts without regard to letter case, by Unicode's simple
// case folding (one code point to one code point; "ß" stays "ß", "K" the
// Kelvin sign equals "k"). ASCII letters take a fast path; other code
// points are folded through a table generated from CaseFolding.txt
// (gen_case_fold_table.py beside this file). A byte that is not part of
// valid UTF-8 equals only the same byte.
#pragma once

#include <string_view>

namespace dorrik {

// The simple case folding of one code point (itself when it has none).
char32_t SimpleCaseFold(char32_t c);

// Whether the two texts are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace dorrik
