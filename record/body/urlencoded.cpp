#include "record/body/urlencoded.h"

namespace dorrik {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool GoodEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0;
}

// Decodes one key or value into a view: `s` itself when it holds no escape
// and no '+', else the decoded bytes appended to `scratch`. False with
// `error` set on a bad escape.
bool Unescape(std::string_view s, std::string& scratch, std::string_view& out, std::string& error) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out = s;
    return true;
  }
  const size_t start = scratch.size();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      scratch.push_back(' ');
    } else if (c == '%') {
      if (!GoodEscapeAt(s, i)) {
        scratch.resize(start);
        error = "invalid URL escape \"";
        error.append(s.substr(i, 3));
        error.push_back('"');
        return false;
      }
      scratch.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      scratch.push_back(c);
    }
  }
  out = std::string_view(scratch).substr(start);
  return true;
}

}  // namespace

std::string ParseUrlEncodedViews(std::string_view text, std::string& scratch, UrlEncodedViewPairs& out) {
  // Decoding never lengthens a part, so the scratch never reallocates.
  scratch.clear();
  scratch.reserve(text.size());
  out.clear();
  std::string error, err;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (error.empty()) error = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key, value;
    if (!Unescape(pair.substr(0, eq), scratch, key, err) ||
        (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), scratch, value, err))) {
      if (error.empty()) error = std::move(err);
      continue;
    }
    out.emplace_back(key, value);
  }
  return error;
}

UrlEncodedPairs ParseUrlEncodedPairs(std::string_view text) {
  UrlEncodedPairs out;
  std::string scratch;
  UrlEncodedViewPairs views;
  out.error = ParseUrlEncodedViews(text, scratch, views);
  out.pairs.reserve(views.size());
  for (const auto& [k, v] : views) out.pairs.emplace_back(std::string(k), std::string(v));
  return out;
}

bool UrlEncodedWithoutError(std::string_view text) {
  // Every ';' lies in some pair, and every '%' in a pair that is not skipped
  // for being empty, so the whole text can be checked at once.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ';') return false;
    if (text[i] == '%' && !GoodEscapeAt(text, i)) return false;
  }
  return true;
}

void AppendQueryComponent(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    switch (ch) {
      case '%':
      case '&':
      case '=':
      case '+':
      case ';':
        out.push_back('%');
        out.push_back(kHex[static_cast<unsigned char>(ch) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(ch) & 0xF]);
        break;
      default: out.push_back(ch);
    }
  }
}

void AppendQueryPair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  AppendQueryComponent(out, name);
  out.push_back('=');
  AppendQueryComponent(out, value);
}

}  // namespace dorrik
