/*
 * Takes an API gateway's JSON log posts and its in-line authorization checks, turns each into a
 * normalized record and hands that to the pipeline. A log post is answered first and processed
 * afterwards, on a log worker or on the general pool, so its failures reach only the log and the
 * counters. A check is answered after the pipeline has run, as the pipeline's verdict decides
 * between allow and deny. Both paths build their own kind of record: log entries go through a
 * typed JSON reader and a builder for their type, while a check is read from its HTTP headers and
 * body.
 */
#include "intake/softwareag/softwareag_apigw_handler.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <boost/json/value.hpp>

#include "core/bypass/latency.h"
#include "core/config/app_domain_config.h"
#include "core/guard/exception_handler.h"
#include "core/http/headers.h"
#include "core/http/router.h"
#include "core/json/base64.h"
#include "core/json/typed_json.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/envoy/inline_reply.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "intake/workers/log_worker_pool.h"
#include "pipeline/entry/pipeline_entry.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

// --- Reading an entry: each known field must hold its type or null (the
// typed-log rules of core/json/typed_json.h). ---

std::string TypeError(std::string_view key, std::string_view what) {
  return "field " + std::string(key) + " is not " + std::string(what);
}

// Writes the error text only on failure; on success *error keeps what it held, so callers go by
// the return value.
bool ReadText(const boost::json::value& v, std::string_view key, std::string& out, std::string* error) {
  if (ReadJsonText(v, out)) return true;
  *error = TypeError(key, "a string");
  return false;
}

bool ReadUint64(const boost::json::value& v, std::string_view key, uint64_t& out, std::string* error) {
  if (ReadJsonUint64(v, out)) return true;
  *error = TypeError(key, "an unsigned 64-bit whole number");
  return false;
}

// Header values: a string is one value, a list of strings its values in
// order. Anything else (a number, a boolean, an object, null, a list with
// such an element) cannot become a header. "Host" must be a string.
bool ReadHeaders(const boost::json::value& v, std::string_view key, StringListMap& out, std::string* error) {
  // A null field counts as an empty map, not as an error.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_object()) {
    *error = TypeError(key, "an object");
    return false;
  }
  // The values are gathered in a local map and moved out at the end, so a bad header leaves `out`
  // as it was.
  StringListMap headers;
  for (const auto& m : v.get_object()) {
    const boost::json::value& h = m.value();
    std::vector<std::string> values;
    bool ok = h.is_string();
    if (ok) {
      values.emplace_back(h.get_string());
    } else if (h.is_array() && m.key() != "Host") {
      ok = true;
      for (const auto& e : h.get_array()) {
        // Once one element fails, ok stays false and nothing more is appended. An empty list
        // passes and gives a header with no values, so later code must not assume a first value.
        ok = ok && e.is_string();
        if (ok) values.emplace_back(e.get_string());
      }
    }
    if (!ok) {
      *error = "AGAPIGW: " + std::string(key) + " value of \"" + std::string(m.key()) +
               "\" is not a string or a list of strings";
      return false;
    }
    headers[std::string(m.key())] = std::move(values);
  }
  out = std::move(headers);
  return true;
}

// Follows the same pattern as ReadHeaders: null empties the map, and a failure part-way leaves
// `out` untouched. Each parameter holds a single text, so a list of values is refused.
bool ReadQueryParams(const boost::json::value& v, std::map<std::string, std::string>& out, std::string* error) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_object()) {
    *error = TypeError("queryParameters", "an object");
    return false;
  }
  std::map<std::string, std::string> params;
  for (const auto& m : v.get_object()) {
    // The entry is made before its value is read, and ReadText then fills it in place through the
    // reference.
    std::string& value = params[std::string(m.key())];
    if (!ReadText(m.value(), "queryParameters", value, error)) return false;
  }
  out = std::move(params);
  return true;
}

// --- Building the record. ---

