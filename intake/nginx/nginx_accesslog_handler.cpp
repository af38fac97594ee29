/*
 * Takes in access logs posted over HTTP and turns each plain post into one response record, whose
 * facts about the logged exchange arrive as headers of the post and whose response body is the
 * post's body. The posted headers are first copied into the record's response headers; each step
 * then takes out the fields it understands, so what is left stands as the response's own headers.
 * Posts in Kong format are parsed instead and handed log by log to the Kong response handler. Log
 * senders get an early "OK", while stats posts, liveness and readiness have handlers of their own.
 * Routes are registered once, and a separate listener runs only when the intake is not unified.
 */
#include "intake/nginx/nginx_accesslog_handler.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/bypass/latency.h"
#include "core/guard/exception_handler.h"
#include "core/http/router.h"
#include "core/http/serve_tls.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/stats/nginx_stats.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/envoy/inline_reply.h"
#include "intake/kong/kong_authz.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/sensors/sensor_routes.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

// The first value of a header, removed; nullopt when absent. A header
// present without values counts as the empty text.
std::optional<std::string> Take(StringListMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  // The value is moved out before the erase destroys its list; further values of the same header
  // are dropped with it.
  std::string v = it->second.empty() ? std::string() : std::move(it->second.front());
  h.erase(it);
  return v;
}

// Text that does not parse counts as 0, so callers cannot tell a bad number from a real zero.
int64_t Decimal(std::string_view s) { return settings::ParseDecimal(s).value_or(0); }

void AppendHeader(StringListMap& h, const char* name, std::string value) { h[name].push_back(std::move(value)); }

}  // namespace

// Moves the request's facts out of the response headers, so it must run after those are filled.
// "X-Req-Url" is preferred over "X-Req-Uri", and the request headers are rebuilt from scratch with
// at most Host, Content-Type and Content-Length.
void nginx_acl_fill_custom_req_headers(NormalizedMsgInfo& rec) {
  auto& h = rec.HTTPResp.Headers;
  auto& req = rec.HTTPReq;
  if (auto m = Take(h, "X-Method")) req.Method = std::move(*m);
  // Only read here, not taken: the header is erased once the URL has parsed, and stays among the
  // response headers when it has not.
  if (const auto* u = FirstValue(h, "X-Req-Url")) {
    std::string hostname, request_uri, err;
    if (!ParseRequestURL(*u, &hostname, &request_uri, &err)) {
      LError(&rec, "Couldnt parse URL:[" + MaskUrl(*u) + "] err:" + err);
      Inc(TrafficStats.URLParsingFailed);
      h["Host"] = {"Unknown"};
    } else {
      // Host is parked in the response headers so that the fallback further down can copy it to
      // the request. The posted Host was skipped by the caller, so it cannot be mistaken for this
      // one.
      h["Host"] = {std::move(hostname)};
      auto [url, raw, query] = NormalizeAndParseURL(request_uri);
      req.Url = std::move(url);
      req.RawUri = std::move(raw);
      req.Query = std::move(query);
      req.Uri = req.RawUri.empty() ? "/" : NormalizeUri(req.RawUri);
      h.erase("X-Req-Url");
    }
  } else if (auto uri = Take(h, "X-Req-Uri")) {
    // The query comes from "X-Args" alone.
    auto [url, raw, query] = NormalizeAndParseURL(*uri);
    req.Url = std::move(url);
    req.RawUri = std::move(raw);
    req.Uri = req.RawUri.empty() ? "/" : NormalizeUri(req.RawUri);
  }
  // Overrides a query found in "X-Req-Url", even with an empty text: a URL ending in "?a=1" with
  // "X-Args: b=2" leaves Query as "b=2" while Url keeps its own text.
  if (auto args = Take(h, "X-Args")) req.Query = std::move(*args);
  req.Headers = StringListMap();
  // An explicit "X-Req-Host" wins over the URL's host, even when it is empty; the parked Host,
  // possibly "Unknown", serves only when that header is absent.
  if (auto host = Take(h, "X-Req-Host")) {
    AppendHeader(req.Headers, "Host", std::move(*host));
  } else if (const auto* rh = FirstValue(h, "Host"); rh && !rh->empty()) {
    req.Headers["Host"] = {*rh};
  }
  if (auto ct = Take(h, "X-Req-Content-Type")) AppendHeader(req.Headers, "Content-Type", std::move(*ct));
  if (auto cl = Take(h, "X-Req-Content-Len")) {
    // The length is read before the text is moved into the header list; an unparsable one gives 0
    // here, but the header keeps the text as posted.
    req.BodyLength = Decimal(*cl);
    AppendHeader(req.Headers, "Content-Length", std::move(*cl));
  }
}

