/*
 * Turns a parsed Kong log into a normalized record, either as a response log or as a merged log of
 * both halves. Both paths check the log, create the record, fill in times and addresses, then run
 * the request half before the response half. Each half copies its headers first, because they
 * decide how its body is decoded. A nullable pointer to the log travels along and says whether the
 * URI and bodies may be moved out. A body that cannot be decoded is counted and the record still
 * produced; a log without a request URI yields none.
 */
#include "intake/kong/kong_normalize.h"

#include <re2/re2.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <charconv>
#include <chrono>

#include "core/config/log_config.h"
#include "core/guard/debug_samples.h"
#include "core/json/base64.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "core/time/millis.h"
#include "intake/decode/body_decode.h"
#include "pipeline/sensors/sensor_registry.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// Shared by all threads that need an id. The first id handed out is "11", as NextMsgId adds one to
// the old value 10.
std::atomic<uint64_t> MsgIdCounter{10};

// Accepts Tries as one object or as a list, of which just the first element counts:
// [{"port":80},{"port":81}] answers the object with port 80. The pointer leads into the log and is
// valid only while that value lives; null means there is nothing to read.
const json::object* TriesObject(const json::value& tries) {
  if (tries.is_object()) return &tries.get_object();
  if (tries.is_array() && !tries.get_array().empty() && tries.get_array()[0].is_object())
    return &tries.get_array()[0].get_object();
  return nullptr;
}

// A member that is neither a text nor a list holds no header; the texts of
// the others go straight to the end of their name's list.
void CopyHeaders(const json::object& source, StringListMap& dest) {
  for (const auto& m : source) {
    if (!m.value().is_string() && !m.value().is_array()) continue;
    // The name's entry is created before its texts are appended, so a list without any text leaves
    // a name with an empty list. Readers of the map must allow for that.
    AppendHeaderTexts(m.value(), dest[std::string(m.key())]);
  }
}

void FillHeaders(const json::object& source, StringListMap& dest, std::string_view sensor_type) {
  if (sensor_type == "f5") HeaderPrepareF5(source, dest);
  else CopyHeaders(source, dest);
}

// The body of one half from its raw Body or Body64 member. `movable` is
// `raw_body` itself when the caller lets the text be taken instead of
// copied.
void TakeBody(NormalizedMsgInfo& rec, const std::string& raw_body, const std::string& raw_body64, std::string& body,
              bool request, std::string* movable = nullptr) {
  // Body64 wins whenever it is present, and Body is then ignored.
  if (!raw_body64.empty()) {
    boost::system::error_code ec;
    // The member still has its JSON quotes and escapes, so it is parsed before the base64 step:
    // "aGk=" in quotes becomes aGk= and then the two bytes hi. Passing an error code makes
    // malformed JSON a reported failure instead of an exception.
    auto v = json::parse(raw_body64, ec);
    std::string decoded;
    std::string err;
    if (ec || !v.is_string()) err = "json: cannot unmarshal into []uint8";
    else DecodeBase64Bounded(v.get_string(), v.get_string().size(), decoded, &err);
    if (!err.empty()) {
      LError(&rec, request ? "Couldnt unmarshal req body: err:" : "Couldnt unmarshal resp body: err:", err);
      Inc(request ? TrafficStats.ReqBodyDecodeError : TrafficStats.RespBodyDecodeError);
      NormalizeUpdateMetaData(rec, request ? "ReqBodyDecodeErr" : "RespBodyDecodeErr", err);
      // The half goes on with an empty body, so DecodeBody must cope with one.
      body.clear();
      return;
    }
    body = std::move(decoded);
    return;
  }
  if (movable) body = std::move(*movable);
  else body = raw_body;
}

