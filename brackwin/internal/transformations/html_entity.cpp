// htmlEntityDecode: character references decoded as the HTML standard does
// in text content: named references from the HTML5 table (legacy names also
// without their semicolon), decimal and hexadecimal numeric references, the
// Windows-1252 remapping of 0x80-0x9F and U+FFFD for NUL, surrogates and
// values beyond U+10FFFF.
#include <algorithm>
#include <cstdint>

#include "brackwin/internal/strings/utf8.h"
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"
#include "brackwin/internal/transformations/html_entities.h"

namespace brackwin::transformations {

namespace {

// What numeric references 0x80-0x9F stand for (0 where the code point
// stays as it is).
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The table's stretch of names beginning with each letter, so a lookup
// searches a few dozen names instead of all of them.
struct FirstLetterIndex {
  uint16_t begin[128] = {};
  uint16_t end[128] = {};
  FirstLetterIndex() {
    for (size_t i = 0; i < html::kEntityCount; ++i) {
      auto c = static_cast<unsigned char>(html::kEntities[i].name[0]);
      if (end[c] == 0) begin[c] = static_cast<uint16_t>(i);
      end[c] = static_cast<uint16_t>(i + 1);
    }
  }
};

const html::Entity* FindEntity(std::string_view name) {
  static const FirstLetterIndex index;
  auto c = static_cast<unsigned char>(name[0]);
  if (c >= 128) return nullptr;
  const auto* begin = html::kEntities + index.begin[c];
  const auto* end = html::kEntities + index.end[c];
  const auto* it =
      std::lower_bound(begin, end, name, [](const html::Entity& e, std::string_view n) { return e.name < n; });
  return (it != end && it->name == name) ? it : nullptr;
}

inline bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the reference at s[i] == '&' into `out`; returns the bytes
// consumed, or 0 when there is no reference here.
size_t DecodeReference(std::string_view s, size_t i, std::string& out) {
  const size_t n = s.size();
  size_t j = i + 1;
  if (j < n && s[j] == '#') {
    ++j;
    bool is_hex = j < n && (s[j] == 'x' || s[j] == 'X');
    if (is_hex) ++j;
    size_t start = j;
    char32_t v = 0;
    while (j < n) {
      int d = is_hex ? hex::Value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      v = v * (is_hex ? 16 : 10) + char32_t(d);
      if (v > 0x10FFFF) v = 0x110000;  // saturate: any larger value reads the same
      ++j;
    }
    if (j == start) return 0;  // "&#" or "&#x" without digits stays
    if (j < n && s[j] == ';') ++j;
    if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80]) {
      v = kWindows1252[v - 0x80];
    } else if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      v = strings::kRuneError;
    }
    strings::AppendRune(out, v);
    return j - i;
  }
  size_t end = j;
  while (end < n && IsAlnum(s[end])) ++end;
  if (end == j) return 0;
  if (end < n && s[end] == ';') {
    if (const auto* e = FindEntity(s.substr(j, end + 1 - j))) {
      out.append(e->value);
      return end + 1 - i;
    }
  }
  // The longest legacy name that the text starts with.
  for (size_t len = std::min(end - j, html::kLongestLegacyName); len >= 2; --len) {
    if (const auto* e = FindEntity(s.substr(j, len))) {
      out.append(e->value);
      return 1 + len;
    }
  }
  return 0;
}

}  // namespace

Result HtmlEntityDecode(std::string_view input, std::string& buffer) {
  size_t first = input.find('&');
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  bool decoded = false;
  for (size_t i = first; i < input.size();) {
    if (input[i] != '&') {
      size_t next = input.find('&', i);
      if (next == std::string_view::npos) next = input.size();
      buffer.append(input.substr(i, next - i));
      i = next;
      continue;
    }
    size_t used = DecodeReference(input, i, buffer);
    if (used == 0) {
      buffer.push_back('&');
      ++i;
    } else {
      decoded = true;
      i += used;
    }
  }
  if (!decoded) return {input, false, {}};
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
