/*
 * Answers Envoy's authorization checks and takes in the response logs posted to the same port.
 * Each exchange goes from downstream_data to a worker running HandleCheck, which turns it into a
 * record, waits for the pipeline's verdict and writes the answer; a bypass or a fault ends in a
 * 200 instead. init_envoy_downstream registers the catch-all route before it serves, then stays in
 * one of two retry loops: TLS or HTTP/1 in the first, cleartext HTTP/2 in the second.
 */
#include "intake/envoy/envoy_downstream_handler.h"

#include <mutex>
#include <thread>

#include "core/bypass/latency.h"
#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/guard/exception_handler.h"
#include "core/http/router.h"
#include "core/http/serve_tls.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/env.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/envoy/inline_reply.h"
#include "pipeline/entry/pipeline_entry.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

// A check carries at most a request body; a response log one response
// body. Room for either, bounded.
size_t CheckBodyLimit() { return std::max(DecodedBodyLimit(true), DecodedBodyLimit(false)); }

// The port's listener options for bodies: a larger check is judged on its
// first bytes (partial route), a larger log post refused; both counted.
http::ListenerOptions BodyOptions() {
  http::ListenerOptions o;
  o.body_limit = CheckBodyLimit();
  o.body_cap_counters = {&ListnerStats.EnvoyDownStreamPartialBodies, &ListnerStats.EnvoyDownStreamBodiesTooLarge};
  return o;
}

std::string DumpRequest(const http::Request& rq) {
  std::string s = "{Method:" + rq.method + " Target:" + MaskUrl(rq.target) +
                  " Proto:" + std::string(http::ProtocolName(rq.protocol)) + " Host:" + MaskText(rq.host) +
                  " RemoteAddr:" + rq.RemoteAddr() + " Header:map[";
  bool first = true;
  for (const auto& [name, value] : rq.headers.Fields()) {
    if (!first) s += ' ';
    first = false;
    s += name + ":[" + MaskHeaderValue(name, value) + "]";
  }
  // The length shown is that of the body held in memory, not the Content-Length header, so a body
  // cut at the cap shows its cut size.
  s += "] ContentLength:" + std::to_string(rq.body.size()) + "}";
  return s;
}

void HandleCheck(http::Exchange& ex) {
  http::Request& rq = ex.request();
  http::Response& rs = ex.response();
  bool guarded_ok = guard::ExceptionHandler("ENVOY", ExceptionStats.Authz, [&] {
    auto [proceed, start] = bypass::AuthzStart();
    // Read up front: the bypass needs it to pick a counter, and the marker itself is removed
    // further down.
    const bool access_log = rq.headers.Has("X-Qz-Sensor");
    if (!proceed) {
      Inc(access_log ? TrafficStats.AccessLogMessages : TrafficStats.DownstreamReqMessages);
      rs.Set(200, "OK");
      return;
    }
    bypass::LatencyBracket done(start, bypass::AuthzDone);
    NormalizedMsgPtr rec;
    if (access_log) {
      Inc(TrafficStats.AccessLogMessages);
      // normalize_src_envoy_http_access_log copies the remaining headers into the record's
      // response half, so the marker has to go first.
      rq.headers.Remove("X-Qz-Sensor");
      if (log::Enabled(log::Level::Trace)) LTracef(nullptr, "Envoy http access log req\n:%s", DumpRequest(rq));
      rec = normalize_src_envoy_http_access_log(rq);
    } else {
      Inc(TrafficStats.DownstreamReqMessages);
      if (log::Enabled(log::Level::Trace)) LTracef(nullptr, "Envoy downstream authz req\n:%s", DumpRequest(rq));
      rec = normalize_src_envoy_req(rq);
    }
    // Ownership of the record passes to the pipeline here, so rec must not be used afterwards.
    // Logs take the same call and are answered by its verdict too.
    bool allow = trigger_controller_framework_msg_req(std::move(rec));
    WriteLoggingLevel(rs);
    if (allow) {
      auto ad = GetAppDomainConfig();
      // While the level is NoLogging, an allowed request on the health check path is answered 403;
      // on other paths, or at other levels, the allow stands.
      if (ad->SensorLoggingLevel == SensorLoggingModeType::NoLogging && rq.path == ad->HealthCheckPath) {
        WriteTextError(rs, 403, "Sensor should not be logging");
      } else {
        WriteAllow(rs);
      }
    } else {
      WriteDeny(rs);
    }
  });
  // A fault answers the empty 200: in-line checks fail open.
  if (!guarded_ok) rs = http::Response{};
}

}  // namespace

void CountDownstreamConnection() {
  // fetch_add returns the count before the increment, so 1 is added to log a total that includes
  // this connection: the first logs 1.
  const uint64_t total = ListnerStats.EnvoyDownStreamConnections.fetch_add(1, std::memory_order_relaxed) + 1;
  LTrace(nullptr, "init_envoy_downstream: Accepting new connection total:", total);
}

void downstream_data(const http::ExchangePtr& ex) {
  // The pipeline blocks; it runs off the I/O threads.
  http::RunCheckOnWorker(ex, HandleCheck);
}

void RegisterEnvoyRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { http::SharedRouteTable().Add("", "/", downstream_data, {.partial_body = true}); });
}

void init_envoy_downstream(const EnvoyDownstreamOptions& options) {
  std::string address;
  if (const auto& p = options.port) {
    address = ":" + *p;
  } else {
    LInfo(nullptr, "init_envoy_downstream: service port not available defaulting to 9002");
    address = ":9002";
  }
  RegisterEnvoyRoutes();
  // Left only when neither TLS nor the HTTP/1 switch is set; TLS wins when both are. The options
  // stay the same, so a retry takes the same branch.
  for (;;) {
    if (options.tls || options.tls_client_auth) {
      http::ServeTLSForEver(address, "/certs/server.crt", "/certs/server.key", "init_envoy_downstream: ",
                            options.tls_client_auth, BodyOptions());
    } else if (options.http2_disabled) {
      LError(nullptr, "init_envoy_downstream: DISABLE_HTTP2_LISTENERS is set to true, starting only http1 listener");
      http::ListenerOptions o = BodyOptions();
      o.address = address;
      o.label = "init_envoy_downstream: ";
      std::string err = http::Serve(o);
      LError(nullptr, "init_envoy_downstream: http1 listener failed on ", address, " err:", err);
    } else {
      break;
    }
    // A listener that cannot bind must not spin: pause before the next try.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // HTTP/2 with prior knowledge for good: every request of every
  // connection goes to the check handler, whatever its path.
  for (;;) {
    LError(nullptr, "init_envoy_downstream: starting http2 service on ", address);
    http::ListenerOptions o = BodyOptions();
    o.address = address;
    o.label = "init_envoy_downstream: ";
    o.handler = downstream_data;
    // Matches the partial_body flag of the shared route, and is needed because this listener is
    // given its handler directly.
    o.partial_bodies = true;
    o.on_accept = CountDownstreamConnection;
    o.http1 = false;
    o.h2c = true;
    std::string err = http::Serve(o);
    LError(nullptr, "init_envoy_downstream: http2 listener failed on ", address, " err:", err);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace dorrik
