// A POST over plain HTTP/1.1 without a proxy, made by the client itself on
// a connection of its own instead of through a curl transfer: the request's
// head and body leave in one send, and the only waits are for the socket.
// A connector task posts hundreds of times a second, and a curl transfer
// costs it several zero-time-out polls, a send for the head and another
// for the body, and a copy of the body into curl's upload buffer each time.
//
// The request is byte for byte the one curl sends for the same request
// (request line, "Host", "Accept: */*", the caller's header lines, then
// "Content-Length" and, when the caller gave no type, curl's form type),
// and the answer is read as curl reads it: the same headers in the same
// order, the same status, the same error texts. A request whose URL or
// headers would make curl do anything else (a user in the URL, a name that
// is not plain lower-case text, a header that curl reads itself) is not
// taken: `Post` answers false and the caller hands it to curl.
//
// Not thread-safe: one per client.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/http/client.h"

namespace dorrik::http {

class Http1Poster {
 public:
  struct Limits {
    std::chrono::milliseconds timeout{0};  // the whole call; 0: none
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::seconds stall_timeout{0};  // no byte moved for this long; 0: none
    size_t max_response_body = 0;
  };

  Http1Poster() = default;
  ~Http1Poster();
  Http1Poster(const Http1Poster&) = delete;
  Http1Poster& operator=(const Http1Poster&) = delete;

  // POSTs `body` to `url` with `header_lines` (each "Name: value\n", as the
  // client writes them for curl). False, with `out` untouched, when the
  // request is not one this poster makes; true with `out` filled otherwise,
  // whatever the outcome.
  bool Post(const std::string& url, std::string_view header_lines, std::string_view body, const Limits& limits,
            ClientResponse& out);

  // The head the poster would send for a body of `size` bytes, or empty
  // text when it would not take the request (for tests).
  std::string HeadFor(const std::string& url, std::string_view header_lines, size_t size);

 private:
  bool Prepare(const std::string& url, std::string_view header_lines);
  void Close();

  // What the last request's URL and header lines made, kept while they
  // stay the same.
  std::string key_;          // url + '\n' + header lines
  bool eligible_ = false;
  std::string host_, port_;  // to connect to
  std::string head_start_;   // up to the custom header lines, included
  std::string head_end_;     // after "Content-Length": the type, if any, and the blank line
  // The open connection, and whom it goes to.
  int fd_ = -1;
  std::string fd_host_, fd_port_;
  std::string head_;  // scratch: this request's head
  std::string in_;    // scratch: bytes read
};

}  // namespace dorrik::http