// Settles the body and its length, then judges whether the body is partial. Needs the response
// headers and body already in place, since a coding counts only if gzip_check_body_magic accepts
// this body for it.
void nginx_response_body_check(NormalizedMsgInfo& rec) {
  auto& resp = rec.HTTPResp;
  auto& h = resp.Headers;
  std::string coding;
  if (const auto* ce = FirstValue(h, "Content-Encoding"); ce && gzip_check_body_magic(&rec, resp.Body, *ce)) {
    coding = *ce;
  } else if (const auto* te = FirstValue(h, "Transfer-Encoding"); te && gzip_check_body_magic(&rec, resp.Body, *te)) {
    coding = *te;
  }
  if (coding.empty()) {
    resp.BodyLength = static_cast<int64_t>(resp.Body.size());
  } else {
    // Decoded apart: a body that fails to decode stays as posted.
    std::string decoded = resp.Body;
    auto r = unzipBody(&rec, coding, decoded, DecodedBodyLimit(false));
    if (!r.error.empty()) {
      NormalizeUpdateMetaData(rec, "RespUnzipFailure", r.error);
      Inc(TrafficStats.RespLogBodyUnzipFailure);
      // The posted bytes stay in Body although the length says 0, so any positive "X-Orig-Length"
      // then marks the body as partial.
      resp.BodyLength = 0;
    } else if (r.decoded) {
      resp.Body = std::move(decoded);
      resp.BodyLength = static_cast<int64_t>(resp.Body.size());
      Inc(TrafficStats.RespLogBodyUnzipped);
    } else {
      resp.BodyLength = static_cast<int64_t>(resp.Body.size());
    }
  }
  // Compares the length settled above, after any decoding, with the sender's original length. With
  // 4096 bytes held and "10000" posted, the header stays and the body is marked partial; with
  // "4096", or with -1, the header is just removed. An empty or unparsable value counts as 0 and
  // is removed too.
  if (auto it = h.find("X-Orig-Length"); it != h.end()) {
    int64_t n = it->second.empty() ? 0 : Decimal(it->second.front());
    if (n == -1 || resp.BodyLength >= n) {
      h.erase(it);
    } else {
      h["X-Envoy-Auth-Partial-Body"].push_back("True");
      rec.ModuleSuggestions.RespBodyPartial = true;
    }
  }
}

