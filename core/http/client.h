// An outbound HTTP client on libcurl.
//
// One `HttpClient` per task: it is not shared between threads and keeps its
// connections open for reuse between calls. Proxies come from the
// environment (HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy,
// NO_PROXY / no_proxy) unless `proxy` is set.
//
//   HttpClient c(ClientOptions{});   // one per task
//   ClientRequest rq;  rq.method = "POST";  rq.url = url;  rq.body = json;  rq.gzip = true;
//   rq.headers.Add("Content-Type", "application/json");
//   ClientResponse rs = c.Do(rq);
//   if (!rs.error.empty()) ...   // transport failure; status 0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.h"

namespace dorrik::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole call; 0: none
  // A transfer that moves no byte for this long fails; 0: no such check.
  std::chrono::seconds stall_timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Keep-alive probes on idle connections (after a minute, then every
  // minute), so a peer that vanished fails the call even without a time-out.
  bool tcp_keepalive = false;
  bool verify_tls = true;   // peer certificate and host name
  std::string ca_file;      // extra trust; empty: the system's
  std::string client_cert;  // PEM client certificate, optional
  std::string client_key;
  std::optional<std::string> proxy;  // set: this proxy ("" = none), not the environment
  size_t max_response_body = 64u << 20;
  // Ask for gzip answers ("Accept-Encoding: gzip") and hand back the body
  // decompressed.
  bool accept_gzip = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool gzip = false;  // compress the body, send "Content-Encoding: gzip"
  // Above 0: this call's bound in place of the client's `timeout`.
  std::chrono::milliseconds timeout{0};
};

struct ClientResponse {
  int status = 0;       // 0 when no answer arrived
  Headers headers;
  std::string body;     // as received (decompressed only with accept_gzip)
  std::string error;    // empty on success (any status)
  bool body_over_limit = false;  // the error is a body past max_response_body
  bool timed_out = false;        // the error is the call's time-out
  // With `error` set after the status line and headers arrived (the body was
  // cut short, too slow or over the limit): their status, and `headers`
  // holds them. Otherwise 0.
  int failed_body_status = 0;
};

struct TransferPool;

// The rest of an answer whose status line and headers have arrived: its
// body, still coming. Finish reads it to its end, on any thread (one at a
// time); dropped unread, the transfer ends and its connection closes.
class PendingBody {
 public:
  struct Transfer;
  PendingBody(std::unique_ptr<Transfer> transfer, std::shared_ptr<TransferPool> pool);
  ~PendingBody();
  PendingBody(const PendingBody&) = delete;
  PendingBody& operator=(const PendingBody&) = delete;
  // Reads the body to its end: `out` gets the status, headers, whole body
  // and error as Do gives them. Once.
  void Finish(ClientResponse& out);

 private:
  std::unique_ptr<Transfer> transfer_;
  std::shared_ptr<TransferPool> pool_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ClientResponse Do(const ClientRequest& request);
  // The same, sending `body` in place of request.body (which is not read):
  // a caller that holds the bytes elsewhere sends them without a copy.
  ClientResponse Do(const ClientRequest& request, std::string_view body);
  // The same, but back as soon as the final answer's status line and
  // headers are in and the request has gone whole: when its body is still
  // coming, `rest` is set and reads it (`body` holds what came so far);
  // without `rest` the body is read here;
  // otherwise the answer is whole, as from Do. Each call with a body still
  // unread takes a transfer of its own, with its own connection, so the
  // client may send again at once; transfers are kept for reuse.
  ClientResponse DoHeadersFirst(const ClientRequest& request, std::string_view body,
                                std::unique_ptr<PendingBody>* rest);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy that the environment names for a URL, or empty text.
std::string ProxyFromEnvironment(const std::string& url);

// gzip one buffer with a compressor made for the call (see core/http/gzip.h
// for the reusable one); empty optional on failure.
std::optional<std::string> GzipCompress(std::string_view data);

}  // namespace dorrik::http
