// The backslash-escape decoders: cssDecode, escapeSeqDecode and jsDecode.
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"

namespace brackwin::transformations {

namespace {

inline bool IsOctal(unsigned char c) { return c >= '0' && c <= '7'; }

// The control character of a C escape letter, or 0.
inline char CEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

// The caller must have checked both digits with hex::Is. "41" gives 4 << 4 | 1 = 0x41, 'A'.
inline int TwoHex(const char* d) { return hex::Value(d[0]) << 4 | hex::Value(d[1]); }

}  // namespace

// Each escape of one to six hex digits yields a single byte, whatever the number of digits.
Result CssDecode(std::string_view input, std::string& buffer) {
  size_t first = input.find('\\');
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  const size_t n = input.size();
  for (size_t i = first; i < n;) {
    if (input[i] != '\\') {
      buffer.push_back(input[i++]);
      continue;
    }
    if (i + 1 == n) break;  // a trailing backslash is dropped
    size_t digits = 0;
    while (digits < 6 && i + 1 + digits < n && hex::Is(input[i + 1 + digits])) ++digits;
    if (digits == 0) {
      // "\\\n" is a line continuation; any other escaped byte stands for itself.
      if (input[i + 1] != '\n') buffer.push_back(input[i + 1]);
      i += 2;
      continue;
    }
    const char* d = input.data() + i + 1;
    char out;
    // Two or three digits use the last two, so "\\141" gives 0x41, 'A'. Four go through
    // hex::FullWidth whole. Five or six do so with their last four if the digits before are zeros;
    // otherwise the last two count, and "\\12341" also gives 'A'.
    switch (digits) {
      case 1: out = char(hex::Value(d[0])); break;
      case 2: case 3: out = char(TwoHex(d + digits - 2)); break;
      case 4: out = hex::FullWidth(d); break;
      case 5: out = d[0] == '0' ? hex::FullWidth(d + 1) : char(TwoHex(d + 3)); break;
      default: out = (d[0] == '0' && d[1] == '0') ? hex::FullWidth(d + 2) : char(TwoHex(d + 4)); break;
    }
    buffer.push_back(out);
    i += 1 + digits;
    // One white-space byte ends the escape and belongs to it.
    if (i < n) {
      // The space lets a hex letter follow an escape: "\\41 b" gives "Ab", while "\\41b" is read
      // as three digits and gives 0x1B. Of a CR LF pair just the CR is taken.
      char c = input[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') ++i;
    }
  }
  return {buffer, true, {}};
}

Result EscapeSeqDecode(std::string_view input, std::string& buffer) {
  size_t first = input.find('\\');
  // With the first backslash as the last byte there is nothing to decode, so the input goes back
  // unchanged.
  if (first == std::string_view::npos || first + 1 == input.size()) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  const size_t n = input.size();
  for (size_t i = first; i < n;) {
    if (input[i] != '\\' || i + 1 == n) {  // a trailing backslash stays
      buffer.push_back(input[i++]);
      continue;
    }
    char c = input[i + 1];
    // CEscape returns 0 for no match, which cannot be confused with a decoded NUL: "\\0" is left
    // to the octal branch.
    if (char ctl = CEscape(c)) {
      buffer.push_back(ctl);
      i += 2;
    } else if ((c == 'x' || c == 'X') && i + 3 < n && hex::Is(input[i + 2]) && hex::Is(input[i + 3])) {
      buffer.push_back(char(TwoHex(input.data() + i + 2)));
      i += 4;
    } else if (IsOctal(c)) {
      int v = 0;
      size_t j = i + 1;
      while (j < n && j < i + 4 && IsOctal(input[j])) v = v * 8 + (input[j++] - '0');
      // Three octal digits can reach 511, so values above 255 are capped: "\\777" gives 0xFF,
      // "\\101" gives 65, 'A'.
      buffer.push_back(v > 0377 ? char(0xFF) : char(v));
      i = j;
    } else {
      // \\, \?, \' and \" stand for the character; so does any other byte
      // after a backslash, the backslash being dropped.
      buffer.push_back(c);
      i += 2;
    }
  }
  return {buffer, true, {}};
}

Result JsDecode(std::string_view input, std::string& buffer) {
  size_t first = input.find('\\');
  if (first == std::string_view::npos || first + 1 == input.size()) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  const size_t n = input.size();
  for (size_t i = first; i < n;) {
    if (input[i] != '\\' || i + 1 == n) {  // a trailing backslash stays
      buffer.push_back(input[i++]);
      continue;
    }
    char c = input[i + 1];
    if (c == 'u' && i + 5 < n && hex::Is(input[i + 2]) && hex::Is(input[i + 3]) && hex::Is(input[i + 4]) &&
        hex::Is(input[i + 5])) {
      buffer.push_back(hex::FullWidth(input.data() + i + 2));
      i += 6;
    } else if (c == 'x' && i + 3 < n && hex::Is(input[i + 2]) && hex::Is(input[i + 3])) {
      buffer.push_back(char(TwoHex(input.data() + i + 2)));
      i += 4;
    } else if (IsOctal(c)) {
      size_t count = 1;
      while (count < 3 && i + 1 + count < n && IsOctal(input[i + 1 + count])) ++count;
      // "\\377" keeps three digits and gives 255. "\\777" keeps two, giving 63, '?', and the last
      // '7' is then copied as text.
      if (count == 3 && c > '3') count = 2;  // keep the value within a byte
      int v = 0;
      for (size_t k = 0; k < count; ++k) v = v * 8 + (input[i + 1 + k] - '0');
      buffer.push_back(char(v));
      i += 1 + count;
    } else if (char ctl = CEscape(c)) {
      buffer.push_back(ctl);
      i += 2;
    } else {
      // An unknown or incomplete escape loses its backslash and keeps the character, so "\\X41"
      // becomes "X41".
      buffer.push_back(c);
      i += 2;
    }
  }
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