// Builds the record by peeling known fields off the copied headers, in an order that matters: the
// request's facts before the body check, the start time before the duration. The body is moved out
// of the request, which no longer holds it afterwards.
NormalizedMsgPtr normalize_src_nginx_accesslog(http::Request& rq, std::string* error) {
  (void)error;  // the listener has read the whole body: nothing fails here
  if (log::Enabled(log::Level::Trace))
    LTracef(nullptr, "NGINX downstream ACL req\n:%s",
            "{Method:" + rq.method + " Target:" + MaskUrl(rq.target) + " Host:" + MaskText(rq.host) + "}");
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  rec->SensorType = rq.QueryValue("sensor").value_or("");
  rec->SensorCap = rq.QueryValue("cap").value_or("");
  rec->ValidHTTPReq = false;
  rec->ValidHTTPResp = true;
  rec->L7Protocol = "HTTP11";
  auto& h = rec->HTTPResp.Headers;
  for (const auto& [name, value] : rq.headers.Fields()) {
    std::string canon = CanonicalHeaderName(name);
    // These two describe the post itself, not the logged response.
    if (canon == "Host" || canon == "Transfer-Encoding") continue;
    h.try_emplace(std::move(canon), std::vector<std::string>{value});  // first value only
  }
  // Replaces the post's own Content-Length with the logged response's. The values are moved out
  // first because the erase would destroy them.
  if (auto it = h.find("X-Resp-Content-Len"); it != h.end()) {
    auto values = std::move(it->second);
    h.erase(it);
    h["Content-Length"] = std::move(values);
  }
  // When "Qz-Msg-Id" is present, "X-Request-Id" is not taken and stays a response header. Records
  // with neither share the same fallback text, so the id is not unique.
  if (auto id = Take(h, "Qz-Msg-Id")) {
    rec->Id = std::move(*id);
  } else if (auto xid = Take(h, "X-Request-Id")) {
    rec->Id = std::move(*xid);
  } else {
    rec->Id = "Not available";
  }
  nginx_acl_fill_custom_req_headers(*rec);
  if (auto status = Take(h, "X-Status")) {
    std::string_view code(*status);
    // Keeps the text before the first space: "200 OK" gives 200. Without a space the whole text is
    // parsed, and anything that is not a number gives 0.
    code = code.substr(0, code.find(' '));
    rec->HTTPResp.ResponseCode = settings::ParseUnsigned(code).value_or(0);
  }
  TakeClientAddr(*rec, h);
  rec->HTTPResp.Body = std::move(rq.body);
  nginx_response_body_check(*rec);

  int64_t t0 = 0;
  if (auto t = Take(h, "X-Req-Time")) {
    t0 = Decimal(*t);
    rec->SessionStats.StartTime = MillisToTime(t0);
  }
  std::optional<std::chrono::nanoseconds> duration;
  // "X-Client-Sent" is a point in time, measured against the start t0, while "X-Resp-Time" is
  // already a length and so is measured against 0. A start of 1700000000000 and a sent time of
  // 1700000000250 give 250 ms. A sent time below 1, unparsable ones included, is counted and gives
  // 0 without looking at "X-Resp-Time".
  if (auto sent = Take(h, "X-Client-Sent")) {
    int64_t n = Decimal(*sent);
    if (n < 1) {
      Inc(TrafficStats.InvalidRespTime);
      duration = std::chrono::nanoseconds(0);
    } else {
      duration = MillisBetween(t0, n);
    }
  } else if (auto resp_time = Take(h, "X-Resp-Time")) {
    duration = MillisBetween(0, Decimal(*resp_time));
  }
  // With neither header the field is left as it was, which keeps an unknown duration apart from a
  // zero one.
  if (duration) rec->SessionStats.TimeToLastDownstreamTxByte = *duration;

  // The level is tested first because the dump is built as an argument, before LTrace could
  // discard it.
  if (log::CurrentLevel() == log::Level::Trace)
    LTrace(rec, "NGINX access log handler final json:\n" + TraceDumpJSON(*rec));
  return rec;
}

