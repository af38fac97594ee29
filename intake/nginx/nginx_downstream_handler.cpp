/*
 * Answers the checks that NGINX and Kong make before a request is let through. A check arrives at
 * requestlog_data, moves to a worker, is turned into a request record by the NGINX or the Kong
 * normalizer, and runs through the pipeline, whose verdict becomes an allow or a deny. Faults on
 * the way end in an empty 200. The route prefix is shared state without a lock: registration sets
 * it once, and must do so before the listener starts, because the normalizer reads it to cut the
 * prefix from internal paths.
 */
#include "intake/nginx/nginx_downstream_handler.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "core/bypass/latency.h"
#include "core/guard/exception_handler.h"
#include "core/http/router.h"
#include "core/http/serve_tls.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/envoy/envoy_downstream_handler.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/envoy/inline_reply.h"
#include "intake/kong/kong_authz.h"
#include "intake/kong/kong_downstream_handler.h"
#include "pipeline/entry/pipeline_entry.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

std::string g_prefix;  // written before serving starts, read afterwards


// isxdigit is undefined for negative values, which a plain char above 0x7F can be, hence the cast.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }


// Fills the four URL fields from one target. Uri is computed from the stored RawUri because the
// local has been moved from by then; an empty path, as in "?a=1", becomes "/".
void SetUrlFields(NormalizedMsgInfo& rec, std::string_view target) {
  auto [url, raw, query] = NormalizeAndParseURL(target);
  rec.HTTPReq.Url = std::move(url);
  rec.HTTPReq.RawUri = std::move(raw);
  rec.HTTPReq.Query = std::move(query);
  rec.HTTPReq.Uri = rec.HTTPReq.RawUri.empty() ? "/" : NormalizeUri(rec.HTTPReq.RawUri);
}

// "ip:port" or "[v6]:port" split as host and port; false without a port.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // The size test must come before the index. "[::1]:443" has its bracket at 4 and a colon at 5,
    // giving "::1" and "443"; "[::1]" alone ends at the bracket and is refused.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.find(':');
  // A second colon means an IPv6 address without brackets, where the port cannot be told apart, so
  // it is refused.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

}  // namespace

// Decodes in a single pass: "%2F" becomes "/", and "%252F" becomes "%2F" and is not decoded again.
// Incomplete or invalid escapes such as "%4" or "%zz" are copied unchanged, and '+' is not turned
// into a space.
std::string PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const std::string& NginxAuthRoutePrefix() { return g_prefix; }
void SetNginxAuthRoutePrefixForTest(std::string prefix) { g_prefix = std::move(prefix); }

// Moves the client's address from the given header map into the record. Without the header the
// record is untouched. With an address that does not split, the source keeps its earlier values,
// but the protocol and destination are still set and the header still goes.
void TakeClientAddr(NormalizedMsgInfo& rec, StringListMap& headers) {
  auto it = headers.find("X-Client-Addr");
  if (it == headers.end()) return;
  std::string ip, port;
  if (!it->second.empty() && SplitHostPort(it->second.front(), &ip, &port)) {
    rec.DownstreamL3L4.SourceIP = ip;
    uint32_t p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The port counts only if all of it is a number: "5123" gives 5123, while "51x" or an empty
    // port gives 0.
    rec.DownstreamL3L4.SourcePort = r.ec == std::errc() && r.ptr == port.data() + port.size() ? p : 0;
  }
  rec.DownstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  rec.DownstreamL3L4.DestIP.clear();
  rec.DownstreamL3L4.DestPort = 0;
  headers.erase(it);
}

