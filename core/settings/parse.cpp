/*
 * Turns setting text into numbers, and compares or cuts text by ASCII rules. The number readers
 * check every character first and convert with from_chars afterwards, so a failed conversion can
 * only mean overflow; both kinds of failure share one quoted message form. The case-insensitive
 * comparisons fold byte by byte through LowerAscii. TrimSpace and Split return views into the
 * caller's text, which must outlive them.
 */
#include "core/settings/parse.h"

#include <charconv>

namespace dorrik::settings {
namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would make UTF-8 bytes negative and send them into the escape
  // branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out.append("\\x");
      // High half first: a newline, 0x0a, comes out as \x0a.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void SetError(std::string* err, std::string_view text, const char* reason) {
  if (err) *err = "parsing " + Quoted(text) + ": " + reason;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool ReadCount(std::string_view text, int64_t& out, std::string& err) {
  // The default PlusSign applies, so "+5" counts as 5.
  auto v = ParseDecimal(text, &err);
  if (!v) return false;
  if (*v < 1) {
    err = "value " + std::string(text) + " is below 1";
    return false;
  }
  out = *v;
  return true;
}

std::optional<int64_t> ParseDecimal(std::string_view text, std::string* err, PlusSign plus) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && ((digits[0] == '+' && plus == PlusSign::Taken) || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked after the sign is cut off, so a lone "-" fails as empty and "+-1" fails on its second
  // sign.
  if (!AllDigits(digits)) {
    SetError(err, text, "invalid syntax");
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  // Negative numbers reach one further: 9223372036854775808 passes with a minus sign and fails
  // without it.
  if (r.ec != std::errc() || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    SetError(err, text, "value out of range");
    return std::nullopt;
  }
  // The magnitude of INT64_MIN does not fit int64_t, so that value is returned directly instead of
  // being cast and negated.
  if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, std::string* err) {
  if (!AllDigits(text)) {
    SetError(err, text, "invalid syntax");
    return std::nullopt;
  }
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc()) {
    SetError(err, text, "value out of range");
    return std::nullopt;
  }
  return v;
}

std::string_view TrimSpace(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  LowerInPlace(out);
  return out;
}

void LowerInPlace(std::string& text) {
  for (char& c : text) c = LowerAscii(c);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (LowerAscii(text[i]) != lower[i]) return false;
  return true;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  // An empty `lower` matches at i = 0, even in an empty text.
  for (size_t i = 0; i + lower.size() <= text.size(); ++i)
    if (StartsWithIgnoreCase(text.substr(i), lower)) return true;
  return false;
}

// Neighbouring and trailing separators give empty parts: "a,,b," split at ',' becomes "a", "", "b"
// and "".
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace dorrik::settings