// De-chunking and decompression of one half's body, with its counters.
void DecodeBody(NormalizedMsgInfo& rec, std::string& body, int64_t& length, const StringListMap& headers,
                std::string_view sensor_type, bool request) {
  // Reads the headers already copied into the record, so FillHeaders has to run before this.
  auto [content, transfer] = GetEncodingHeadersCaseInsensitive(headers);
  auto t0 = std::chrono::steady_clock::now();
  if (sensor_type == "f5") {
    std::string err;
    // Three results are possible: an error, a de-chunked body, or neither, which means the body
    // was not chunked and stays as it is.
    auto out = UnChunkerF5(rec, body, content, transfer, &err);
    if (!err.empty()) {
      Inc(request ? TrafficStats.ReqUnchunkingFailed : TrafficStats.RespUnchunkingFailed);
      // The sample has to be taken before the body is cleared.
      guard::AddDebugSample(request ? "req_te_failure" : "resp_te_failure", body);
      body.clear();
    } else if (out) {
      body = std::move(*out);
    }
  }
  Add(TrafficStats.ChunkedTimeTakenAccMicSeconds,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());

  // Content-Encoding is tried first and Transfer-Encoding is the fallback. A coding counts only if
  // the magic check accepts the body for it, so a header that names a coding does not by itself
  // start decompression.
  std::string coding;
  if (!content.empty() && gzip_check_body_magic(&rec, body, content)) coding = content;
  else if (!transfer.empty() && gzip_check_body_magic(&rec, body, transfer)) coding = transfer;
  // With no accepted coding the body is kept, and its length is the size after any de-chunking.
  if (coding.empty()) {
    length = static_cast<int64_t>(body.size());
    return;
  }
  auto r = unzipBody(&rec, coding, body, DecodedBodyLimit(request));
  if (!r.error.empty()) {
    Inc(request ? TrafficStats.ReqLogBodyUnzipFailure : TrafficStats.RespLogBodyUnzipFailure);
    NormalizeUpdateMetaData(rec, request ? "ReqUnzipFailure" : "RespUnzipFailure", r.error);
    length = 0;
  } else if (r.decoded) {
    length = static_cast<int64_t>(body.size());
    Inc(request ? TrafficStats.ReqLogBodyUnzipped : TrafficStats.RespLogBodyUnzipped);
  } else {
    // Neither an error nor a decoded body: a chunked kind marks this half as partial, and the
    // length is that of the body as it stands.
    if (r.kind == UnzipKind::Chunked) {
      if (request) rec.ModuleSuggestions.RequestBodyPartial = true;
      else rec.ModuleSuggestions.RespBodyPartial = true;
    }
    length = static_cast<int64_t>(body.size());
  }
}

}  // namespace

// The atomic increment alone makes the numbers distinct across threads. Relaxed order is enough
// because no other data is published through the counter. Numbering starts again with each
// process.
std::string NextMsgId() { return std::to_string(MsgIdCounter.fetch_add(1, std::memory_order_relaxed) + 1); }

void normalize_src_kong_downstream_ip(const kong_log& log, NormalizedMsgInfo& rec) {
  rec.DownstreamL3L4.SourceIP = log.Client_ip;
  if (const auto* t = TriesObject(log.Tries))
    if (auto it = t->find("ip"); it != t->end() && it->value().is_string())
      rec.UpstreamL3L4.DestIP = std::string(it->value().get_string());
  // Only fills a gap: a destination address already on the record is kept.
  if (rec.DownstreamL3L4.DestIP.empty()) rec.DownstreamL3L4.DestIP = "127.0.0.1";
  rec.DownstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  rec.DownstreamL3L4.SourcePort = 0;
  rec.DownstreamL3L4.DestPort = 0;
}

// Reads DestIP from the downstream side of the record, so MergedLog calls
// normalize_src_kong_downstream_ip first. The destination port stays 0 unless Tries supplies a
// usable one.
void normalize_src_kong_upstream_ip(const kong_log& log, NormalizedMsgInfo& rec) {
  rec.UpstreamL3L4.SourceIP = log.Client_ip;
  rec.UpstreamL3L4.DestIP = rec.DownstreamL3L4.DestIP;
  rec.UpstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  rec.UpstreamL3L4.SourcePort = log.Upstream_port;
  rec.UpstreamL3L4.DestPort = 0;
  if (const auto* t = TriesObject(log.Tries))
    if (auto it = t->find("port"); it != t->end() && it->value().is_number()) {
      double p = it->value().to_number<double>();
      // The range is checked before the cast because converting a double that does not fit
      // uint32_t is undefined. A port of 8080.0 gives 8080, while -1 leaves the 0 set above.
      if (p >= 0 && p <= 4294967295.0) rec.UpstreamL3L4.DestPort = static_cast<uint32_t>(p);
    }
}

