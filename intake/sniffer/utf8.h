// Whether a text is well-formed UTF-8, as the protocol-buffers library
// requires of a string field: no overlong forms, no surrogates, nothing
// past U+10FFFF.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace dorrik {

inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most texts are all ASCII.
    if (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return false;
    if (c == 0xE0 && b(i + 1) < 0xA0) return false;
    if (c == 0xED && b(i + 1) >= 0xA0) return false;
    if (c == 0xF0 && b(i + 1) < 0x90) return false;
    if (c == 0xF4 && b(i + 1) >= 0x90) return false;
    i += n;
  }
  return true;
}

}  // namespace dorrik
