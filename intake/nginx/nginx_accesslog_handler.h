// The NGINX access-log intake on EXT_ACL_NGINX_HTTP_SERVICE_PORT (9007).
//
// After NGINX has answered a client it posts the response here (a
// `post_action` location): the response body as the post's body, the
// response headers as its headers, and the facts of the request as "X-"
// headers ("X-Method", "X-Req-Url" or "X-Req-Uri" and "X-Req-Host",
// "X-Args", "X-Status", "X-Client-Addr", "X-Req-Time", "X-Client-Sent" or
// "X-Resp-Time", ...). The post becomes a response record that carries the
// request's facts; the pipeline pairs it by id ("Qz-Msg-Id" or
// "X-Request-Id") with the request record of the same transaction's
// auth_request check on 9006. Kong-format sensors (query key "sensor") post
// their response logs to the same route.
//
// The same listener carries the sensors' statistics, configuration and
// heartbeat routes and the process's liveness and readiness probes. With
// the unified listener the routes are served by the other intake listeners
// only (they all serve the shared route table).
//
//   NginxAccessLogOptions o;          // from the settings
//   init_nginx_accesslog(o);          // a start-up task; serves for ever
//   SetNginxStatsHandler(nginx_stats);
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "core/http/exchange.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct NginxAccessLogOptions {
  std::optional<std::string> port;       // EXT_ACL_NGINX_HTTP_SERVICE_PORT; 9007 when unset
  std::optional<std::string> uri;        // EXT_ACL_NGINX_HTTP_SERVICE_URI; "/nginxlog" when unset
  std::optional<std::string> stats_uri;  // EXT_ACL_NGINX_HTTP_STATS_URI; "/nginxstats" when unset
  std::string liveness_path = "/dp-health";  // LIVENESS_PATH
  std::string readiness_path = "/dp-ready";  // READINESS_PATH
  bool unified = false;                  // UNIFIED_NGINX_LISTENER: no listener of its own
  bool tls = false;                      // plug-in TLS
  bool tls_client_auth = false;          // plug-in TLS with client certificates
};

// Registers the routes; then, unless `unified`, serves for ever.
void init_nginx_accesslog(const NginxAccessLogOptions& options);
// The routes, in this order: the access-log path P (one trailing "/"
// removed) and P + "/", the statistics path, "/tervolan/sensor-config/v1",
// "/tervolan/heartbeat/v1", the liveness and the readiness path. A path the
// shared table refuses (empty, or already taken) is logged there and left
// out. Once per process.
void RegisterNginxAccessLogRoutes(const NginxAccessLogOptions& options);

// The access-log route: answers 200 "OK" (with "X-Qz-Logging-Level") as
// soon as the record is built, then runs it through the pipeline, on a
// worker.
void responselog_data(const http::ExchangePtr& ex);

// The response record of one post, or null with the error text. Takes the
// post's body.
NormalizedMsgPtr normalize_src_nginx_accesslog(http::Request& rq, std::string* error);
// Moves the request's facts from the response headers into the request
// half ("X-Method", "X-Req-Url"/"X-Req-Uri", "X-Args", "X-Req-Host",
// "X-Req-Content-Type", "X-Req-Content-Len").
void nginx_acl_fill_custom_req_headers(NormalizedMsgInfo& rec);
// Decodes the response body by its "Content-Encoding" (gzip, deflate, br)
// when its magic fits, and marks a body shorter than "X-Orig-Length" as
// partial.
void nginx_response_body_check(NormalizedMsgInfo& rec);

// One NGINX worker's statistics post, handed on by the sensor statistics
// route: {"worker": {"pid": N, "id": "w1"}, "auth": {...}, "access": {...}}
// goes to update_nginx_stat under NginxStatsKey. A post that is not an
// object or lacks "worker" is counted (InvalidNGINXStatsMsg) and dropped; a
// "worker" of the wrong shape throws, for the caller's guard.
void nginx_stats(const http::Request& rq);
// "pid:id", or "pid" without an id; the pid as an unsigned whole number
// (fraction dropped, clamped into range; 0 when absent). Throws when
// `worker` is not an object, "pid" not a number or "id" not a text.
std::string NginxStatsKey(const boost::json::value& worker);

// Always 200 "OK".
void liveliness_handler(const http::ExchangePtr& ex);
// 200 "OK" once a global policy is loaded, 503 "Policy not available"
// before.
void readiness_handler(const http::ExchangePtr& ex);

}  // namespace dorrik