std::chrono::nanoseconds MillisDuration(uint64_t ms) {
  // The clamp must come before the conversion, since nanoseconds multiply the count by 1,000,000:
  // 1500 ms becomes 1,500,000,000 ns, and an unbounded 64-bit count would overflow.
  return std::chrono::milliseconds(ClampUnsignedMillis(ms));
}

// Body of one half from its payload; a payload that does not decode is
// kept as it came, with length 0 and a note.
void FillBody(NormalizedMsgInfo& rec, std::string_view payload, bool encoded, bool request, std::string& body,
              int64_t& length) {
  // The body is cleared before the payload is read, so `payload` must not be a view into `body`.
  body.clear();
  length = 0;
  // An absent payload is not a decoding failure. Without this return, an empty payload marked as
  // encoded would fail the gzip header check and be counted as an error.
  if (payload.empty()) return;
  std::string err;
  if (decompressAGAPIGWLogBody(payload, encoded, DecodedBodyLimit(request), body, &err)) {
    length = static_cast<int64_t>(body.size());
    return;
  }
  LError(&rec, request ? "Couldnt decompress req body: err:" : "Couldnt decompress resp body: err:", err);
  Inc(request ? TrafficStats.ReqBodyDecodeError : TrafficStats.RespBodyDecodeError);
  NormalizeUpdateMetaData(rec, request ? "ReqBodyDecodeErr" : "RespBodyDecodeErr", err);
  // Replaces whatever the decoder left in `body`, which can be partial output when decompression
  // stopped midway.
  body = std::string(payload);
  length = 0;
}

// Guards trace calls whose text is costly to build, such as the JSON dump of a whole record.
bool TraceLevel() { return log::CurrentLevel() == log::Level::Trace; }

// --- The route handlers. ---

// After the early answer: the entry is read, built and run through the
// pipeline. From here on failures only log and count.
void ProcessLogPost(const http::Request& rq, PSrcInfo_PSourceType type) {
  // The encoding is a property of the post, told by a header, and holds for both the request and
  // the response payload of the entry.
  bool encoded = AGAPIGWPayloadsEncoded(rq);
  ag_apigw_log log;
  std::string err;
  if (!ParseAGAPIGWLog(rq.body, log, &err)) {
    LError(nullptr, "AGAPIGW: decoding the log failed, err: ", err);
    Inc(TrafficStats.AGAPIGWLogMessagesErrorUM);
    return;
  }
  auto rec = normalize_src_ag_apigw_log(type, encoded, log, &err);
  if (!rec) {
    LError(nullptr, "AGAPIGW: normalization of the merged log failed, err: ", err);
    Inc(TrafficStats.UnknownErrors);
    return;
  }
  LTrace(rec, "-------apigw downstream data handler");
  // The record is moved away and must not be used after this. The verdict is ignored because the
  // answer has already gone out; HandleAuthz is the caller that acts on it.
  trigger_controller_framework_msg_req(std::move(rec));
}

// Answers the post (an empty 200 for an unknown type, else the early "OK")
// and gives the entry's processing to `process` with its latency sample's
// start; `process` answers whether it took the sample over.
template <typename Process>
void AnswerLogPost(http::Exchange& ex, Process&& process) {
  guard::ExceptionHandler("AGAPIGW LOG", ExceptionStats.AGAPIGWLog, [&] {
    const http::Request& rq = ex.request();
    PSrcInfo_PSourceType type = GetAGAPIGWMsgType(rq);
    // Tested before the post is counted and before a latency sample starts, so an unknown type
    // leaves no trace in either.
    if (type == PSrcInfo_PSourceType::SOURCE_TYPE_NONE) {
      Inc(TrafficStats.UndefinedLogType);
      return;  // an empty 200
    }
    Inc(TrafficStats.AGAPIGWLogCounter);
    auto [proceed, start] = bypass::AccessLogStart();
    if (!proceed) {
      // The sender gets the usual "OK" although the entry is dropped without being read.
      ex.response().Set(200, "OK");
      return;
    }
    // Ends the latency sample when the scope is left, on a fault as well, unless Release is called
    // first.
    bypass::LatencyBracket done(start, bypass::AccessLogDone);
    // The listener has read the whole body, bounded by its cap, before the
    // handler runs: no read can fail here (AGAPIGWLogMessagesErrorEOF).
    ex.response().headers.Set("X-Qz-Logging-Level", std::string(GetCurrentSensorLoggingConfigModeStr()));
    // The logging-level header has to be set before this call, which sends the answer; processing
    // starts only afterwards.
    HTTPEarlyResponseToLog(ex, "OK");
    // Releasing only on true gives the sample one owner: on false, as when the work was refused or
    // is already finished, the bracket here ends it.
    if (process(type, start)) done.Release();
  });
}