void normalize_src_kong_session_stats(const kong_log& log, NormalizedMsgInfo& rec) {
  // Both come from the sender: held within the clock's range, a negative
  // latency a zero duration.
  rec.SessionStats.StartTime = MillisToTime(ClampUnsignedMillis(log.Started_at));
  const std::chrono::nanoseconds d = NonNegativeMillis(log.Latencies.Request);
  // The log carries a single request latency, so the first and last byte get the same time: 250
  // gives 250 ms for both.
  rec.SessionStats.TimeToFirstDownstreamTxByte = d;
  rec.SessionStats.TimeToLastDownstreamTxByte = d;
}

// Answers the first Content-Encoding and Transfer-Encoding values, or empty texts when absent. The
// all-lowercase name is looked up first because CopyHeaders keeps names as the sender wrote them,
// while HeaderPrepareF5 stores canonical ones. A lowercase name with an empty list answers an
// empty text without trying the canonical name.
std::pair<std::string, std::string> GetEncodingHeadersCaseInsensitive(const StringListMap& headers) {
  auto pick = [&](const char* lower, const char* canonical) -> std::string {
    if (auto it = headers.find(lower); it != headers.end()) return it->second.empty() ? "" : it->second.front();
    if (const std::string* v = FirstValue(headers, canonical)) return *v;
    return "";
  };
  return {pick("content-encoding", "Content-Encoding"), pick("transfer-encoding", "Transfer-Encoding")};
}

namespace {

// The request half; `owned` is `log` itself when its body may be taken.
void RequestInfo(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type, kong_log* owned) {
  auto& rq = rec.HTTPReq;
  rq.Method = log.Request.Method;
  // The access log path sets this back to false after the call.
  rec.ValidHTTPReq = true;
  if (!log.Request.ErrFlags.empty()) {
    Inc(TrafficStats.TapSensorReqLogFailFlags);
    rq.ErrFlags = log.Request.ErrFlags;
  }
  // When the log is owned its URI is moved out here, so nothing later may read log.Request.Uri or
  // call Valid() on that log.
  auto [url, path, query] =
      owned ? NormalizeAndParseURL(std::move(owned->Request.Uri)) : NormalizeAndParseURL(log.Request.Uri);
  rq.Url = std::move(url);
  rq.RawUri = std::move(path);
  rq.Query = std::move(query);
  rq.Uri = NormalizeUri(rq.RawUri);
  rq.Scheme = log.Request.Scheme;
  // FillHeaders appends to existing lists, so headers left on the record would otherwise mix with
  // these.
  rq.Headers.clear();
  FillHeaders(log.Request.Headers, rq.Headers, sensor_type);
  // A request id sent as a header becomes the record's id and leaves the header map; without one,
  // a number is drawn from the counter. The text is copied before the erase that destroys it.
  if (const std::string* id = FirstValue(rq.Headers, "X-Request-Id")) {
    rec.Id = *id;
    rq.Headers.erase("X-Request-Id");
  } else {
    rec.Id = NextMsgId();
  }
  // A header value of "1.1" gives "HTTP 1.1"; without the header, the protocol named by the log's
  // service is used.
  if (const std::string* v = FirstValue(rq.Headers, "x-http-version")) {
    rec.L7Protocol = "HTTP " + *v;
    rq.Headers.erase("x-http-version");
  } else {
    rec.L7Protocol = log.Service.Protocol;
  }
  normalize_src_kong_session_stats(log, rec);
  TakeBody(rec, log.Request.Body, log.Request.Body64, rq.Body, true, owned ? &owned->Request.Body : nullptr);
  DecodeBody(rec, rq.Body, rq.BodyLength, rq.Headers, sensor_type, true);
  // The header is a fallback for a record without a source address. It is removed only when used,
  // so with an address already set it stays among the headers.
  if (rec.DownstreamL3L4.SourceIP.empty())
    if (const std::string* ip = FirstValue(rq.Headers, "X-Client-IP")) {
      LTrace(&rec, "X-Client-IP found in headers, using it as source IP:", *ip);
      rec.DownstreamL3L4.SourceIP = *ip;
      rq.Headers.erase("X-Client-IP");
    }
}

// The response half; `owned` as for RequestInfo.
void ResponseInfo(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type,
                  std::string_view sensor_cap, kong_log* owned) {
  auto& rs = rec.HTTPResp;
  // Same order as the request half: clear, fill the headers, take the body, then decode it by
  // those headers.
  rs.Headers.clear();
  FillHeaders(log.Response.Headers, rs.Headers, sensor_type);
  rec.SensorType = std::string(sensor_type);
  rec.SensorCap = std::string(sensor_cap);
  rec.ValidHTTPResp = true;
  TakeBody(rec, log.Response.Body, log.Response.Body64, rs.Body, false, owned ? &owned->Response.Body : nullptr);
  DecodeBody(rec, rs.Body, rs.BodyLength, rs.Headers, sensor_type, false);
  // A negative status becomes 0, since casting -1 to uint64_t would give 18446744073709551615.
  rs.ResponseCode = log.Response.Status < 0 ? 0 : static_cast<uint64_t>(log.Response.Status);
  if (!log.Response.ErrFlags.empty()) {
    Inc(TrafficStats.TapSensorRespLogFailFlags);
    rs.ErrFlags = log.Response.ErrFlags;
  }
}

}  // namespace

