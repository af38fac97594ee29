// Hexadecimal helpers shared by the decoders.
#pragma once

#include <cstdint>

namespace brackwin::transformations::hex {

inline constexpr int8_t kNotHex = -1;

inline int Value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return kNotHex;
}
inline bool Is(unsigned char c) { return Value(c) != kNotHex; }

inline constexpr char kLowerDigits[] = "0123456789abcdef";

// The byte a four-digit escape stands for: the value of its last two
// digits, moved up by 0x20 when the first two are "ff" and the value lies in
// 0x01-0x5E, so that full-width forms U+FF01-U+FF5E read as their ASCII
// letters. `d` points at the four digits.
inline char FullWidth(const char* d) {
  int v = Value(d[2]) << 4 | Value(d[3]);
  bool ff = (d[0] | 0x20) == 'f' && (d[1] | 0x20) == 'f';
  if (ff && v >= 0x01 && v <= 0x5E) v += 0x20;
  return static_cast<char>(v);
}

}  // namespace brackwin::transformations::hex
