// A URL taken apart the way a request builder does before it sends it: a
// URL it would refuse (a control character, a bad escape in the host or
// the path, a port that is not a number) is refused here with the reason.
//
//   URLParts p;
//   std::string err;
//   if (!ParseURLParts("http://api.example:8080/v1/pets/7?x=1", &p, &err)) { ... err ... }
//   // p.host "api.example", p.port "8080", p.path "/v1/pets/7", p.query "x=1"
//
// Pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

namespace dorrik::http {

// The URL in its parts: the host (without brackets), the port and whether
// the authority named one (also empty, as in "host:"), the path as written
// (not decoded) and the query after the first "?". A fragment is dropped.
struct URLParts {
  std::string host;
  std::string port;
  bool has_port = false;
  std::string path;
  std::string query;
};
bool ParseURLParts(std::string_view url, URLParts* parts, std::string* error);

// An absolute or relative URL as the request line's parts: host name
// (without port or brackets) and request URI (path or "/", "?query").
// Answers false with the error text when the URL does not parse.
bool ParseRequestURL(std::string_view url, std::string* hostname, std::string* request_uri, std::string* error);

// True when every "%" of `s` starts an escape of two hex digits.
bool ValidEscapes(std::string_view s);

}  // namespace dorrik::http
