#include "intake/envoy/envoy_accesslog_normalize.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/stats/stats_records.h"
#include "envoy/data/accesslog/v2/accesslog.pb.h"
#include "envoy/data/accesslog/v3/accesslog.pb.h"
#include "intake/envoy/envoy_normalize.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// Seconds that a nanosecond count still holds, with room for the fraction.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;

// A protobuf Duration or Timestamp (seconds and nanos) as nanoseconds.
// Values beyond what the record's clock holds are clamped to its range.
template <class T>
std::chrono::nanoseconds Nanos(const T& t) {
  const int64_t s = std::clamp<int64_t>(t.seconds(), -kMaxSeconds, kMaxSeconds);
  return std::chrono::seconds(s) + std::chrono::nanoseconds(t.nanos());
}

// One address row: a socket address gives the IP text and its port (a
// named port is not read); a pipe gives its path as the IP; an internal
// Envoy address gives nothing. `remote` takes the socket address's text.
template <class Address>
void FillAddress(const Address& a, std::string& ip, uint32_t& port, std::string* remote) {
  if (a.has_socket_address()) {
    const auto& sa = a.socket_address();
    if (remote) *remote = sa.address();
    ip = sa.address();
    if (sa.has_port_value()) port = sa.port_value();
  } else if (a.has_pipe()) {
    ip = a.pipe().path();
  }
}

template <class Common>
void FillCommon(NormalizedMsgInfo& rec, const Common& c) {
  auto& ss = rec.SessionStats;
  if (c.has_start_time())
    ss.StartTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Nanos(c.start_time())));
  if (c.has_time_to_last_rx_byte()) ss.TimeToLastRxByte = Nanos(c.time_to_last_rx_byte());
  if (c.has_time_to_first_upstream_tx_byte()) ss.TimeToFirstUpstreamTxByte = Nanos(c.time_to_first_upstream_tx_byte());
  if (c.has_time_to_last_upstream_tx_byte()) ss.TimeToLastUpstreamTxByte = Nanos(c.time_to_last_upstream_tx_byte());
  if (c.has_time_to_first_upstream_rx_byte()) ss.TimeToFirstUpstreamRxByte = Nanos(c.time_to_first_upstream_rx_byte());
  if (c.has_time_to_last_upstream_rx_byte()) ss.TimeToLastUpstreamRxByte = Nanos(c.time_to_last_upstream_rx_byte());
  if (c.has_time_to_first_downstream_tx_byte())
    ss.TimeToFirstDownstreamTxByte = Nanos(c.time_to_first_downstream_tx_byte());
  if (c.has_time_to_last_downstream_tx_byte())
    ss.TimeToLastDownstreamTxByte = Nanos(c.time_to_last_downstream_tx_byte());

  // Table order: the downstream local address is read twice, so the
  // delivering address ends as that of the second read.
  if (c.has_downstream_local_address())
    FillAddress(c.downstream_local_address(), rec.DownstreamL3L4.DestIP, rec.DownstreamL3L4.DestPort,
                &rec.Src_info.RemoteAddress);
  if (c.has_downstream_remote_address())
    FillAddress(c.downstream_remote_address(), rec.DownstreamL3L4.SourceIP, rec.DownstreamL3L4.SourcePort, nullptr);
  if (c.has_upstream_remote_address())
    FillAddress(c.upstream_remote_address(), rec.UpstreamL3L4.DestIP, rec.UpstreamL3L4.DestPort, nullptr);
  if (c.has_downstream_local_address())
    FillAddress(c.downstream_local_address(), rec.UpstreamL3L4.SourceIP, rec.UpstreamL3L4.SourcePort,
                &rec.Src_info.RemoteAddress);
  rec.DownstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  rec.UpstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
}

// Adds a header under `name` unless the entry's own headers hold `lower`.
void AddUnlessPresent(StringListMap& h, const char* lower, const char* name, const std::string& value,
                      bool even_empty) {
  if (h.count(lower)) return;
  if (!even_empty && value.empty()) return;
  h[name] = {value};
}