namespace {

// Kong-format response logs: one log or a list, each handled in order on
// this task, as queue 0 with mechanism 0.
void HandleKongFormatPost(http::Exchange& ex) {
  http::Request& rq = ex.request();
  LTrace(nullptr, "NGINX/KONG ACL: Kong-format post for ", MaskUrl(rq.target));
  std::string body;
  std::string err;
  bool too_large = false;
  bool ok = GetKongLogBody(rq, body, &err, &too_large);
  // An oversized body has to be refused before the early "OK" below. Other read failures are still
  // answered "OK" and only logged and counted.
  if (too_large) {
    RefuseDecodedTooLarge(ex, "init_nginx_accesslog: ", ListnerStats.NginxAccessLogBodiesTooLarge);
    return;
  }
  HTTPEarlyResponseToLog(ex, "OK");
  if (!ok) {
    LError(nullptr, "Kong ACL: failed to read the request body, err:", err);
    Inc(TrafficStats.KongLogMessagesErrorEOF);
    return;
  }
  logProcessTask task;
  task.sensor_queue_hash = GetSensorQueueHash(rq);
  task.sensor_type = rq.QueryValue("sensor").value_or("");
  task.sensor_cap = rq.QueryValue("cap").value_or("");
  task.remote_address = rq.RemoteAddr();
  // The very first byte decides between list and single log. An empty body takes the single-log
  // path, where parsing refuses it and the error is counted.
  if (!body.empty() && body.front() == '[') {
    std::vector<kong_log> logs;
    // The whole list is parsed before any log is handled, so one bad log drops the entire post.
    if (auto e = ParseKongLogList(body, logs)) {
      Inc(TrafficStats.KongLogMessagesErrorArrUM);
      LError(nullptr, "Unmarshall err for kong ACL req err:", *e);
      return;
    }
    for (auto& log : logs) kong_responsedata_handler(std::move(log), task, 0, 0);
    return;
  }
  kong_log log;
  if (auto e = ParseKongLog(body, log)) {
    Inc(TrafficStats.KongLogMessagesErrorUM);
    LError(nullptr, "Invalid kong ACL req, while reading body err:", *e);
    return;
  }
  kong_responsedata_handler(std::move(log), task, 0, 0);
}

// Runs the whole intake of one log post inside the exception guard. When the bypass says not to
// proceed, the post is still answered "OK" but its content is dropped.
void HandleAccessLog(http::Exchange& ex) {
  bool ok = guard::ExceptionHandler("NGINX/KONG ACL", ExceptionStats.ACL, [&] {
    Inc(TrafficStats.AccessLogMessages);
    auto [proceed, start] = bypass::AccessLogStart();
    if (!proceed) {
      HTTPEarlyResponseToLog(ex, "OK");
      return;
    }
    // A named local, so that it lasts to the end of the lambda and spans both the Kong and the
    // plain path.
    bypass::LatencyBracket done(start, bypass::AccessLogDone);
    // Writes into the response, so it has to come before either path answers.
    WriteLoggingLevel(ex.response());
    if (IsKongLog(ex.request())) {
      HandleKongFormatPost(ex);
      return;
    }
    std::string err;
    NormalizedMsgPtr rec = normalize_src_nginx_accesslog(ex.request(), &err);
    HTTPEarlyResponseToLog(ex, "OK");
    if (!rec) {
      LError(nullptr, "NGINX: ACL normalization of the message failed");
      Inc(TrafficStats.UnknownErrors);
      return;
    }
    trigger_controller_framework_msg_req(std::move(rec));
  });
  // A fault before the answer leaves the empty 200.
  if (!ok && !ex.Sent()) ex.response() = http::Response{};
}

}  // namespace

void responselog_data(const http::ExchangePtr& ex) { http::RunOnWorker(ex, HandleAccessLog); }

// Builds the key from the worker's pid and id: {"pid":12,"id":"a"} gives "12:a", no id gives "12",
// and no pid counts as 0. A member of the wrong kind, null included, throws std::invalid_argument,
// which nginx_stats lets pass to its caller.
std::string NginxStatsKey(const boost::json::value& worker) {
  const auto* w = worker.if_object();
  if (!w) throw std::invalid_argument("NGINX stats: \"worker\" is not an object");
  uint64_t pid = 0;
  if (const auto* p = w->if_contains("pid")) {
    if (p->is_uint64()) {
      pid = p->get_uint64();
    } else if (p->is_int64()) {
      // Boost.JSON holds ordinary whole numbers as signed, so this is the usual branch; a negative
      // pid becomes 0.
      pid = p->get_int64() < 0 ? 0 : static_cast<uint64_t>(p->get_int64());
    } else if (p->is_double()) {
      // Fractions are cut off, so 12.9 gives 12. The range is checked before the cast because
      // converting an out-of-range double to an integer is undefined behaviour.
      double d = std::trunc(p->get_double());
      // 2^64 is the first double above the range.
      pid = d <= 0 ? 0 : d >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(d);
    } else {
      throw std::invalid_argument("NGINX stats: \"pid\" is not a number");
    }
  }
  std::string key = std::to_string(pid);
  if (const auto* id = w->if_contains("id")) {
    if (!id->is_string()) throw std::invalid_argument("NGINX stats: \"id\" is not a text");
    key += ":";
    key += std::string_view(id->get_string());
  }
  return key;
}