// All of one post on a worker of the general pool.
void HandleLogPost(http::Exchange& ex) {
  // The processing runs inside this call, so returning false lets the caller's bracket end the
  // sample right after it, with the processing time included.
  AnswerLogPost(ex, [&](PSrcInfo_PSourceType type, uint64_t) {
    ProcessLogPost(ex.request(), type);
    return false;
  });
}

void HandleAuthz(http::Exchange& ex) {
  http::Response& rs = ex.response();
  // The handler's result tells whether the body ran without a fault. It is kept because a fault
  // may leave a half-written response, which is then replaced as a whole.
  bool ok = guard::ExceptionHandler("AGAPIGW AUTHZ LOG", ExceptionStats.Authz, [&] {
    Inc(TrafficStats.AGAPIGWAuthzCounter);
    auto [proceed, start] = bypass::AuthzStart();
    if (!proceed) {
      // When the check is not to proceed, the request is allowed with no record built and no
      // logging-level header written.
      WriteAllow(rs);
      return;
    }
    bypass::LatencyBracket done(start, bypass::AuthzDone);
    std::string err;
    auto rec = normalize_src_ag_apigw_req(ex.request(), &err);
    if (!rec) {
      // In-line checks fail open: the empty 200.
      LError(nullptr, "AGAPIGW: normalization of the authz request failed, err: ", err);
      Inc(TrafficStats.UnknownErrors);
      return;
    }
    LTrace(rec, "-------req log data handler");
    // Runs the pipeline to its end before anything is written, since its result selects the
    // answer.
    bool allow = trigger_controller_framework_msg_req(std::move(rec));
    WriteLoggingLevel(rs);
    if (allow) WriteAllow(rs);
    else WriteDeny(rs);
  });
  // A fault answers the empty 200: in-line checks fail open.
  if (!ok) rs = http::Response{};
}

}  // namespace

bool ParseAGAPIGWLog(std::string_view body, ag_apigw_log& log, std::string* error) {
  TypedJsonEntry entry;
  const boost::json::object* doc = nullptr;
  if (!entry.ParseObject(body, doc, *error, "the log is not an object")) return false;
  // A body that parses without yielding an object leaves `log` at its defaults and still succeeds.
  // Such an entry is turned down later, in normalize_src_ag_apigw_log, because its APIUri is
  // empty.
  if (!doc) return true;
  // The position of each name is the case number in the switch below, so the two must change
  // together. For example operationName is at index 6, and case 6 fills APIUri.
  static constexpr std::string_view kNames[] = {
      "nativeHttpMethod", "httpMethod",      "responseCode", "queryParameters", "applicationIp",
      "correlationID",    "operationName",   "nativeURL",    "requestHeaders",  "responseHeaders",
      "reqPayload",       "resPayload",      "creationDate", "totalTime"};
  return ReadKnownMembers(*doc, kNames, [&](size_t i, std::string_view k, const boost::json::value& v) {
    switch (i) {
      case 0: return ReadText(v, k, log.NativeHTTPMethod, error);
      case 1: return ReadText(v, k, log.HTTPMethod, error);
      case 2: return ReadText(v, k, log.ResponseCode, error);
      case 3: return ReadQueryParams(v, log.QueryParams, error);
      case 4: return ReadText(v, k, log.AppIP, error);
      case 5: return ReadText(v, k, log.CorrelationID, error);
      case 6: return ReadText(v, k, log.APIUri, error);
      case 7: return ReadText(v, k, log.NativeURL, error);
      case 8: return ReadHeaders(v, k, log.ReqHeaders, error);
      case 9: return ReadHeaders(v, k, log.RespHeaders, error);
      case 10: return ReadText(v, k, log.ReqPayload, error);
      case 11: return ReadText(v, k, log.RespPayload, error);
      case 12: return ReadUint64(v, k, log.CreationDate, error);
      // Index 13, totalTime, lands here. A name appended to the list needs its own case, or it
      // would be read into TotalTime as well.
      default: return ReadUint64(v, k, log.TotalTime, error);
    }
  });
}