// Copies the headers into the record first, then takes the "X-" facts out of that copy one by one,
// so what remains are the headers of the client's request. The body comes last, because the
// partial-body test needs the final length.
NormalizedMsgPtr normalize_src_nginx_req(const http::Request& rq, std::string* error) {
  if (log::Enabled(log::Level::Trace))
    LTracef(nullptr, "NGINX auth req :\n%s",
            "{Method:" + rq.method + " Target:" + MaskUrl(rq.target) + " Host:" + MaskText(rq.host) + "}");
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->Src_info.RemoteAddress = rq.peer_address;
  rec->ValidHTTPReq = true;
  auto& h = rec->HTTPReq.Headers;
  for (const auto& [name, value] : rq.headers.Fields()) {
    std::string canon = CanonicalHeaderName(name);
    // These two describe the check's own connection; the client's host is filled in further down
    // from "X-Req-Url" or "X-Req-Host".
    if (canon == "Host" || canon == "Transfer-Encoding") continue;
    h.try_emplace(canon, std::vector<std::string>{value});  // first value only
  }
  if (const auto* id = FirstValue(h, "Qz-Msg-Id")) {
    // The pointer leads into the map, so the value is copied before the entry is erased. The same
    // order is kept for the other facts.
    rec->Id = *id;
    h.erase("Qz-Msg-Id");
  } else if (const auto* xid = FirstValue(h, "X-Request-Id")) {
    rec->Id = *xid;
    h.erase("X-Request-Id");
  } else {
    rec->Id = "Not available";
  }
  if (const auto* m = FirstValue(h, "X-Method")) {
    rec->HTTPReq.Method = *m;
    h.erase("X-Method");
  }
  if (const auto* u = FirstValue(h, "X-Req-Url")) {
    std::string hostname, request_uri, err;
    // On failure the header stays in place, the host becomes "Unknown" and the URL fields are left
    // unfilled. "X-Req-Uri" and "X-Req-Host" are not tried, since they are read only when
    // "X-Req-Url" is absent.
    if (!ParseRequestURL(*u, &hostname, &request_uri, &err)) {
      LError(rec, "Couldnt parse URL:[" + MaskUrl(*u) + "] err:" + err);
      Inc(TrafficStats.URLParsingFailed);
      h["Host"] = {"Unknown"};
    } else {
      h["Host"] = {hostname};
      SetUrlFields(*rec, request_uri);
      h.erase("X-Req-Url");
    }
  } else {
    if (const auto* uri = FirstValue(h, "X-Req-Uri")) {
      SetUrlFields(*rec, *uri);
      h.erase("X-Req-Uri");
    }
    if (const auto* host = FirstValue(h, "X-Req-Host")) {
      // Copied first, because the erase on the next line destroys the string that host points to.
      std::string v = *host;
      h.erase("X-Req-Host");
      h["Host"].push_back(std::move(v));
    }
  }
  const std::string& prefix = g_prefix;
  // A check has two addresses: the client's, from the headers, and the internal one, the check's
  // own target without the route prefix. The setting decides which one fills the URL fields; the
  // other goes into the metadata.
  if (Env.UseInternalPathForApi) {
    // Must run before Url is overwritten below, or the client's address would be lost.
    NormalizeUpdateMetaData(*rec, "external_url", rec->HTTPReq.Url);
    std::string_view rest = rq.target;
    // With the prefix "/authz", the target "/authz/v1/pay?x=1" leaves "/v1/pay?x=1". An empty
    // prefix matches and removes nothing.
    if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
    auto [url, raw, query] = NormalizeAndParseURL(rest);
    rec->HTTPReq.Url = std::move(url);
    rec->HTTPReq.RawUri = std::move(raw);
    rec->HTTPReq.Query = std::move(query);
    rec->HTTPReq.Uri = rest.empty() ? "/" : NormalizeUri(rec->HTTPReq.RawUri);
  } else {
    std::string path = PathUnescape(rq.path);
    // A path no longer than the prefix has no internal part, so no metadata is written.
    if (path.size() > prefix.size()) {
      std::string_view p = path;
      if (p.substr(0, prefix.size()) == prefix) p.remove_prefix(prefix.size());
      NormalizeUpdateMetaData(*rec, "internal_url", std::string(p) + "?" + rq.query);
    }
  }
  TakeClientAddr(*rec, h);
  if (auto it = h.find("X-Req-Time"); it != h.end()) {
    // The header holds epoch milliseconds. If it has no value the start time stays unset, but the
    // header is removed all the same.
    if (!it->second.empty()) rec->SessionStats.StartTime = MillisToTime(HeaderDecimal(it->second.front()));
    h.erase(it);
  }
  // The listener has read the whole body, bounded by its cap.
  rec->HTTPReq.Body = rq.body;
  std::string coding;
  if (const auto* ce = FirstValue(h, "Content-Encoding")) coding = *ce;
  else if (const auto* te = FirstValue(h, "Transfer-Encoding")) coding = *te;
  if (rq.body_partial) {
    // Only the first bytes of a body over the listener's cap: judged
    // without its body, not decoded (a cut stream does not decode).
    LTrace(rec, "Request body over the listener's cap, suggesting body process skip");
    rec->ModuleSuggestions.RequestBodyPartial = true;
    const std::string* length = FirstValue(h, "Content-Length");
    // Takes the larger of the announced and the held size, so a missing or too small
    // "Content-Length" cannot report less than what was read.
    rec->HTTPReq.BodyLength =
        std::max(length ? HeaderDecimal(*length) : 0, static_cast<int64_t>(rec->HTTPReq.Body.size()));
  } else if (!coding.empty()) {
    // Decoding works on a copy, so the record keeps the posted bytes unless decoding succeeds.
    std::string body = rec->HTTPReq.Body;
    auto r = unzipBody(rec.get(), coding, body, DecodedBodyLimit(true));
    if (!r.error.empty()) {
      Inc(TrafficStats.ReqLogBodyUnzipFailure);
      NormalizeUpdateMetaData(*rec, "ReqUnzipFailure", r.error);
      // The raw bytes stay in Body, but a length of 0 marks them as not usable.
      rec->HTTPReq.BodyLength = 0;
    } else if (r.kind == UnzipKind::Chunked) {
      rec->ModuleSuggestions.RequestBodyPartial = true;
      rec->HTTPReq.BodyLength = static_cast<int64_t>(rec->HTTPReq.Body.size());
    } else if (r.decoded) {
      rec->HTTPReq.Body = std::move(body);
      rec->HTTPReq.BodyLength = static_cast<int64_t>(rec->HTTPReq.Body.size());
      Inc(TrafficStats.ReqLogBodyUnzipped);
    } else {
      // Nothing was decoded and nothing failed, so the body counts as posted.
      rec->HTTPReq.BodyLength = static_cast<int64_t>(rec->HTTPReq.Body.size());
    }
  } else {
    rec->HTTPReq.BodyLength = static_cast<int64_t>(rec->HTTPReq.Body.size());
  }
  if (auto it = h.find("X-Orig-Length"); it != h.end()) {
    int64_t n = it->second.empty() ? 0 : HeaderDecimal(it->second.front());
    // Compares with the length settled above, after any decoding. 1024 held of 5000 announced is
    // partial; 1024 of 1024 is whole and drops the header, as does -1. After a failed decode the
    // length is 0, so any positive value marks the body partial.
    if (n == -1 || rec->HTTPReq.BodyLength >= n) {
      h.erase(it);
    } else {
      h["X-Envoy-Auth-Partial-Body"].push_back("True");
      rec->ModuleSuggestions.RequestBodyPartial = true;
    }
  }
  // The dump serializes the whole record, so it is built only when it will be logged.
  if (log::CurrentLevel() == log::Level::Trace)
    LTrace(rec, "NGINX auth req handler final json:\n" + TraceDumpJSON(*rec));
  (void)error;
  return rec;
}

