/*
 * Classifies characters and changes the case of UTF-8 texts. ASCII is decided by comparison; other
 * characters are decoded and, for lower-casing and printability, looked up by binary search in
 * tables that must stay sorted.
 */
#include "brackwin/internal/strings/unicode.h"

#include <algorithm>

#include "brackwin/internal/strings/unicode_tables.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::strings {

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* begin = tables::kLower;
  const auto* end = tables::kLower + tables::kLowerCount;
  const auto* it = std::lower_bound(begin, end, r, [](const tables::CasePair& p, char32_t v) { return p.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* begin = tables::kPrintable;
  const auto* end = tables::kPrintable + tables::kPrintableCount;
  // Finds the first range that starts after r; the range before it is the one that can hold r,
  // provided the ranges do not overlap.
  const auto* it = std::upper_bound(begin, end, r, [](char32_t v, const tables::RuneRange& g) { return v < g.lo; });
  if (it == begin) return false;
  --it;
  return r <= it->hi;
}

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The output is cleared before the input is read, so `s` must not view `out`.
void ToLowerInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  if (IsASCII(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : char(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // An invalid byte comes out as U+FFFD, so one byte becomes three.
    AppendRune(out, SimpleLower(r.value));
    i += r.width;
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  ToLowerInto(s, out);
  return out;
}

bool IsLower(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return false;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Invalid bytes count as not lower, since ToLower would replace them.
    if (r.invalid() || SimpleLower(r.value) != r.value) return false;
    i += r.width;
  }
  return true;
}

std::string ToUpperForLookup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back((c >= 'a' && c <= 'z') ? char(c - 32) : char(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Dotless i and long s have ASCII capitals; other non-ASCII characters, such as é, keep their
    // case.
    char32_t v = r.value == 0x131 ? U'I' : r.value == 0x17F ? U'S' : r.value;
    AppendRune(out, v);
    i += r.width;
  }
  return out;
}

}  // namespace brackwin::strings
