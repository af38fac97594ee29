// compressWhitespace and removeWhitespace.
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/strings/utf8.h"
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/scan.h"

namespace brackwin::transformations {

namespace {

// The bytes compressWhitespace treats as white space (byte-wise, as rules
// written for it expect, also inside multi-byte characters).
inline bool IsSpaceByte(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

}  // namespace

Result CompressWhitespace(std::string_view input, std::string& buffer) {
  const size_t n = input.size();
  // Nothing to do unless there is a run of two or a lone white-space byte
  // other than the blank.
  auto candidates = [](uint64_t w) { return scan::Below(w, 0x21) | scan::High(w); };
  size_t first = 0;
  for (;; ++first) {
    first = scan::Find(input, first, candidates, IsSpaceByte);
    if (first == n) return {input, false, {}};
    if (input[first] != ' ' || (first + 1 < n && IsSpaceByte(input[first + 1]))) break;
  }
  // Runs only shrink.
  buffer.resize(n);
  char* out = buffer.data();
  std::memcpy(out, input.data(), first);
  char* o = out + first;
  bool in_run = false;
  for (size_t i = first; i < n; ++i) {
    unsigned char c = input[i];
    if (!IsSpaceByte(c)) {
      *o++ = char(c);
      in_run = false;
    } else if (!in_run) {
      *o++ = ' ';
      in_run = true;
    }
  }
  buffer.resize(size_t(o - out));
  return {buffer, true, {}};
}

Result RemoveWhitespace(std::string_view input, std::string& buffer) {
  // The first byte that is ASCII white space or starts a character (or an
  // invalid byte) that changes.
  size_t first = 0;
  for (; first < input.size();) {
    unsigned char c = input[first];
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
      ++first;
      continue;
    }
    strings::Rune r = strings::DecodeRune(input, first);
    if (r.invalid() || strings::IsWhiteSpace(r.value)) break;
    first += r.width;
  }
  if (first == input.size()) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  for (size_t i = first; i < input.size();) {
    unsigned char c = input[i];
    if (c < 0x80) {
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) buffer.push_back(char(c));
      ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(input, i);
    if (!strings::IsWhiteSpace(r.value)) strings::AppendRune(buffer, r.value);
    i += r.width;
  }
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
