// base64Decode: standard alphabet, padding required; CR and LF inside are
// skipped. Malformed input is returned as it was, reported unchanged.
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  size_t i = 0;
  auto next = [&](unsigned char& c) {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
    if (i == in.size()) return false;
    c = in[i++];
    return true;
  };
  for (;;) {
    unsigned char q[4];
    int v[4];
    if (!next(q[0])) return true;  // clean end between quanta
    int n = 1;
    while (n < 4 && next(q[n])) ++n;
    if (n < 4) return false;  // a quantum cut short
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (q[k] == '=') {
        if (k < 2) return false;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding inside the quantum
      v[k] = Sextet(q[k]);
      if (v[k] < 0) return false;
    }
    uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(char(bits >> 16));
    if (pad < 2) out.push_back(char(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(char(bits & 0xFF));
    if (pad) {
      // Only line breaks may follow the padding.
      unsigned char c;
      return !next(c);
    }
  }
}

}  // namespace

Result Base64Decode(std::string_view input, std::string& buffer) {
  if (!Decode(input, buffer)) return {input, false, {}};
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