void nginx_stats(const http::Request& rq) {
  boost::system::error_code ec;
  // The error-code overload keeps malformed JSON from throwing; it ends up counted as invalid,
  // like a post that is no object or lacks "worker".
  boost::json::value v = boost::json::parse(rq.body, ec);
  const boost::json::object* post = ec ? nullptr : v.if_object();
  const boost::json::value* worker = post ? post->if_contains("worker") : nullptr;
  if (!worker) {
    Inc(TrafficStats.InvalidNGINXStatsMsg);
    return;
  }
  std::string key = NginxStatsKey(*worker);
  // `post` points into the local `v`, so it is valid only during this call and must not be kept.
  update_nginx_stat(key, {.last_updated = std::chrono::system_clock::now(), .stats = post});
}

void liveliness_handler(const http::ExchangePtr& ex) { ex->response().Set(200, "OK"); }

void readiness_handler(const http::ExchangePtr& ex) {
  // Not ready until a policy version is set, so the answer is 503 up to then.
  if (!GlobalPolicyVersion().empty()) {
    ex->response().Set(200, "OK");
  } else {
    WriteTextError(ex->response(), 503, "Policy not available");
  }
}

// Registers the routes once per process; later calls do nothing, even with different options.
void RegisterNginxAccessLogRoutes(const NginxAccessLogOptions& options) {
  static std::once_flag once;
  std::call_once(once, [&options] {
    std::string path;
    if (!options.uri) {
      LError(nullptr, "init_nginx_accesslog: nginx logs service URI not available defaulting to:", "/nginxlog");
      path = "/nginxlog";
    } else {
      path = *options.uri;
      // Drops one trailing slash so that both forms can be registered below: "/logs/" serves
      // "/logs" and "/logs/". A lone "/" becomes the empty path, leaving only "/" to serve.
      if (!path.empty() && path.back() == '/') path.pop_back();
    }
    std::string stats_path;
    if (!options.stats_uri) {
      LError(nullptr, "init_nginx_accesslog: nginx stats service URI not available defaulting to:", "/nginxstats");
      stats_path = "/nginxstats";
    } else {
      stats_path = *options.stats_uri;
    }
    // A path the table refuses (empty, or taken) is logged there; the
    // others still serve.
    auto& table = http::SharedRouteTable();
    LError(nullptr, "init_nginx_accesslog: nginx service listening on URI:", path + "/");
    table.Add("", path, responselog_data);
    LError(nullptr, "init_nginx_accesslog: nginx service listening on URI:", path + "/");
    table.Add("", path + "/", responselog_data);
    RegisterSensorRoutes(table, stats_path);
    table.Add("", options.liveness_path, liveliness_handler);
    table.Add("", options.readiness_path, readiness_handler);
  });
}

namespace {

// The port's listener options for bodies: a log post over the cap is
// refused (413), a check over it judged on its first bytes; both counted.
http::ListenerOptions BodyOptions() {
  http::ListenerOptions o;
  o.body_limit = LogPostBodyLimit();
  o.body_cap_counters = {&ListnerStats.NginxAccessLogPartialBodies, &ListnerStats.NginxAccessLogBodiesTooLarge};
  return o;
}

}  // namespace

// Returns right after registering the routes when unified; otherwise it keeps the calling thread
// for good, starting the listener again whenever it ends.
void init_nginx_accesslog(const NginxAccessLogOptions& options) {
  bool separate = !options.unified;
  LError(nullptr, "Listen on different port is: ", separate ? "true" : "false");
  RegisterNginxAccessLogRoutes(options);
  if (!separate) return;
  std::string address;
  if (const auto& p = options.port) {
    address = ":" + *p;
  } else {
    LError(nullptr, "init_nginx_accesslog: nginx service port not available defaulting to 9007");
    address = ":9007";
  }
  LError(nullptr, "starting nginx http service on ", address);
  for (;;) {
    // Asking for client authentication alone is enough to select TLS.
    if (options.tls || options.tls_client_auth) {
      http::ServeTLSForEver(address, "/certs/server.crt", "/certs/server.key", "init_nginx_accesslog: ",
                            options.tls_client_auth, BodyOptions());
    } else {
      LError(nullptr, "init_nginx_accesslog: starting http service on ", address);
      http::ListenerOptions o = BodyOptions();
      o.address = address;
      o.label = "init_nginx_accesslog: ";
      std::string err = http::Serve(o);
      LError(nullptr, "init_nginx_accesslog: starting http service failed: ", err);
    }
    // A listener that cannot bind must not spin: pause before the next try.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace dorrik
