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
int64_t ParseIntOrZero(std::string_view s);

// Strict form: false for text that is not an integer (out-of-range values
// saturate and still count as integers). `error` gets a parse error text.
bool ParseInt(std::string_view s, int64_t* out, std::string* error);

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

}  // namespace brackwin::operators
