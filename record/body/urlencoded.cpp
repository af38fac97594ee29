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

// Decodes one key or value; false with `error` set on a bad escape.
bool Unescape(std::string_view s, std::string& out, std::string& error) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (!GoodEscapeAt(s, i)) {
        error = "invalid URL escape \"";
        error.append(s.substr(i, 3));
        error.push_back('"');
        return false;
      }
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

UrlEncodedPairs ParseUrlEncodedPairs(std::string_view text) {
  UrlEncodedPairs out;
  std::string err;
  auto note = [&](std::string e) {
    if (out.error.empty()) out.error = std::move(e);
  };
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key, err)) {
      note(std::move(err));
      continue;
    }
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value, err)) {
      note(std::move(err));
      continue;
    }
    out.pairs.emplace_back(std::move(key), std::move(value));
  }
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

}  // namespace dorrik