// Passes no owned log, so URI and body are copied and the caller's log stays intact. The response
// variant below does the same.
void normalize_src_kong_request_info(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type) {
  RequestInfo(log, rec, sensor_type, nullptr);
}

void normalize_src_kong_response_info(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type,
                                      std::string_view sensor_cap) {
  ResponseInfo(log, rec, sensor_type, sensor_cap, nullptr);
}

// Finds the origin duration in the Server-Timing header, or answers 0 when there is none. Each
// header text is split at commas and trimmed: "cdn;dur=5, origin; dur=120" is tried as
// "cdn;dur=5", which does not match, then as "origin; dur=120", which answers 120. The first
// usable match wins, across all texts of a list.
int64_t parse_server_timing_header(const json::object* headers) {
  if (!headers) return 0;
  auto it = headers->find("server-timing");
  if (it == headers->end() || it->value().is_null()) return 0;
  std::vector<std::string> entries;
  if (!it->value().is_string() && !it->value().is_array()) return 0;
  AppendHeaderTexts(it->value(), entries);
  // Compiled on the first call and shared by later ones; matching on a const RE2 may run in
  // several threads at once.
  static const re2::RE2 kOrigin(R"(origin;\s*dur=([\d.]+))");
  for (const auto& e : entries) {
    std::string_view rest(e);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      std::string dur;
      if (RE2::PartialMatch(part, kOrigin, &dur)) {
        int64_t v = 0;
        auto r = std::from_chars(dur.data(), dur.data() + dur.size(), v);
        // The captured text must be an integer to its last character and fit int64_t; otherwise
        // the search goes on with the next part.
        if (r.ec == std::errc() && r.ptr == dur.data() + dur.size()) return v;
      }
      // The part after the last comma, or a text without commas, has been tried by now, so the
      // loop ends only after it.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return 0;
}

// Like CopyHeaders, but names that differ only in case meet under one canonical name, and their
// texts join in the order of the source.
void HeaderPrepareF5(const json::object& source, StringListMap& dest) {
  for (const auto& m : source) {
    if (!m.value().is_string() && !m.value().is_array()) continue;
    AppendHeaderTexts(m.value(), dest[CanonicalHeaderName(m.key())]);
  }
}

std::optional<std::string> UnChunkerF5(const NormalizedMsgInfo& rec, std::string_view body, std::string_view,
                                       std::string_view transfer_coding, std::string* error) {
  // Only a coding that begins with lowercase "chunked" is handled; "chunked, gzip" passes as well.
  // Answering nullopt with the error untouched tells DecodeBody to keep the body, whereas a failed
  // decode answers nullopt with the error set.
  if (transfer_coding.substr(0, 7) != "chunked" || body.empty()) return std::nullopt;
  Inc(TrafficStats.F5ChunkedLogs);
  auto out = DecodeChunked(body, DecodedBodyLimit(false), error);
  if (!out) {
    LTrace(&rec, "Failed to read dechunked payload, err:", *error);
    Inc(TrafficStats.UnchunkerDechunkReadFailed);
  }
  return out;
}

// Takes the log by value, so headers can be erased and texts moved out without touching the
// caller's copy. On failure it writes through the error pointer, which therefore must not be null.
NormalizedMsgPtr normalize_src_kong_accesslog(kong_log log, std::string_view sensor_type, std::string_view sensor_cap,
                                              std::string* error) {
  if (!log.Valid()) {
    LError(nullptr, "Invalid kong accesslog, while reading body err:", "");
    *error = "Invalid kong accesslog";
    return nullptr;
  }
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  rec->SensorType = std::string(sensor_type);
  rec->SensorCap = std::string(sensor_cap);
  normalize_src_kong_session_stats(log, *rec);
  normalize_src_kong_upstream_ip(log, *rec);
  // The credentials must go before RequestInfo, which copies the headers into the record.
  log.Request.Headers.erase("proxy-authorization");
  log.Request.Headers.erase("authorization");
  RequestInfo(log, *rec, sensor_type, &log);
  // Has to follow RequestInfo, which sets the flag to true.
  rec->ValidHTTPReq = false;
  ResponseInfo(log, *rec, sensor_type, sensor_cap, &log);
  return rec;
}

namespace {

// `owned` is `log_in` itself when the caller gives the log up.
NormalizedMsgPtr MergedLog(std::string_view sensor_type, std::string_view remote_address, std::string_view sensor_cap,
                           const kong_log& log_in, kong_log* owned, std::string* error) {
  if (!log_in.Valid()) {
    LError(nullptr, "Invalid kong mergedlog");
    *error = "Invalid kong log";
    return nullptr;
  }
  const kong_log* log = &log_in;
  std::optional<kong_log> patched;
  // An edgeworker log without a latency gets it from the Server-Timing header. This must happen
  // before the session stats are computed from it.
  if (log_in.Latencies.Request == 0 && sensor_type == "edgeworker") {
    if (owned) {
      owned->Latencies.Request = parse_server_timing_header(&owned->Response.Headers);
    } else {
      // The caller's log is const, so the latency is set on a full copy. That copy belongs to this
      // function, so owned now points to it and its texts can be moved instead of copied a second
      // time.
      patched = log_in;
      patched->Latencies.Request = parse_server_timing_header(&log_in.Response.Headers);
      log = &*patched;
      owned = &*patched;
    }
  }
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  // The sender's address without its port: "10.0.0.1:5000" and "[::1]:5000".
  rec->Src_info.RemoteAddress = std::string(AddressHost(remote_address));
  normalize_src_kong_session_stats(*log, *rec);
  normalize_src_kong_downstream_ip(*log, *rec);
  normalize_src_kong_upstream_ip(*log, *rec);
  RequestInfo(*log, *rec, sensor_type, owned);
  ResponseInfo(*log, *rec, sensor_type, sensor_cap, owned);
  // The level is tested first so that the whole record is not serialized when tracing is off.
  if (LogLevelTextIsTrace()) LTrace(rec, "Kong mergedlog handler Final json: ", TraceDumpJSON(*rec));
  // Still readable here, since the two halves move out only the URI and the bodies.
  const auto& fe = log->FlowEvents;
  // The size check comes first, as the three elements are read without further checks.
  if (fe.size() > 2 && fe[0] + fe[1] + fe[2] != 0) {
    NormalizeUpdateMetaData(*rec, "flow_events",
                            std::to_string(fe[0]) + "," + std::to_string(fe[1]) + "," + std::to_string(fe[2]));
    // Bit 49 has the value 562949953421312, so events 0, 0 and that number mark a gap.
    if (fe[2] & (uint64_t{1} << 49)) {
      // ResponseInfo sets the flags only when the log has some, so the list may not exist yet.
      // This step must come after it, because its assignment would replace the mark added here.
      if (!rec->HTTPResp.ErrFlags) rec->HTTPResp.ErrFlags.emplace();
      rec->HTTPResp.ErrFlags->push_back("STREAM_GAP(f)");
      LDebug(rec, "STREAM_REASSEMBLY_SEQ_GAP present in flow");
      Inc(TrafficStats.TapSensorErrFlaggedLocal);
    }
  }
  return rec;
}

}  // namespace

NormalizedMsgPtr normalize_src_kong_mergedlog(std::string_view sensor_type, std::string_view remote_address,
                                              std::string_view sensor_cap, const kong_log& log, std::string* error) {
  // The null pointer makes the halves copy, so the caller can go on using the log.
  return MergedLog(sensor_type, remote_address, sensor_cap, log, nullptr, error);
}

NormalizedMsgPtr normalize_src_kong_mergedlog(std::string_view sensor_type, std::string_view remote_address,
                                              std::string_view sensor_cap, kong_log&& log, std::string* error) {
  // Both arguments name the same object: one is read, the other permits moving. After the call the
  // caller must not rely on the log's URI or bodies.
  return MergedLog(sensor_type, remote_address, sensor_cap, log, &log, error);
}

}  // namespace dorrik
