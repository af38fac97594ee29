#include "brackwin/internal/url/query.h"

namespace brackwin::url {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(char(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view text, char separator) {
  Values out;
  while (!text.empty()) {
    std::string_view piece;
    size_t cut = text.find(separator);
    if (cut == std::string_view::npos) {
      piece = text;
      text = {};
    } else {
      piece = text.substr(0, cut);
      text.remove_prefix(cut + 1);
    }
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    out[QueryUnescape(name)].push_back(QueryUnescape(value));
  }
  return out;
}

}  // namespace brackwin::url