namespace {

void HandleAuth(http::Exchange& ex) {
  const http::Request& rq = ex.request();
  http::Response& rs = ex.response();
  bool ok = guard::ExceptionHandler("NGINX/KONG Authz", ExceptionStats.Authz, [&] {
    Inc(TrafficStats.DownstreamReqMessages);
    auto [proceed, start] = bypass::AuthzStart();
    // The bypass allows the request without building a record, and returns before the latency
    // bracket is opened.
    if (!proceed) {
      WriteAllow(rs);
      return;
    }
    // Lives until the lambda ends, so normalization and the pipeline both fall within the bracket.
    bypass::LatencyBracket done(start, bypass::AuthzDone);
    NormalizedMsgPtr rec;
    std::string err;
    if (IsKongLog(rq)) {
      std::string hash = GetSensorQueueHash(rq);
      rec = normalize_src_kong_authz(rq, rq.QueryValue("sensor").value_or(""), &err);
      if (rec && !hash.empty()) NormalizeUpdateMetaData(*rec, "sensor_hash", hash);
    } else {
      rec = normalize_src_nginx_req(rq, &err);
    }
    // No verdict is written here, so the response keeps its initial state.
    if (!rec) {
      LError(nullptr, "Kong: normalization of the message failed");
      Inc(TrafficStats.UnknownErrors);
    } else {
      LTrace(rec, "NGINX/KONG authz: running the pipeline");
      // The record is handed over by move and must not be used after this call.
      bool allow = trigger_controller_framework_msg_req(std::move(rec));
      WriteLoggingLevel(rs);
      if (allow) WriteAllow(rs);
      else WriteDeny(rs);
    }
  });
  // A fault answers the empty 200: in-line checks fail open.
  if (!ok) rs = http::Response{};
}

}  // namespace