// The comparison is exact, so "MergedLog" is an unknown type. "requestlog" is recognised here, but
// normalize_src_ag_apigw_log refuses it after the post has been answered.
PSrcInfo_PSourceType GetAGAPIGWMsgType(const http::Request& rq) {
  auto type = rq.QueryValue("type");
  if (!type) return PSrcInfo_PSourceType::SOURCE_TYPE_NONE;
  if (*type == "requestlog") return PSrcInfo_PSourceType::REQUEST_LOG;
  if (*type == "responselog") return PSrcInfo_PSourceType::RESPONSE_LOG;
  if (*type == "mergedlog") return PSrcInfo_PSourceType::MERGED_LOG;
  return PSrcInfo_PSourceType::SOURCE_TYPE_NONE;
}

bool AGAPIGWPayloadsEncoded(const http::Request& rq) {
  auto v = rq.headers.Get("X-Payload-Compressed");
  // A missing header means encoded. Any value other than exactly "true", such as "True" or "1",
  // means plain payloads.
  return !v || *v == "true";
}

// Undoes Base64 and then gzip. `limit` bounds the decompressed size; a plain payload is copied
// whole without regard to it.
bool decompressAGAPIGWLogBody(std::string_view payload, bool encoded, size_t limit, std::string& out,
                              std::string* error) {
  if (!encoded) {
    out = std::string(payload);
    return true;
  }
  // Base64 never grows: the decoded bytes fit the payload's length.
  std::string raw;
  if (!DecodeBase64Bounded(payload, payload.size(), raw, error)) {
    Inc(TrafficStats.AGAPIGWLogBodyDecodeFail);
    return false;
  }
  // The size test comes first so that the byte tests never index past the end of a short payload.
  // Ten bytes is the fixed gzip header, which opens with 1f 8b and then 8 for deflate.
  if (raw.size() < 10 || static_cast<unsigned char>(raw[0]) != 0x1f || static_cast<unsigned char>(raw[1]) != 0x8b ||
      raw[2] != 8) {
    *error = raw.size() < 10 ? "unexpected EOF" : "gzip: invalid header";
    Inc(TrafficStats.AGAPIGWLogBodyGzipFail);
    return false;
  }
  // Decompresses in place: `raw` goes in as gzip data and comes back as the result. It is moved to
  // `out` even on an error, so a caller must check the return value before using `out`.
  auto r = unzipBody(nullptr, "gzip", raw, limit);
  out = std::move(raw);
  if (!r.error.empty()) {
    *error = r.error;
    return false;
  }
  return true;
}

// Builds a form-style query. For example, {"a b": "x/y", "c": ""} gives "a+b=x%2Fy&c=": a space
// becomes a plus sign, and an empty value keeps its equals sign.
std::string EncodeAGAPIGWQuery(const std::map<std::string, std::string>& params) {
  auto escape = [](std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
      // The unsigned value is needed twice: std::isalnum is undefined for negative values, and the
      // shift must give a table index from 0 to 15. For '/', 0x2F, the digits are 2 and F.
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
      }
    }
  };
  std::string q;
  for (const auto& [k, v] : params) {  // a std::map: keys in byte order
    if (!q.empty()) q.push_back('&');
    escape(k, q);
    q.push_back('=');
    escape(v, q);
  }
  return q;
}

