/*
 * Splits a header value such as `form-data; name="a"` into a lower-cased type and a list of
 * parameters in the order written. ParseMediaType moves one view through the text, and the helpers
 * strip what they consume from it, so the order of calls is the grammar. An empty return string
 * means success; after an error `out` may still hold the type and the parameters read before it.
 */
#include <cctype>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"

namespace brackwin::bodyprocessors {
namespace {

bool TSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool TokenChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
         !TSpecial(c);
}
void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}
std::string Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string t(s.substr(0, n));
  s.remove_prefix(n);
  return t;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Stored names are lower case, so `name` must be too; a missing parameter and an empty one both
// give an empty string.
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string ParseMediaType(std::string_view text, MediaType& out) {
  out = {};
  std::string_view s = text;
  SkipSpace(s);
  std::string type = Token(s);
  if (type.empty()) return "mime: no media type";
  // The slash is optional, which lets a bare "form-data" through.
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    std::string sub = Token(s);
    if (sub.empty()) return "mime: expected token after slash";
    type += "/" + sub;
  }
  out.type = Lower(type);
  for (;;) {
    SkipSpace(s);
    if (s.empty()) return {};
    if (s.front() != ';') return "mime: expected ';' in media type";
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) return {};  // a trailing ';' is allowed
    std::string name = Lower(Token(s));
    SkipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return "mime: invalid media parameter";
    s.remove_prefix(1);
    SkipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // Only a special character is escaped: browsers send Windows paths
        // ("C:\dir\a.txt") with bare backslashes, which stay in the name.
        if (c == '\\' && !s.empty() && TSpecial(s.front())) {
          // `\"` yields a quote and `\\` a single backslash, while in `C:\dir` the `d` is not
          // special and the backslash stays.
          c = s.front();
          s.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return "mime: invalid media parameter";
    } else {
      value = Token(s);
      // An empty value is accepted only in quotes.
      if (value.empty()) return "mime: invalid media parameter";
    }
    // Names are already lower-cased here, so "Name" and "name" collide.
    for (const auto& p : out.params)
      if (p.first == name) return "mime: duplicate parameter name";
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace brackwin::bodyprocessors
