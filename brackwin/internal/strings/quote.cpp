/*
 * Writes a text as a double-quoted literal in one pass from left to right. Runs that need no
 * escape are copied whole; quote and backslash are handled as bytes, and the rest goes through
 * DecodeRune, which tells invalid bytes from characters to print or escape.
 */
#include "brackwin/internal/strings/quote.h"

#include <array>

#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::strings {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed number of digits, highest first and zeros included: 0x85 with four digits gives
// 0085.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Printable ASCII other than quote and backslash: written as it is.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII without quote or backslash goes in whole.
    size_t end = i;
    while (end < s.size() && kPlain[static_cast<unsigned char>(s[end])]) ++end;
    if (end != i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // One byte is consumed, so the byte after it gets its own chance to start a valid character.
    if (r.invalid()) {
      out.append("\\x");
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    i += r.width;
    if (r.value >= 0x80 && IsPrint(r.value)) {
      AppendRune(out, r.value);
      continue;
    }
    switch (r.value) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (r.value < 0x20 || r.value == 0x7F) {
          out.append("\\x");
          AppendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out.append("\\u");
          AppendHex(out, r.value, 4);
        } else {
          out.append("\\U");
          AppendHex(out, r.value, 8);
        }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace brackwin::strings
