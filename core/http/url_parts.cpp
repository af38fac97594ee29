/*
 * Splits a URL by narrowing one view of it from the left: the fragment is cut off, then scheme,
 * authority, path and query are taken in turn. The scheme is checked but not kept. `parts` is
 * filled only after the last check, so a refused URL leaves it unchanged. ParseRequestURL builds
 * its two strings from that result.
 */
#include "core/http/url_parts.h"

#include <cctype>

namespace dorrik::http {

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return false;
  return true;
}

bool ParseURLParts(std::string_view url, URLParts* parts, std::string* error) {
  // Runs over the whole text, so a control character in the fragment is refused too, although the
  // fragment is dropped next.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = "net/url: invalid control character in URL";
      return false;
    }
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // Scheme: letters first, then letters, digits, "+-."; up to the ':'.
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // A colon ends a scheme only when it comes before the first slash; "/a:b" is a plain path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!ok) {
      *error = scheme.empty() ? "missing protocol scheme" : "first path segment in URL cannot contain colon";
      return false;
    }
    rest.remove_prefix(colon + 1);
  }
  std::string host;
  std::string_view port;
  bool has_port = false;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Drops user information. The last "@" counts, so "u@v@host" leaves "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        *error = "missing ']' in host";
        return false;
      }
      // Brackets keep an IPv6 address's colons apart from the port's: in "[::1]:8080" the "]" is
      // at 4, the host is "::1" and `after` is ":8080".
      host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') {
        *error = "invalid port \"" + std::string(after) + "\" after host";
        return false;
      }
      has_port = !after.empty();
      port = after.empty() ? after : after.substr(1);
    } else {
      // With no colon c is npos, and substr(0, c) takes the whole authority as the host.
      size_t c = authority.rfind(':');
      host = std::string(authority.substr(0, c));
      has_port = c != std::string_view::npos;
      if (has_port) port = authority.substr(c + 1);
    }
    // An empty port passes, so "host:" gives has_port true with port "".
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        *error = "invalid port \":" + std::string(port) + "\" after host";
        return false;
      }
    }
    if (!ValidEscapes(host)) {
      *error = "invalid URL escape";
      return false;
    }
  }
  // The first "?" splits; later ones stay in the query, whose escapes are not checked.
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (!ValidEscapes(path)) {
    *error = "invalid URL escape \"" + std::string(path.substr(path.find('%'), 3)) + "\"";
    return false;
  }
  parts->host = std::move(host);
  parts->port = std::string(port);
  parts->has_port = has_port;
  parts->path = std::string(path);
  parts->query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return true;
}

bool ParseRequestURL(std::string_view url, std::string* hostname, std::string* request_uri, std::string* error) {
  URLParts p;
  if (!ParseURLParts(url, &p, error)) return false;
  *hostname = std::move(p.host);
  *request_uri = p.path.empty() ? "/" : p.path;
  if (!p.query.empty()) *request_uri += "?" + p.query;
  return true;
}

}  // namespace dorrik::http
