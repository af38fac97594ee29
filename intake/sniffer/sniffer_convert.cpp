#include "intake/sniffer/sniffer_convert.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/sniffer/sniffer_logging_mode.h"

namespace dorrik {
namespace json = boost::json;
namespace {

json::array OneText(std::string_view s) {
  json::array a;
  a.emplace_back(json::string(s));
  return a;
}

template <class Headers>
void CopyHeaders(const Headers& headers, json::object& out) {
  for (const auto& h : headers) out[settings::ToLower(h.name())] = json::string(h.value());
}

// The base64 text between quotes: the JSON text that Body64 requires.
std::string QuotedBody(const std::string& body) {
  if (body.empty()) return {};
  std::string out;
  out.reserve(body.size() + 2);
  out += '"';
  out += body;
  out += '"';
  return out;
}

}  // namespace

std::string_view getSuricataProtocolStr(std::string_view v) {
  if (v == "HTTP/1.1") return "HTTP11";
  if (v == "HTTP/1.0") return "HTTP10";
  return "Invalid";
}

uint64_t SnifferNowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

kong_log convertProtoToKong(const suricata::HttpTransaction& tx, SensorLoggingModeType mode,
                            const SnifferOptions& options) {
  kong_log log;
  const bool tagged = mode != SensorLoggingModeType::Default;
  const std::string_view mode_word = SensorLoggingModeName(mode);
  log.Client_ip = tx.src_ip();
  log.Started_at = SnifferNowMillis();
  json::object tries;
  tries["ip"] = json::string(tx.dst_ip());
  tries["port"] = static_cast<double>(tx.dst_port());
  log.Tries = std::move(tries);
  log.Upstream_port = tx.src_port();
  log.Service.Protocol = std::string(getSuricataProtocolStr(tx.has_request() ? tx.request().http_version() : ""));

  const uint32_t flags = tx.error_flags();
  if (tx.has_request()) {
    const auto& rq = tx.request();
    log.Request.Method = rq.method();
    log.Request.Uri = rq.uri();
    if (rq.headers_size() > 0) {
      auto& h = log.Request.Headers;
      if (tagged) h["X-Qz-Logging-Level"] = OneText(mode_word);
      if (SnifferShouldLogHeader(mode)) {
        CopyHeaders(rq.headers(), h);
        if (!h.contains("host")) {
          if (auto* authority = h.if_contains(":authority")) {
            json::value host = *authority;  // copied first: inserting may move the entries
            h["host"] = std::move(host);
          }
        }
        char id[32];
        std::snprintf(id, sizeof id, "%u;txd=%u", tx.flow_id(), tx.tx_id());
        h["X-Request-Id"] = json::string(id);
      }
    }
    if (SnifferShouldLogPayload(mode)) {
      log.Request.Body64 = QuotedBody(rq.body());
    } else {
      Inc(TrafficStats.TapSkippedNoLogPayload);
    }
    if (flags & 0x1) log.Request.ErrFlags.push_back("STREAM_GAP");
    if (flags & 0x2) log.Request.ErrFlags.push_back("STREAM_DEPTH");
  }
  if (tx.has_response()) {
    const auto& rs = tx.response();
    log.Response.Status = rs.status_code();
    if (rs.headers_size() > 0) {
      auto& h = log.Response.Headers;
      h["X-Qz-Sensor-Hostname"] = OneText(options.host_name);
      if (!options.sensor_instance.empty()) h["X-Qz-Sensor-Instance"] = OneText(options.sensor_instance);
      if (SnifferShouldLogHeader(mode)) CopyHeaders(rs.headers(), h);
      if (tagged) h["X-Qz-Logging-Level"] = OneText(mode_word);
    }
    if (SnifferShouldLogPayload(mode)) {
      log.Response.Body64 = QuotedBody(rs.body());
    } else {
      Inc(TrafficStats.TapSkippedNoLogPayload);
    }
    if (flags & 0x4) log.Response.ErrFlags.push_back("STREAM_GAP");
    if (flags & 0x8) log.Response.ErrFlags.push_back("STREAM_DEPTH");
    log.Latencies.Request = static_cast<int64_t>(tx.response_latency() / 1000);
  }
  return log;
}

}  // namespace dorrik
