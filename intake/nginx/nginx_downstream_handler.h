// The NGINX auth_request intake on EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT (9006).
//
// NGINX copies the facts of the guarded client request into "X-" headers
// of its subrequest ("X-Method", "X-Req-Url" or "X-Req-Uri" and
// "X-Req-Host", "X-Client-Addr", "X-Req-Time", "X-Orig-Length") and may
// pass the body along. The subrequest becomes a request record that runs
// through the pipeline; the answer is 200 "OK" or 401 with the deny text.
// Kong-format sensors post their checks to the same route, marked by the
// query key "sensor".
#pragma once

#include <optional>
#include <string>

#include "core/http/exchange.h"
#include "core/http/url_parts.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct NginxDownstreamOptions {
  std::optional<std::string> port;  // EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT; 9006 when unset
  std::optional<std::string> uri;   // EXT_AUTHZ_NGINX_HTTP_SERVICE_URI: the route prefix
  bool disable_default_uri = false; // EXT_AUTHZ_NGINX_DISABLE_DEFAULT_URI
  bool tls = false;                 // plug-in TLS
  bool tls_client_auth = false;     // plug-in TLS with client certificates
};

// Registers the auth routes and serves for ever (a start-up task).
void init_nginx_downstream(const NginxDownstreamOptions& options);
// The routes: the configured prefix P and P + "/" (`uri`), and "/auth"
// unless `disable_default_uri`. Sets the prefix. Once per process.
void RegisterNginxAuthRoutes(const NginxDownstreamOptions& options);

void requestlog_data(const http::ExchangePtr& ex);

// The request record of one subrequest, or null with the error text.
NormalizedMsgPtr normalize_src_nginx_req(const http::Request& rq, std::string* error);

// "X-Client-Addr" ("ip:port" or "[v6]:port") into the record's downstream
// address: source address and port when both are there, TCP whenever the
// header is; the header is removed.
void TakeClientAddr(NormalizedMsgInfo& rec, StringListMap& headers);

// The auth route prefix (no trailing "/"); tests set it directly.
const std::string& NginxAuthRoutePrefix();
void SetNginxAuthRoutePrefixForTest(std::string prefix);

// The URL parsers live in core/http/url_parts.h.
using http::ParseRequestURL;
using http::ParseURLParts;
using http::URLParts;

// Percent-decoding of a path: "%41" becomes "A", '+' stays, a '%' without
// two hex digits stays as written.
std::string PathUnescape(std::string_view s);

}  // namespace dorrik
