// One HTTP request as the server read it, and the answer a handler builds.
//
// The same types serve HTTP/1.1, HTTP/2 (cleartext with prior knowledge or
// over TLS) and HTTPS: `protocol` and `tls` say which one carried it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.h"

namespace dorrik::http {

enum class Protocol : uint8_t { Http1, Http2 };

std::string_view ProtocolName(Protocol p);  // "HTTP/1.1" or "HTTP/2.0"

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // request target as sent: path with query
  std::string path;    // target before "?", not percent-decoded
  std::string query;   // raw text after "?", empty when none
  std::string host;    // Host header (HTTP/1) or :authority (HTTP/2)
  Headers headers;     // the fields as sent (HTTP/2 pseudo-headers excluded)
  std::string body;    // whole body, already bounded by the listener's cap
  // The body was longer than the cap: `body` holds its first bytes, the
  // rest was read and dropped (routes that take partial bodies only).
  bool body_partial = false;

  std::string peer_address;  // remote IP text, without brackets
  uint16_t peer_port = 0;
  Protocol protocol = Protocol::Http1;
  bool tls = false;

  // The first value of a query key, percent- and plus-decoded; nullopt
  // when the key is absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
  // "address:port" ("[v6]:port" for IPv6), the form of a remote address.
  std::string RemoteAddr() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Convenience: status, body and (when not empty) the Content-Type.
  void Set(int status_code, std::string text, std::string_view content_type = {});
};

}  // namespace dorrik::http