void normalize_src_ag_apigw_session_stats(const ag_apigw_log& log, NormalizedMsgInfo& rec) {
  rec.SessionStats.StartTime = MillisToTime(ClampUnsignedMillis(log.CreationDate));
  auto d = MillisDuration(log.TotalTime);
  // The log carries one duration only, so the first and the last byte get the same time.
  rec.SessionStats.TimeToFirstDownstreamTxByte = d;
  rec.SessionStats.TimeToLastDownstreamTxByte = d;
}

// RawUri and Query must already be set in `rec`, as the URL is put together from them;
// process_ag_apigw_mergedlog sets both before calling.
void normalize_src_ag_apigw_request_info(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded) {
  auto& rq = rec.HTTPReq;
  rec.ValidHTTPReq = true;
  rq.Method = log.NativeHTTPMethod;
  rq.Headers = log.ReqHeaders;
  // Indexing adds an empty Host entry when the log has none, and the next line fills it. After
  // that, front() is valid.
  auto& host = rq.Headers["Host"];
  if (host.empty() || host.front().empty()) host = {"Unknown"};
  // The URL has no scheme: host "shop", path "/a" and query "x=1" give "shop/a?x=1".
  rq.Url = host.front() + rq.RawUri;
  if (!rq.Query.empty()) rq.Url += "?" + rq.Query;
  rq.Uri = NormalizeUri(rq.RawUri);
  rec.Id = log.CorrelationID;
  FillBody(rec, log.ReqPayload, encoded, true, rq.Body, rq.BodyLength);
}

void normalize_src_ag_apigw_response_info(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded) {
  auto& rs = rec.HTTPResp;
  rec.ValidHTTPResp = true;
  rs.Headers = log.RespHeaders;
  FillBody(rec, log.RespPayload, encoded, false, rs.Body, rs.BodyLength);
  // A logged Content-Length is kept. Otherwise the decoded size is used, so this must follow
  // FillBody; a payload that failed to decode gives "0".
  rs.Headers.try_emplace("Content-Length", std::vector<std::string>{std::to_string(rs.BodyLength)});
  std::string err;
  auto code = settings::ParseUnsigned(log.ResponseCode, &err);
  if (!code) {
    LError(&rec, "Couldnt parse resp code: err:", err);
    Inc(TrafficStats.RespCodeDecodeError);
  }
  // A response code that does not parse becomes 0, and the record still goes on to the pipeline.
  rs.ResponseCode = code.value_or(0);
}

void process_ag_apigw_mergedlog(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded) {
  LTrace(&rec, "AGAPIGW merged log handler");
  normalize_src_ag_apigw_session_stats(log, rec);
  rec.L7Protocol = "HTTP11";
  rec.DownstreamL3L4 = {};
  rec.DownstreamL3L4.SourceIP = log.AppIP;
  rec.DownstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  rec.UpstreamL3L4 = {};
  rec.UpstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  URLParts url;
  std::string err;
  // The native URL is the first choice for path and query. The logged queryParameters are used
  // only if it does not parse, and the path is then left empty.
  if (!ParseURLParts(log.NativeURL, &url, &err)) {
    LError(&rec, "AGAPIGW: Couldnt parse nativeURL:[", MaskUrl(log.NativeURL), "] err:", err);
    Inc(TrafficStats.URLParsingFailed);
    rec.HTTPReq.RawUri.clear();
    rec.HTTPReq.Query = EncodeAGAPIGWQuery(log.QueryParams);
  } else {
    // Only the path is unescaped; the query stays as written. Path "/a%20b" with query "x=%20"
    // gives RawUri "/a b" and Query "x=%20".
    rec.HTTPReq.RawUri = PathUnescape(url.path);
    rec.HTTPReq.Query = url.query;
    // The backend address only when the host names its port.
    if (url.has_port) {
      // The backend is the destination of the downstream side and the source of the upstream side,
      // so both fields get the same host.
      rec.DownstreamL3L4.DestIP = url.host;
      rec.UpstreamL3L4.SourceIP = url.host;
    }
  }
  normalize_src_ag_apigw_request_info(log, rec, encoded);
  normalize_src_ag_apigw_response_info(log, rec, encoded);
}

