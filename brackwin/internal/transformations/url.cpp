// urlDecode, urlDecodeUni and urlEncode.
#include <cstring>

#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"
#include "brackwin/internal/transformations/scan.h"

namespace brackwin::transformations {

namespace {

inline bool PercentOrPlus(unsigned char c) { return c == '%' || c == '+'; }
// The word-wide form of PercentOrPlus, which lets a scan test eight bytes at once; both must
// accept the same characters.
inline uint64_t PercentOrPlusMask(uint64_t w) { return scan::Eq(w, '%') | scan::Eq(w, '+'); }

// Copies the text before the first '%' or '+' in one go, then decodes the rest in a single pass,
// so decoded output is never decoded again: "%2541" gives "%41". With kUnicode false, "%u0041"
// stays as written, since 'u' is no hex digit.
template <bool kUnicode>
Result Decode(std::string_view input, std::string& buffer) {
  const size_t n = input.size();
  size_t first = scan::Find(input, 0, PercentOrPlusMask, PercentOrPlus);
  // Without a '%' or '+' the input itself is returned and buffer is left untouched.
  if (first == n) return {input, false, {}};
  // Decoding never lengthens the value.
  buffer.resize(n);
  const char* in = input.data();
  char* out = buffer.data();
  std::memcpy(out, in, first);
  char* o = out + first;
  for (size_t i = first; i < n;) {
    if (!PercentOrPlus(in[i])) {
      // Skip long stretches eight bytes at a time; short ones byte by byte.
      if (i + 8 <= n && !PercentOrPlusMask(scan::Load(in + i))) {
        // o never gets ahead of the read position, so i + 8 <= n also keeps this eight-byte store
        // inside the buffer.
        scan::Store(o, scan::Load(in + i));
        o += 8;
        i += 8;
      } else {
        *o++ = in[i++];
      }
      continue;
    }
    if (in[i] == '+') {
      *o++ = ' ';
      ++i;
    } else if (kUnicode && i + 1 < n && (in[i + 1] | 0x20) == 'u') {
      // The last digit is at i + 5, so an escape starting at 0 needs at least six bytes. Otherwise
      // "%u" is copied and the bytes after it are read afresh.
      if (i + 5 < n && hex::Is(in[i + 2]) && hex::Is(in[i + 3]) && hex::Is(in[i + 4]) && hex::Is(in[i + 5])) {
        *o++ = hex::FullWidth(in + i + 2);
        i += 6;
      } else {
        *o++ = in[i];
        *o++ = in[i + 1];
        i += 2;
      }
    } else if (i + 2 < n && hex::Is(in[i + 1]) && hex::Is(in[i + 2])) {
      *o++ = char(hex::Value(in[i + 1]) << 4 | hex::Value(in[i + 2]));
      i += 3;
    } else {
      *o++ = '%';
      // Only the '%' is consumed, so "%%41" still decodes its second escape and gives "%A".
      ++i;
    }
  }
  buffer.resize(size_t(o - out));
  return {buffer, true, {}};
}

inline bool KeptByEncode(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*';
}

}  // namespace

Result URLDecode(std::string_view input, std::string& buffer) { return Decode<false>(input, buffer); }
Result URLDecodeUni(std::string_view input, std::string& buffer) { return Decode<true>(input, buffer); }

// input must not view buffer, whose storage may move when it is resized.
Result URLEncode(std::string_view input, std::string& buffer) {
  size_t first = 0;
  while (first < input.size() && KeptByEncode(input[first])) ++first;
  if (first == input.size()) return {input, false, {}};
  // Three bytes for each input byte is the worst case, "%xx" throughout; the final resize cuts off
  // what was not used.
  buffer.resize(input.size() * 3);
  char* out = buffer.data();
  std::memcpy(out, input.data(), first);
  out += first;
  for (size_t i = first; i < input.size(); ++i) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index: 0xE9 gives "%e9".
    unsigned char c = input[i];
    if (KeptByEncode(c)) {
      *out++ = char(c);
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = hex::kLowerDigits[c >> 4];
      *out++ = hex::kLowerDigits[c & 0xF];
    }
  }
  buffer.resize(size_t(out - buffer.data()));
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
