#include "brackwin/internal/collections/key_prefilter.h"

#include <re2/re2.h>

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

// Keys the plain comparison answers for: ASCII without capitals.
bool PlainKey(std::string_view key) {
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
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

bool KeyPrefilter::Selects(const re2::RE2& expression, std::string_view key) const {
  if (!literal_.empty() && PlainKey(key)) {
    const bool holds = at_start_ ? key.substr(0, literal_.size()) == literal_
                                 : key.find(literal_) != std::string_view::npos;
    if (!holds) return false;
    if (sufficient_) return true;
  }
  // PartialMatch without its argument handling.
  return expression.Match(re2::StringPiece(key.data(), key.size()), 0, key.size(), re2::RE2::UNANCHORED, nullptr,
                          0);
}

}  // namespace brackwin::collection
