#include "brackwin/internal/collections/key_prefilter.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstring>

namespace brackwin::collection {

namespace {

// Characters that stand for themselves in an expression and that neither
// ignoring case nor lowering a key can turn into anything but themselves
// or their ASCII other case.
bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool Quantifier(char c) { return c == '*' || c == '?' || c == '+' || c == '{'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// A byte that is a whole character and folds to no other lower-case
// character: ASCII other than the capitals.
bool PlainByte(char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'); }

// Whether every byte is a PlainByte, eight at a time: with no byte at or
// above 0x80, adding 0x3F sets a byte's top bit from 'A' up and adding
// 0x25 from past 'Z', without carries between bytes.
bool PlainKey(std::string_view key) {
  constexpr uint64_t kTopBits = 0x8080808080808080ull;
  const char* p = key.data();
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kTopBits) return false;
    if ((w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & kTopBits) return false;
  }
  for (; i < n; ++i) {
    if (!PlainByte(p[i])) return false;
  }
  return true;
}

}  // namespace

KeyPrefilter::KeyPrefilter(std::string_view pattern) {
  // An alternation anywhere could let a key match without the text; such
  // expressions (rare as keys) get no first test.
  if (pattern.find('|') != std::string_view::npos) return;
  size_t i = 0;
  const bool at_start = !pattern.empty() && pattern[0] == '^';
  if (at_start) i = 1;
  size_t end = i;
  while (end < pattern.size() && PlainChar(pattern[end])) ++end;
  // A quantifier binds to the last character only, which may then be
  // absent (or repeated): it is not part of the required text.
  std::string_view rest = pattern.substr(end);
  if (!rest.empty() && Quantifier(rest[0]) && end > i) {
    --end;
    rest = pattern.substr(end);
  }
  if (end == i) return;
  literal_.reserve(end - i);
  for (size_t k = i; k < end; ++k) literal_.push_back(LowerAscii(pattern[k]));
  at_start_ = at_start;
  // What follows the text can match nothing at all: holding the text is a
  // match. Spelled out for the forms rule sets use; anything else is left
  // to the expression.
  sufficient_ = rest.empty() || rest == ".*" ||
                (rest.size() == 2 && PlainChar(rest[0]) && (rest[1] == '*' || rest[1] == '?'));
}

[[gnu::flatten]] bool KeyPrefilter::SelectsAfterFirstByte(const re2::RE2& expression, std::string_view key) const {
  const size_t n = literal_.size();
  if (n != 0) {
    if (at_start_) {
      // Every character of the text takes at least one byte.
      if (key.size() < n) return false;
      size_t j = 0;
      while (j < n && key[j] == literal_[j]) ++j;
      if (j < n) {
        // The bytes before j are the text's own characters; a plain byte
        // at j is a character that cannot stand for the text's j-th.
        if (PlainByte(key[j])) return false;
      } else if (sufficient_) {
        return true;
      }
    } else if (key.find(literal_) != std::string_view::npos) {
      if (sufficient_) return true;
    } else if (PlainKey(key)) {
      // A match without the text as written needs a capital or a
      // character beyond ASCII somewhere.
      return false;
    }
  }
  // PartialMatch without its argument handling.
  return expression.Match(re2::StringPiece(key.data(), key.size()), 0, key.size(), re2::RE2::UNANCHORED, nullptr,
                          0);
}

}  // namespace brackwin::collection
