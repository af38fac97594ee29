/*
 * Gives handlers the request and response fields in the form they work with. Query values are
 * decoded at lookup by the file-local helpers; the raw query stays as it is, so each lookup scans
 * it again.
 */
#include "core/http/message.h"

namespace dorrik::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as is.
std::string QueryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() &&
               HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The extra step of 2 passes the digits, so decoded
      // text is not decoded twice.
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view ProtocolName(Protocol p) { return p == Protocol::Http2 ? "HTTP/2.0" : "HTTP/1.1"; }

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The key is decoded before the comparison, so "%61=1" answers "a". A key without "=" gives an
    // empty string, not nullopt.
    if (QueryUnescape(k) == key) return QueryUnescape(v);
  }
  return std::nullopt;
}

std::string Request::RemoteAddr() const {
  std::string out;
  // A colon marks IPv6 text; the brackets keep its colons apart from the port's: "::1" and 80 give
  // "[::1]:80".
  if (peer_address.find(':') != std::string::npos) {
    out = "[" + peer_address + "]";
  } else {
    out = peer_address;
  }
  out += ":" + std::to_string(peer_port);
  return out;
}

void Response::Set(int status_code, std::string text, std::string_view content_type) {
  status = status_code;
  body = std::move(text);
  // An empty type leaves a Content-Type set earlier in place.
  if (!content_type.empty()) headers.Set("Content-Type", std::string(content_type));
}

}  // namespace dorrik::http