void process_ag_apigw_responselog(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded) {
  if (TraceLevel()) LTrace(&rec, "AGAPIGW response log handler");
  normalize_src_ag_apigw_session_stats(log, rec);
  // The merged log gets its Id from the request half. This path fills no request half, so the Id
  // is set here.
  rec.Id = log.CorrelationID;
  rec.L7Protocol = "HTTP11";
  rec.UpstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  normalize_src_ag_apigw_response_info(log, rec, encoded);
}

NormalizedMsgPtr normalize_src_ag_apigw_log(PSrcInfo_PSourceType type, bool encoded, const ag_apigw_log& log,
                                            std::string* error) {
  // The operation name is only tested for presence, and is not copied into the record by the
  // builders below.
  if (log.APIUri.empty()) {
    LError(nullptr, "Invalid AGAPIGW log");
    *error = "Invalid AGAPIGW log";
    return nullptr;
  }
  auto rec = NewNormalizedMsgInfo(type);
  switch (type) {
    case PSrcInfo_PSourceType::REQUEST_LOG:
      *error = "Invalid AGAPIGW authz request log";
      // Request records are built from a check by normalize_src_ag_apigw_req, not from a log
      // entry.
      return nullptr;
    case PSrcInfo_PSourceType::RESPONSE_LOG:
      process_ag_apigw_responselog(log, *rec, encoded);
      break;
    case PSrcInfo_PSourceType::MERGED_LOG:
      process_ag_apigw_mergedlog(log, *rec, encoded);
      break;
    default:
      *error = "Invalid AGAPIGW log type";
      return nullptr;
  }
  if (TraceLevel()) LTrace(rec, "AGAPIGW log handler Final json: ", TraceDumpJSON(*rec));
  return rec;
}

