// lowercase: ASCII letters lowered byte by byte; text with any byte above
// 0x7F is lowered character by character (Unicode simple mapping), with
// bytes that are not valid UTF-8 written as U+FFFD. Always reported as a
// change.
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/scan.h"

namespace brackwin::transformations {

namespace {

inline bool UpperOrHigh(unsigned char c) { return (c >= 'A' && c <= 'Z') || c >= 0x80; }

}  // namespace

Result Lowercase(std::string_view input, std::string& buffer) {
  const size_t n = input.size();
  size_t first = scan::Find(
      input, 0, [](uint64_t w) { return scan::Upper(w) | scan::High(w); }, UpperOrHigh);
  if (first == n) return {input, true, {}};
  if (static_cast<unsigned char>(input[first]) < 0x80) {
    buffer.assign(input);
    char* p = buffer.data();
    size_t i = first & ~size_t(7);
    for (; i + 8 <= n; i += 8) {
      uint64_t w = scan::Load(p + i);
      if (scan::High(w)) goto unicode;
      scan::Store(p + i, w | (scan::Upper(w) >> 2));  // 0x80 >> 2 is the case bit
    }
    for (; i < n; ++i) {
      unsigned char c = p[i];
      if (c >= 0x80) goto unicode;
      if (c >= 'A' && c <= 'Z') p[i] = char(c + 32);
    }
    return {buffer, true, {}};
  }
unicode:
  strings::ToLowerInto(input, buffer);
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
