// Small text helpers shared by the operators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brackwin::operators {

// Trims Unicode white space (ASCII blanks, NEL, NBSP and the Z* spaces)
// from both ends.
std::string_view TrimSpace(std::string_view s);

// Reads a signed decimal integer: an optional sign and digits only.
// Anything else gives 0; values beyond int64 saturate at the nearest limit.
inline int64_t ParseIntOrZero(std::string_view s);
// ParseIntOrZero's general case, out of line.
int64_t ParseIntOrZeroSlow(std::string_view s);
inline int64_t ParseIntOrZero(std::string_view s) {
  // Most values compared are one digit (levels, counts, flags); a lone
  // sign or other byte is no number.
  if (s.size() == 1) {
    const unsigned d = static_cast<unsigned char>(s[0]) - unsigned{'0'};
    return d <= 9 ? d : 0;
  }
  return ParseIntOrZeroSlow(s);
}

// Strict form: false for text that is not an integer (out-of-range values
// saturate and still count as integers). `error` gets a parse error text.
bool ParseInt(std::string_view s, int64_t* out, std::string* error);

// haystack.find(needle): the same first position, or npos. Candidates are
// the positions whose first, second and last bytes match, tested sixteen
// or eight at a time, so that a needle whose first byte is common in the haystack (the
// "/name/" lists of restricted headers) costs little more than a scan.
size_t FindText(std::string_view haystack, std::string_view needle);

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// No byte of `s` is 0x80 or above; tested eight bytes a step.
bool IsAscii(std::string_view s);

}  // namespace brackwin::operators