NormalizedMsgPtr normalize_src_ag_apigw_req(const http::Request& rq, std::string* error) {
  (void)error;  // the listener has read the body already: nothing here fails
  if (log::Enabled(log::Level::Trace))
    LTracef(nullptr, "AGAPIGW auth req :%s", "{Method:" + rq.method + " Target:" + MaskUrl(rq.target) + " Host:" + MaskText(rq.host) + "}");
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->ValidHTTPReq = true;
  auto& req = rec->HTTPReq;
  auto& h = req.Headers;
  // The gateway's control headers (the first of each) are taken as they
  // come and never enter the record's headers; the others keep their first
  // value.
  const std::string* id = nullptr;
  const std::string* method = nullptr;
  const std::string* uri = nullptr;
  const std::string* host = nullptr;
  const std::string* client = nullptr;
  for (const auto& [name, value] : rq.headers.Fields()) {
    std::string canon = CanonicalHeaderName(name);
    // These two are left out of the record; its Host comes from X-Req-Host or the fallback below.
    if (canon == "Host" || canon == "Transfer-Encoding") continue;
    // Picks the slot for a control header, or null for an ordinary one. The slots point into the
    // request's own header values, so the texts are copied into the record while `rq` is alive.
    const std::string** control = canon == "X-Request-Id"    ? &id
                                  : canon == "X-Method"      ? &method
                                  : canon == "X-Req-Uri"     ? &uri
                                  : canon == "X-Req-Host"    ? &host
                                  : canon == "X-Client-Addr" ? &client
                                                             : nullptr;
    if (control) {
      // A repeated control header is dropped, not kept as an ordinary one. A slot is non-null even
      // for an empty value, so an empty X-Request-Id gives an empty Id, not "Not available".
      if (!*control) *control = &value;
      continue;
    }
    h.try_emplace(std::move(canon), std::vector<std::string>{value});  // first value only
  }
  rec->Id = id ? *id : "Not available";
  if (method) req.Method = *method;
  if (uri) {
    const std::string& v = *uri;
    req.Url = v;
    // With no '?' in the value, find returns npos and substr takes it all: "/a?x=1" and "/a" both
    // give "/a".
    req.RawUri = v.substr(0, v.find('?'));
    req.Uri = NormalizeUri(req.RawUri);
  }
  if (host) h["Host"] = {*host};
  else if (!FirstValue(h, "Host")) h["Host"] = {"Unknown"};
  // The query is that of the check request itself; one carried in X-Req-Uri appears only in Url.
  req.Query = rq.query;
  if (client) {
    const std::string& v = *client;
    auto& d = rec->DownstreamL3L4;
    size_t colon = v.find(':');
    d.SourceIP = v.substr(0, colon);
    d.SourcePort = 0;
    if (colon != std::string::npos) {
      std::string_view port = std::string_view(v).substr(colon + 1);
      // Anything from a second colon on is cut off, so "host:4321:x" gives port 4321.
      port = port.substr(0, port.find(':'));
      uint32_t p = 0;
      auto r = std::from_chars(port.data(), port.data() + port.size(), p);
      // The port counts only if all of its text was read as a number that fits: "80x" leaves the
      // port at 0.
      if (r.ec == std::errc() && r.ptr == port.data() + port.size() && !port.empty()) d.SourcePort = p;
    }
    d.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
    d.DestIP.clear();
    d.DestPort = 0;
  }
  req.Body = rq.body;
  req.BodyLength = static_cast<int64_t>(req.Body.size());
  if (rq.body_partial) {
    // Only the first bytes of a body over the listener's cap: judged
    // without its body.
    LTrace(rec, "Request body over the listener's cap, suggesting body process skip");
    rec->ModuleSuggestions.RequestBodyPartial = true;
    if (auto length = rq.headers.Get("Content-Length")) {
      // The declared length can only raise the figure: with 1000 bytes held, a Content-Length of
      // 5000 gives 5000 and one of 10 leaves 1000. A length that does not parse changes nothing.
      if (auto n = settings::ParseDecimal(*length, nullptr, settings::PlusSign::Refused))
        req.BodyLength = std::max(*n, req.BodyLength);
    }
  }
  if (TraceLevel()) LTrace(rec, "AGAPIGW auth req handler final json:\n", TraceDumpJSON(*rec));
  return rec;
}

void ag_apigw_access_log_handler(const http::ExchangePtr& ex) {
  // Without the log workers (tap mode) the general pool serves.
  if (LogWorkerCount() == 0) {
    http::RunOnWorker(ex, HandleLogPost);
    return;
  }
  // As every log intake: answered here at once, the entry then offered to
  // the log workers, which read it and run the pipeline. A full queue drops
  // it (logged and counted by the pool).
  AnswerLogPost(*ex, [&](PSrcInfo_PSourceType type, uint64_t start) {
    // The job captures its own copy of `ex`, not the reference, because it runs after this handler
    // may have returned.
    return OfferLogWork(
        [ex, type, start] {
          // The job runs outside the exception handler in AnswerLogPost, so it needs one of its
          // own.
          guard::ExceptionHandler("AGAPIGW LOG", ExceptionStats.AGAPIGWLog, [&] {
            // Takes over the sample released by AnswerLogPost. It has the same start, so the time
            // spent waiting in the queue is included.
            bypass::LatencyBracket done(start, bypass::AccessLogDone);
            ProcessLogPost(ex->request(), type);
          });
        },
        ex->request().body.size());
  });
}

void ag_apigw_authz_log_handler(const http::ExchangePtr& ex) { http::RunCheckOnWorker(ex, HandleAuthz); }

void init_ag_apigw_downstream() {
  static std::once_flag once;
  // Repeated or concurrent calls add the two routes once only.
  std::call_once(once, [] {
    http::SharedRouteTable().Add("", "/agapigwlog", ag_apigw_access_log_handler);
    // A check over the listener's cap is judged on its first bytes.
    http::SharedRouteTable().Add("", "/agapigwauth", ag_apigw_authz_log_handler, {.partial_body = true});
  });
}

}  // namespace dorrik
