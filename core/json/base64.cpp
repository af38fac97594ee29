#include "core/json/base64.h"

#include <algorithm>
#include <cstdint>

namespace dorrik {

bool DecodeBase64Bounded(std::string_view in, size_t limit, std::string& out, std::string* error) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(std::min(limit, in.size() / 4 * 3));
  uint32_t acc = 0;
  int n = 0;      // sextets in the current quantum
  int pad = 0;    // '=' seen in the current quantum
  size_t quantum_start = 0;
  auto illegal = [&](size_t at) {
    *error = "illegal base64 data at input byte " + std::to_string(at);
    return false;
  };
  auto put = [&](char c) {
    if (out.size() < limit) out.push_back(c);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0 && pad == 0) quantum_start = i;
    if (c == '=') {
      if (n < 2) return illegal(i);
      ++pad;
      if (n + pad == 4) {
        if (n == 2) put(static_cast<char>(acc >> 4));
        else {
          put(static_cast<char>(acc >> 10));
          put(static_cast<char>((acc >> 2) & 0xff));
        }
        // Only line breaks may follow the padding.
        for (size_t j = i + 1; j < in.size(); ++j)
          if (in[j] != '\r' && in[j] != '\n') return illegal(j);
        return true;
      }
      continue;
    }
    if (pad > 0) return illegal(i);
    int v = value(c);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      put(static_cast<char>(acc >> 16));
      put(static_cast<char>((acc >> 8) & 0xff));
      put(static_cast<char>(acc & 0xff));
      acc = 0;
      n = 0;
    }
  }
  if (n != 0 || pad != 0) return illegal(quantum_start);
  return true;
}

}  // namespace dorrik
