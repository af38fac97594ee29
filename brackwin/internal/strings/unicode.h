// Character classes and case mapping used by lookups, parsers and
// transformations. Case mapping is the Unicode simple (one code point to
// one code point) mapping; ASCII text never leaves the fast paths.
#pragma once

#include <string>
#include <string_view>

namespace brackwin::strings {

char32_t SimpleLower(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the blank U+0020.
bool IsPrint(char32_t r);

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t r);

// Lower-cases every character; bytes that are not valid UTF-8 become
// U+FFFD. ASCII input is lowered byte by byte.
std::string ToLower(std::string_view s);
// As ToLower, into `out` (which is overwritten).
void ToLowerInto(std::string_view s, std::string& out);
// True when ToLower(s) == s, decided without allocating.
bool IsLower(std::string_view s);

// Upper-cases a name for lookup in a table of ASCII names: ASCII letters
// and the two letters outside ASCII whose capitals are ASCII (dotless i and
// long s) are raised; every other character is kept, so such a name can
// never match an ASCII entry, exactly as under full upper-casing.
std::string ToUpperForLookup(std::string_view s);

}  // namespace brackwin::strings
