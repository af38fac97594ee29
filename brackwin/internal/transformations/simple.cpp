// none, length, hexEncode, removeNulls, replaceNulls and the trims.
#include <charconv>
#include <cstring>

#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"

namespace brackwin::transformations {

namespace {

// The six white-space bytes of C's isspace.
inline bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Result None(std::string_view input, std::string&) { return {input, false, {}}; }

// Counts bytes, not characters: a two-byte UTF-8 letter gives 2.
Result Length(std::string_view input, std::string& buffer) {
  // A 64-bit size has at most 20 decimal digits, so to_chars cannot run out of room. It writes no
  // NUL, so r.ptr marks the end.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, input.size());
  buffer.assign(digits, r.ptr);
  return {buffer, true, {}};
}

Result HexEncode(std::string_view input, std::string& buffer) {
  // Sized first, so the loop can write through a raw pointer. Byte 0x01 becomes 01, with its
  // leading zero.
  buffer.resize(input.size() * 2);
  char* out = buffer.data();
  for (unsigned char c : input) {
    *out++ = hex::kLowerDigits[c >> 4];
    *out++ = hex::kLowerDigits[c & 0xF];
  }
  return {buffer, true, {}};
}

Result RemoveNulls(std::string_view input, std::string& buffer) {
  size_t first = input.find('\0');
  if (first == std::string_view::npos) return {input, true, {}};
  buffer.resize(input.size());
  char* out = buffer.data();
  std::memcpy(out, input.data(), first);
  char* o = out + first;
  // Each byte is stored, but the write position moves only past non-null ones, so the next byte
  // overwrites a null. For a, NUL, b, NUL: first is 1, b lands at index 1, the last NUL at index
  // 2, and the resize to 2 leaves ab.
  for (size_t i = first + 1; i < input.size(); ++i) {
    char c = input[i];
    *o = c;
    o += c != '\0';
  }
  buffer.resize(size_t(o - out));
  return {buffer, true, {}};
}

Result ReplaceNulls(std::string_view input, std::string& buffer) {
  size_t first = input.find('\0');
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input);
  for (size_t i = first; i < buffer.size(); ++i)
    if (buffer[i] == '\0') buffer[i] = ' ';
  return {buffer, true, {}};
}

Result Trim(std::string_view input, std::string&) {
  size_t b = 0, e = input.size();
  while (b < e && IsCSpace(input[b])) ++b;
  while (e > b && IsCSpace(input[e - 1])) --e;
  // A value of blanks only moves b up to e and gives an empty view. The buffer is not used.
  return {input.substr(b, e - b), e - b != input.size(), {}};
}

Result TrimLeft(std::string_view input, std::string&) {
  size_t b = 0;
  while (b < input.size() && IsCSpace(input[b])) ++b;
  return {input.substr(b), b != 0, {}};
}

Result TrimRight(std::string_view input, std::string&) {
  size_t e = input.size();
  while (e > 0 && IsCSpace(input[e - 1])) --e;
  return {input.substr(0, e), e != input.size(), {}};
}

}  // namespace brackwin::transformations