// Returns false (the entry is dropped) when the request has no path.
template <class Request>
bool FillRequest(NormalizedMsgInfo& rec, const Request& rq, std::string* error) {
  rec.ValidHTTPReq = false;
  // The enum's published name, found in the entry's own core package.
  rec.HTTPReq.Method = RequestMethod_Name(rq.request_method());
  rec.Id = rq.request_id();
  if (rec.Id.empty()) Inc(TrafficStats.EnvoyEmptyReqID);
  if (rq.path().empty()) {
    Inc(TrafficStats.EnvoyEmptyUrl);
    if (error) *error = "Empty URL";
    return false;
  }
  auto [url, raw, query] = NormalizeAndParseURL(rq.path());
  rec.HTTPReq.Url = std::move(url);
  rec.HTTPReq.RawUri = std::move(raw);
  rec.HTTPReq.Query = std::move(query);
  rec.HTTPReq.Uri = rec.HTTPReq.RawUri.empty() ? std::string("/") : NormalizeUri(rec.HTTPReq.RawUri);
  if (rec.L7Protocol.empty()) {
    rec.L7Protocol = "HTTP11";
    // Once per entry, and a message may hold many thousand: summed.
    static log::SummedLogLine no_protocol(log::Level::Error, "HTTP protocol not available in access log, defaulting to:");
    no_protocol.Note("HTTP11");
  }
  auto& h = rec.HTTPReq.Headers;
  for (const auto& [name, value] : rq.request_headers()) h[name] = {value};
  AddUnlessPresent(h, "user-agent", "user-Agent", rq.user_agent(), true);
  AddUnlessPresent(h, "x-request-id", "X-Request-Id", rq.request_id(), true);
  AddUnlessPresent(h, "content-length", "Content-Length", std::to_string(rq.request_body_bytes()), true);
  AddUnlessPresent(h, "host", "Host", rq.authority(), true);
  AddUnlessPresent(h, "referer", "Referer", rq.referer(), false);
  AddUnlessPresent(h, "x-forwarded-for", "X-Forwarded-For", rq.forwarded_for(), false);
  rec.HTTPReq.ContentLength = rq.request_body_bytes();
  return true;
}

template <class Response>
void FillResponse(NormalizedMsgInfo& rec, const Response& rs) {
  rec.ValidHTTPResp = true;
  auto& h = rec.HTTPResp.Headers;
  for (const auto& [name, value] : rs.response_headers()) h[name] = {value};
  rec.HTTPResp.ResponseCode = rs.has_response_code() ? rs.response_code().value() : 0;
  rec.HTTPResp.ResponseCodeDetails = rs.response_code_details();
  // A count beyond the signed range cannot be a real body: held at the top.
  rec.HTTPResp.BodyLength = static_cast<int64_t>(
      std::min<uint64_t>(rs.response_body_bytes(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  envoyAccessLogTervolanBodyCheck(rec);
}

template <class Entry>
NormalizedMsgPtr NormalizeEntry(const Entry* entry, std::string* error) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  if (!entry) {
    Inc(TrafficStats.AccessLogReceiveEntryNil);
    return rec;
  }
  if (entry->has_common_properties()) {
    FillCommon(*rec, entry->common_properties());
    rec->L7Protocol = Entry::HTTPVersion_Name(entry->protocol_version());
  }
  if (entry->has_request()) {
    if (!FillRequest(*rec, entry->request(), error)) return nullptr;
  }
  if (entry->has_response()) {
    FillResponse(*rec, entry->response());
  } else {
    rec->ValidHTTPResp = false;
  }
  return rec;
}

}  // namespace

NormalizedMsgPtr normalize_src_envoy_access_log_v3(const envoy::data::accesslog::v3::HTTPAccessLogEntry* entry,
                                                   std::string* error) {
  return NormalizeEntry(entry, error);
}

NormalizedMsgPtr normalize_src_envoy_access_log_v2(const envoy::data::accesslog::v2::HTTPAccessLogEntry* entry,
                                                   std::string* error) {
  return NormalizeEntry(entry, error);
}

}  // namespace dorrik