void requestlog_data(const http::ExchangePtr& ex) { http::RunCheckOnWorker(ex, HandleAuth); }

void RegisterNginxAuthRoutes(const NginxDownstreamOptions& options) {
  static std::once_flag once;
  // A second call changes nothing, even with other options, so the prefix cannot change under
  // running checks.
  std::call_once(once, [&options] {
    const auto& uri = options.uri;
    if (!uri) {
      LInfo(nullptr, "init_nginx_downstream: nginx service URI not available");
    } else {
      std::string p = *uri;
      // "/authz/" becomes "/authz". A bare "/" becomes empty, which registers no route of its own
      // and leaves nothing to cut from internal paths.
      if (!p.empty() && p.back() == '/') p.pop_back();
      g_prefix = p;
    }
    auto& table = http::SharedRouteTable();
    if (!g_prefix.empty()) {
      // A route the table already holds is refused there with an error
      // line; the listener serves on.
      for (const std::string& route : {g_prefix, g_prefix + "/"}) {
        LError(nullptr, "init_nginx_downstream: nginx service listening on URI:", route);
        table.Add("", route, requestlog_data, {.partial_body = true});
      }
    }
    if (options.disable_default_uri) {
      LError(nullptr, "init_nginx_downstream: nginx service default URI not used");
    } else {
      LError(nullptr, "init_nginx_downstream: nginx service listening on default URI /auth");
      table.Add("", "/auth", requestlog_data, {.partial_body = true});
    }
  });
}

namespace {

// The port's listener options for bodies: a check over the cap is judged
// on its first bytes (partial routes), a log post over it refused; both
// counted.
http::ListenerOptions BodyOptions() {
  http::ListenerOptions o;
  // This cap applies to the body as posted and is twice the limit given to unzipBody for the
  // decoded one.
  o.body_limit = 2 * DecodedBodyLimit(true);
  o.body_cap_counters = {&ListnerStats.NginxDownStreamPartialBodies, &ListnerStats.NginxDownStreamBodiesTooLarge};
  return o;
}

}  // namespace

// Does not return. Routes are registered before the first attempt to serve, and when serving ends
// the loop tries again on the same address.
void init_nginx_downstream(const NginxDownstreamOptions& options) {
  std::string address;
  if (const auto& p = options.port) {
    address = ":" + *p;
  } else {
    LInfo(nullptr, "init_nginx_downstream: nginx service port not available defaulting to 9006");
    address = ":9006";
  }
  RegisterNginxAuthRoutes(options);
  for (;;) {
    // Asking for client certificates is enough to turn TLS on, even when tls itself is false.
    if (options.tls || options.tls_client_auth) {
      http::ServeTLSForEver(address, "/certs/server.crt", "/certs/server.key", "init_nginx_downstream: ",
                            options.tls_client_auth, BodyOptions());
    } else {
      LError(nullptr, "init_nginx_downstream: starting nginx http service on ", address);
      http::ListenerOptions o = BodyOptions();
      o.address = address;
      o.label = "init_nginx_downstream: ";
      // Serve blocks while the listener runs; coming back here means that it ended, and err says
      // why.
      std::string err = http::Serve(o);
      LError(nullptr, "init_nginx_downstream: starting http service failed: ", err);
    }
    // A listener that cannot bind must not spin: pause before the next try.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace dorrik
