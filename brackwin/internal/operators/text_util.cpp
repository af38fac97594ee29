#include "brackwin/internal/operators/text_util.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "brackwin/internal/transformations/scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brackwin::operators {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t v;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back over at most four bytes to find the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, start, &cp);
    if (n == 0 || start + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

[[gnu::noinline, gnu::cold]] bool InvalidSyntax(std::string_view s, std::string* error) {
  if (error) *error = "parsing \"" + std::string(s) + "\": invalid syntax";
  return false;
}

// The digits past the first 18, where the magnitude may leave int64's
// range: each step is checked, and once out of range the rest is only
// checked for syntax. `m` is the magnitude so far; the result saturates.
[[gnu::noinline]] bool ParseLongTail(std::string_view s, size_t i, bool neg, uint64_t m, int64_t* out,
                                     std::string* error) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) {
      *out = 0;
      return InvalidSyntax(s, error);
    }
    if (!overflow) {
      if (m > (kLimit - d) / 10) {
        overflow = true;
      } else {
        m = m * 10 + d;
      }
    }
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (overflow) {
    *out = neg ? std::numeric_limits<int64_t>::min() : kMax;
  } else if (neg) {
    *out = static_cast<int64_t>(0 - m);  // 2^63 wraps to INT64_MIN
  } else {
    *out = m > uint64_t{kMax} ? kMax : static_cast<int64_t>(m);
  }
  return true;
}

}  // namespace

bool ParseInt(std::string_view s, int64_t* out, std::string* error) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) {
    *out = 0;
    return InvalidSyntax(s, error);
  }
  // Eighteen digits stay below 10^18 < 2^63: no step needs a range check.
  const size_t head_end = std::min(s.size(), i + 18);
  uint64_t m = 0;
  for (; i < head_end; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) {
      *out = 0;
      return InvalidSyntax(s, error);
    }
    m = m * 10 + d;
  }
  if (i < s.size()) return ParseLongTail(s, i, neg, m, out, error);
  *out = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  return true;
}

bool IsAscii(std::string_view s) {
  namespace scan = transformations::scan;
  return scan::Find(s, 0, scan::High, [](unsigned char c) { return c >= 0x80; }) == s.size();
}

size_t FindText(std::string_view haystack, std::string_view needle) {
  const size_t n = needle.size();
  if (n < 2 || n > haystack.size()) return haystack.find(needle);
  namespace scan = transformations::scan;
  const char* h = haystack.data();
  const char* middle = needle.data() + 1;
  const auto first = static_cast<unsigned char>(needle.front());
  const auto last = static_cast<unsigned char>(needle.back());
  // The second byte too: in a list like "/a/ /b/" the first and last bytes
  // of a "/name/" needle meet at many places.
  const auto second = static_cast<unsigned char>(needle[1]);
  const size_t starts = haystack.size() - n + 1;  // positions a match may start at
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen positions a step where the instructions are there (always on
  // x86-64); the word loop below takes the rest.
  const __m128i first16 = _mm_set1_epi8(static_cast<char>(first));
  const __m128i second16 = _mm_set1_epi8(static_cast<char>(second));
  const __m128i last16 = _mm_set1_epi8(static_cast<char>(last));
  for (; i + 16 <= starts; i += 16) {
    const auto* at_first = reinterpret_cast<const __m128i*>(h + i);
    const auto* at_second = reinterpret_cast<const __m128i*>(h + i + 1);
    const auto* at_last = reinterpret_cast<const __m128i*>(h + i + n - 1);
    const __m128i hits = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at_first), first16),
                      _mm_cmpeq_epi8(_mm_loadu_si128(at_second), second16)),
        _mm_cmpeq_epi8(_mm_loadu_si128(at_last), last16));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (m) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(m));
      if (std::memcmp(h + at + 1, middle, n - 2) == 0) return at;
      m &= m - 1;
    }
  }
#endif
  for (; i + 8 <= starts; i += 8) {
    uint64_t m = scan::Eq(scan::Load(h + i), first) & scan::Eq(scan::Load(h + i + 1), second) &
                 scan::Eq(scan::Load(h + i + n - 1), last);
    while (m) {
      const size_t at = i + (std::countr_zero(m) >> 3);
      if (std::memcmp(h + at + 1, middle, n - 2) == 0) return at;
      m &= m - 1;
    }
  }
  for (; i < starts; ++i) {
    if (static_cast<unsigned char>(h[i]) == first && static_cast<unsigned char>(h[i + n - 1]) == last &&
        std::memcmp(h + i + 1, middle, n - 2) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

int64_t ParseIntOrZeroSlow(std::string_view s) {
  int64_t v;
  ParseInt(s, &v, nullptr);
  return v;
}

}  // namespace brackwin::operators
