// Small readers of RE2's pattern syntax, shared by the analyses that walk a
// compiled pattern's text (the required bytes, the restricted form): each
// reads one token at a position and moves the position past it.
#pragma once

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brackwin::operators::pattern_syntax {

// The ASCII bytes from `lo` to `hi` (clamped to 0..127), and those of
// RE2's \d, \s ([\t\n\f\r ]) and \w.
inline std::bitset<128> AsciiRange(int lo, int hi) {
  std::bitset<128> s;
  for (int c = std::max(lo, 0); c <= std::min(hi, 127); ++c) s.set(static_cast<size_t>(c));
  return s;
}
inline std::bitset<128> DigitSet() { return AsciiRange('0', '9'); }
inline std::bitset<128> SpaceSet() {
  std::bitset<128> s;
  for (char c : {'\t', '\n', '\f', '\r', ' '}) s.set(static_cast<unsigned char>(c));
  return s;
}
inline std::bitset<128> WordSet() {
  return DigitSet() | AsciiRange('A', 'Z') | AsciiRange('a', 'z') | AsciiRange('_', '_');
}

// {n}, {n,} or {n,m} at `*i` (the brace): moves `*i` past it and returns n.
// Anything else leaves `*i` alone and returns nothing, since RE2 then reads
// the brace as a literal.
inline std::optional<long> ReadCount(std::string_view p, size_t* i) {
  size_t j = *i + 1;
  auto digits = [&](long* v) {
    size_t start = j;
    *v = 0;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j])) && j - start < 6) {
      *v = *v * 10 + (p[j] - '0');
      ++j;
    }
    return j > start;
  };
  long lo = 0, hi = 0;
  if (!digits(&lo)) return std::nullopt;
  if (j < p.size() && p[j] == ',') {
    ++j;
    digits(&hi);
  }
  if (j >= p.size() || p[j] != '}') return std::nullopt;
  *i = j + 1;
  return lo;
}

// The code point of the UTF-8 sequence at `*i` (the pattern compiled, so it
// is valid); moves `*i` past it.
inline long ReadRune(std::string_view p, size_t* i) {
  const auto b0 = static_cast<unsigned char>(p[*i]);
  size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  long v = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len && *i + k < p.size(); ++k) {
    v = (v << 6) | (static_cast<unsigned char>(p[*i + k]) & 0x3F);
  }
  *i = std::min(p.size(), *i + len);
  return v;
}

// One escape of the pattern: a class (\d \s \w, or \D \S \W when
// `negated`), one character (`rune`: \n \x41 \x{263A} \. ...), or an
// empty-width assertion (\b \B \A \z).
struct Escape {
  enum class Kind { kClass, kRune, kEmptyWidth };
  Kind kind = Kind::kRune;
  char cls = 0;  // 'd', 's' or 'w' for a class
  bool negated = false;
  long rune = -1;
};

// The ASCII bytes a class escape stands for (all but those of its class
// when negated).
inline std::bitset<128> ClassBytes(const Escape& e) {
  const std::bitset<128> s = e.cls == 'd' ? DigitSet() : e.cls == 's' ? SpaceSet() : WordSet();
  return e.negated ? ~s : s;
}

// The escape at `*i` (the backslash); moves `*i` past what it read.
// Nothing for what is not understood here (octal, \p, \Q, \C ...), and
// for an assertion inside a class.
inline std::optional<Escape> ReadEscape(std::string_view p, size_t* i, bool in_class) {
  size_t& at = *i;
  ++at;
  if (at >= p.size()) return std::nullopt;
  const char c = p[at++];
  Escape e;
  auto rune = [&](long r) {
    e.rune = r;
    return e;
  };
  switch (c) {
    case 'd': case 's': case 'w':
    case 'D': case 'S': case 'W':
      e.kind = Escape::Kind::kClass;
      e.cls = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      e.negated = c != e.cls;
      return e;
    case 'n': return rune('\n');
    case 'r': return rune('\r');
    case 't': return rune('\t');
    case 'f': return rune('\f');
    case 'v': return rune('\v');
    case 'a': return rune('\a');
    case 'b': case 'B': case 'A': case 'z':
      if (in_class) return std::nullopt;
      e.kind = Escape::Kind::kEmptyWidth;
      return e;
    case 'x': {
      auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      long v = 0;
      if (at < p.size() && p[at] == '{') {
        ++at;
        size_t n = 0;
        while (at < p.size() && p[at] != '}') {
          int d = hex(p[at]);
          if (d < 0 || ++n > 8) return std::nullopt;
          v = v * 16 + d;
          ++at;
        }
        if (at >= p.size() || n == 0 || v > 0x10FFFF) return std::nullopt;
        ++at;
      } else {
        if (at + 2 > p.size() || hex(p[at]) < 0 || hex(p[at + 1]) < 0) return std::nullopt;
        v = hex(p[at]) * 16 + hex(p[at + 1]);
        at += 2;
      }
      return rune(v);
    }
    default:
      // Escaped punctuation stands for itself.
      if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) {
        return rune(static_cast<unsigned char>(c));
      }
      return std::nullopt;
  }
}

// One member of a bracketed class at `*i`: a class escape (kind kClass) or
// one character (kind kRune).
inline std::optional<Escape> ReadClassMember(std::string_view p, size_t* i) {
  if (p[*i] == '\\') return ReadEscape(p, i, /*in_class=*/true);
  Escape e;
  e.rune = ReadRune(p, i);
  return e;
}

// The bracketed class at `*i` (the '['); moves `*i` past its ']'. Calls
// `on_class(escape)` for each class escape in it and `on_range(lo, hi)` for
// each character (lo == hi) or range. Answers whether the class is negated,
// or nothing for what is not understood here ([:alpha:] and the like).
template <typename OnClass, typename OnRange>
std::optional<bool> ReadClass(std::string_view p, size_t* i, OnClass&& on_class, OnRange&& on_range) {
  size_t& at = *i;
  ++at;  // '['
  bool negated = false;
  if (at < p.size() && p[at] == '^') {
    negated = true;
    ++at;
  }
  for (bool first = true;; first = false) {
    if (at >= p.size()) return std::nullopt;
    if (p[at] == ']' && !first) {
      ++at;
      return negated;
    }
    if (p[at] == '[' && at + 1 < p.size() && p[at + 1] == ':') return std::nullopt;
    const auto lo = ReadClassMember(p, i);
    if (!lo) return std::nullopt;
    if (lo->kind == Escape::Kind::kClass) {
      on_class(*lo);
      continue;
    }
    long hi = lo->rune;
    // A range lo-hi, unless '-' is the last character before ']'.
    if (at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
      ++at;
      const auto h = ReadClassMember(p, i);
      if (!h || h->kind == Escape::Kind::kClass || h->rune < lo->rune) return std::nullopt;
      hi = h->rune;
    }
    on_range(lo->rune, hi);
  }
}

}  // namespace brackwin::operators::pattern_syntax
