/*
 * Builds the pipeline's record from an HTTP request: a check fills the request half, a response
 * log the response half. Both builders first set the URL fields and move the X-Qz-* values to
 * where they belong, and only then call normalize_envoy_body, which reads the record's own headers
 * to remove chunking and then compression. Decoding failures are counted and noted in the record's
 * metadata, and the record still goes on. A separate path replaces a logged response body with one
 * carried in base64 in a header, then decodes it in the same order.
 */
#include "intake/envoy/envoy_normalize.h"

#include <algorithm>

#include <charconv>

#include "core/json/base64.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {


// The declared body length: Content-Length, or -1 when none is given.
int64_t DeclaredLength(const http::Request& rq) {
  auto v = rq.headers.Get("Content-Length");
  if (!v) return -1;
  // The whole value must be a number: "12a", "+5", a leading space or an overflow all give -1. A
  // negative number does parse, but the caller reads a body only for lengths above 0.
  int64_t n = -1;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return -1;
  return n;
}

// Lets one decoding routine serve both halves of a record: where the headers, body and length
// live, which metadata keys name a failure and which counters to raise. The pointers lead into the
// record, which must outlive this.
struct Side {
  bool request;
  StringListMap* headers;
  std::string* body;
  int64_t* length;
  const char* te_key;
  const char* unzip_key;
  std::atomic<uint64_t>* unchunk_failed;
  std::atomic<uint64_t>* unzip_failed;
  std::atomic<uint64_t>* unzipped;
};

Side SideOf(NormalizedMsgInfo& rec, bool request) {
  if (request)
    return {true, &rec.HTTPReq.Headers, &rec.HTTPReq.Body, &rec.HTTPReq.BodyLength, "req_te_failure",
            "ReqUnzipFailure", &TrafficStats.ReqUnchunkingFailed, &TrafficStats.ReqLogBodyUnzipFailure,
            &TrafficStats.ReqLogBodyUnzipped};
  return {false, &rec.HTTPResp.Headers, &rec.HTTPResp.Body, &rec.HTTPResp.BodyLength, "resp_te_failure",
          "RespUnzipFailure", &TrafficStats.RespUnchunkingFailed, &TrafficStats.RespLogBodyUnzipFailure,
          &TrafficStats.RespLogBodyUnzipped};
}

// Tries the lower-case name first, since the builders store the X-Qz-Te value under
// "transfer-encoding" while copied headers have canonical names. An empty list counts as absent,
// so callers may use front() on the result.
const ValueList* Coding(const StringListMap& h, const std::string& lower, const std::string& canon) {
  for (const auto* name : {&lower, &canon}) {
    auto it = h.find(*name);
    if (it != h.end() && !it->second.empty()) return &it->second;
  }
  return nullptr;
}

// Chooses the coding to decode by: the content coding when its magic fits,
// else the transfer coding when its magic fits; empty when neither.
std::string DecodeCoding(const NormalizedMsgInfo& rec, std::string_view body, const ValueList* content,
                         const ValueList* transfer) {
  if (content && gzip_check_body_magic(&rec, body, content->front())) return content->front();
  if (transfer && gzip_check_body_magic(&rec, body, transfer->front())) return transfer->front();
  return {};
}

}  // namespace

// Gives 0 for text that is not a plain decimal, a leading plus sign included, so a malformed
// timestamp header reads as 0 instead of failing the record.
int64_t HeaderDecimal(std::string_view text) {
  return settings::ParseDecimal(text, nullptr, settings::PlusSign::Refused).value_or(0);
}

StringListMap CanonicalHeaderMap(const http::Request& rq) {
  StringListMap m;
  for (const auto& [name, value] : rq.headers.Fields()) {
    std::string canon = CanonicalHeaderName(name);
    // Transfer-Encoding here describes the post to this listener; the coding of the logged or
    // checked body comes in X-Qz-Te. Both builders fill Host from rq.host.
    if (canon == "Host" || canon == "Transfer-Encoding") continue;
    m[canon].push_back(value);
  }
  return m;
}

void normalize_init_endpoint_info(NormalizedMsgInfo& rec, const http::Request& rq, bool query_is_txn) {
  rec.HTTPReq.Method = rq.method;
  auto [url, raw, query] = NormalizeAndParseURL(rq.target);
  rec.HTTPReq.Url = std::move(url);
  rec.HTTPReq.RawUri = std::move(raw);
  // A check's query belongs to the client's request and is kept. A log's query describes the
  // sensor: "?sensor=a&cap=b" gives SensorType "a" and SensorCap "b", and a missing one becomes
  // empty.
  if (query_is_txn) {
    rec.HTTPReq.Query = std::move(query);
  } else {
    rec.SensorType = rq.QueryValue("sensor").value_or("");
    rec.SensorCap = rq.QueryValue("cap").value_or("");
  }
  rec.HTTPReq.Uri = NormalizeUri(rec.HTTPReq.RawUri);
}

void normalize_source_ip_from_header(NormalizedMsgInfo& rec) {
  // Takes the first entry: "a, b" gives "a". Without a comma, find returns npos and substr keeps
  // the whole value; without the header, SourceIP is left alone.
  if (const auto* xff = FirstValue(rec.HTTPReq.Headers, "X-Forwarded-For"))
    rec.DownstreamL3L4.SourceIP = xff->substr(0, xff->find(','));
}

// Compares whole list elements without their parameters, ignoring case: for "chunked", the value
// "gzip, Chunked;q=1" matches at its second element, while "xchunked" does not.
bool headerContainsToken(const ValueList& values, std::string_view token) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (std::string_view v : values) {
    while (true) {
      size_t comma = v.find(',');
      std::string_view el = trim(v.substr(0, comma));
      el = trim(el.substr(0, el.find(';')));
      if (http::EqualsIgnoreCase(el, token)) return true;
      // Must come before the step forward: npos + 1 wraps to 0, so nothing would be removed and
      // the last element would be tested for ever.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> dechunkBody(const NormalizedMsgInfo* rec, std::string_view body, size_t limit,
                                       std::string* error) {
  auto out = DecodeChunked(body, limit, error);
  // error must not be null, as it is read here on failure; rec only serves the log line.
  if (!out) LTrace(rec, "dechunkBody: failed to read dechunked body, err:", *error);
  return out;
}

void normalize_envoy_body(NormalizedMsgInfo& rec, const http::Request& rq) {
  const bool request = rec.Src_info.Source == PSrcInfo_PSourceType::REQUEST_LOG;
  const bool response = rec.Src_info.Source == PSrcInfo_PSourceType::RESPONSE_LOG;
  if (request || response) {
    const auto& h = request ? rec.HTTPReq.Headers : rec.HTTPResp.Headers;
    const auto* partial = FirstValue(h, "X-Envoy-Auth-Partial-Body");
    if (partial && *partial == "true") {
      if (request) {
        LTrace(&rec, "Partial request body from envoy, suggesting body process skip");
        rec.ModuleSuggestions.RequestBodyPartial = true;
      } else {
        LTrace(&rec, "Partial response body from envoy, suggesting body process skip");
        rec.ModuleSuggestions.RespBodyPartial = true;
      }
      // Body and BodyLength are left untouched here, unlike in the over-cap case below.
      return;
    }
  }
  // Taken from the post itself, not from the record, where X-Qz-Content-Length may have replaced
  // the value.
  int64_t declared = DeclaredLength(rq);
  if (rq.body_partial && (request || response)) {
    // The listener kept only the first bytes of a body over its cap: the
    // record is judged without its body, as a partial body from Envoy.
    LTrace(&rec, request ? "Request body over the listener's cap, suggesting body process skip"
                         : "Response body over the listener's cap, suggesting body process skip");
    (request ? rec.ModuleSuggestions.RequestBodyPartial : rec.ModuleSuggestions.RespBodyPartial) = true;
    // The kept bytes are still stored, with the larger of the two lengths: 5000 declared and 1000
    // held gives 5000; nothing declared (-1) gives 1000.
    Side s = SideOf(rec, request);
    *s.body = rq.body;
    *s.length = std::max(declared, static_cast<int64_t>(rq.body.size()));
    return;
  }
  std::string body;
  if (declared > 0) {
    // With 100 declared and 60 held, none of the 60 are used and decoding goes on with an empty
    // body; with 50 declared, the first 50 are taken.
    if (static_cast<uint64_t>(declared) > rq.body.size()) {
      LError(&rec, "Authz req body io.readfull error :", "unexpected EOF");
      Inc(TrafficStats.EnvoyReqBodyReadIOError);
    } else {
      body.assign(rq.body.data(), static_cast<size_t>(declared));
    }
  }
  LTrace(&rec, "Normalize:Read Body Length:", static_cast<int64_t>(body.size()));
  // SideOf treats whatever is not a request as a response, so other sources have to stop here.
  if (!request && !response) {
    LError(&rec, "Normalize:Unknown Source:", static_cast<int>(rec.Src_info.Source));
    Inc(TrafficStats.EnvoyBodyInvalidSrc);
    return;
  }
  Side s = SideOf(rec, request);
  const auto* content = Coding(*s.headers, "content-encoding", "Content-Encoding");
  const auto* transfer = Coding(*s.headers, "transfer-encoding", "Transfer-Encoding");
  const size_t limit = DecodedBodyLimit(request);
  // Chunk framing comes off first, because the magic checked by DecodeCoding stands at the start
  // of the unframed data. Without a content coding, a chunked body is not unframed.
  if (content && transfer && headerContainsToken(*transfer, "chunked")) {
    std::string err;
    auto out = dechunkBody(&rec, body, limit, &err);
    if (!out) {
      LError(&rec, "normalize_envoy_body: dechunk err:", err);
      NormalizeUpdateMetaData(rec, s.te_key, err);
      Inc(*s.unchunk_failed);
      // A failed dechunk also counts as a failed unzip, since the compressed data was never
      // reached.
      Inc(*s.unzip_failed);
      s.body->clear();
      *s.length = 0;
      return;
    }
    body = std::move(*out);
  }
  std::string coding = DecodeCoding(rec, body, content, transfer);
  if (!coding.empty()) {
    auto r = unzipBody(&rec, coding, body, limit);
    if (!r.error.empty()) {
      LError(&rec, "Authz:Content/Transfer-Encoding unzip err:", r.error);
      // Here the body is kept but its length is set to 0, whereas a failed dechunk clears both.
      Inc(*s.unzip_failed);
      NormalizeUpdateMetaData(rec, s.unzip_key, r.error);
      *s.body = std::move(body);
      *s.length = 0;
      return;
    }
    if (r.decoded) Inc(*s.unzipped);
  }
  *s.length = static_cast<int64_t>(body.size());
  *s.body = std::move(body);
}

// Decodes the response body already in the record, in place and in the same order as
// normalize_envoy_body. It looks up only the lower-case header names, and a failed dechunk leaves
// the chunked bytes in Body with BodyLength 0.
void performRespBodyDecoding(NormalizedMsgInfo& rec) {
  auto& h = rec.HTTPResp.Headers;
  auto find = [&](const char* name) -> const ValueList* {
    auto it = h.find(name);
    return it != h.end() && !it->second.empty() ? &it->second : nullptr;
  };
  const auto* content = find("content-encoding");
  const auto* transfer = find("transfer-encoding");
  std::string& body = rec.HTTPResp.Body;
  const size_t limit = DecodedBodyLimit(false);
  if (content && transfer && headerContainsToken(*transfer, "chunked")) {
    std::string err;
    auto out = dechunkBody(&rec, body, limit, &err);
    if (!out) {
      LError(&rec, "performRespBodyDecoding: dechunk URI:", rec.HTTPReq.Uri, " err:", err);
      rec.HTTPResp.BodyLength = 0;
      NormalizeUpdateMetaData(rec, "resp_te_failure", err);
      Inc(TrafficStats.RespUnchunkingFailed);
      Inc(TrafficStats.RespLogBodyUnzipFailure);
      return;
    }
    body = std::move(*out);
  }
  std::string coding = DecodeCoding(rec, body, content, transfer);
  if (!coding.empty()) {
    auto r = unzipBody(&rec, coding, body, limit);
    if (!r.error.empty()) {
      LError(&rec, "Accesslog:content/transfer-encoding URI:", rec.HTTPReq.Uri, " unzip err:", r.error);
      rec.HTTPResp.BodyLength = 0;
      NormalizeUpdateMetaData(rec, "RespUnzipFailure", r.error);
      Inc(TrafficStats.RespLogBodyUnzipFailure);
      return;
    }
    if (r.decoded) Inc(TrafficStats.RespLogBodyUnzipped);
  }
  rec.HTTPResp.BodyLength = static_cast<int64_t>(body.size());
}

// Replaces a non-empty response body with the decoded "tervolan-body" header. Without that header,
// or when base64 decoding fails, the record ends with an empty body; with BodyLength at 0 or below
// nothing changes.
void envoyAccessLogTervolanBodyCheck(NormalizedMsgInfo& rec) {
  auto& resp = rec.HTTPResp;
  if (resp.BodyLength <= 0) return;
  auto it = resp.Headers.find("tervolan-body");
  if (it == resp.Headers.end() || it->second.empty()) {
    resp.Body.clear();
    LTrace(&rec, "setting to zero msg.HTTPResp.BodyLength:", resp.BodyLength);
    resp.BodyLength = 0;
    return;
  }
  // The declared size bounds the buffer, and the payload cap bounds that.
  size_t limit = std::min(static_cast<size_t>(resp.BodyLength), DecodedBodyLimit(false));
  std::string decoded, err;
  bool ok = DecodeBase64Bounded(it->second.front(), limit, decoded, &err);
  if (!ok) {
    resp.Body.clear();
    resp.BodyLength = 0;
    LError(&rec, "Resp decode error " + err);
    Inc(TrafficStats.RespBodyDecodeError);
    return;
  }
  resp.Body = std::move(decoded);
  resp.BodyLength = static_cast<int64_t>(resp.Body.size());
  LTrace(&rec, "msg.HTTPResp.BodyLength after decode:", resp.BodyLength);
  // Erased only after its value has been decoded, so the encoded copy does not travel on with the
  // headers.
  resp.Headers.erase(it);
  performRespBodyDecoding(rec);
  Inc(TrafficStats.LogBodyStripped);
}

void normalize_msg_dump(const NormalizedMsgInfo& rec) {
  // Checked first, so that the record is not serialised for a line that would not be logged.
  if (log::CurrentLevel() != log::Level::Trace) return;
  LTrace(&rec, "Auth req handler final json:\n" + TraceDumpJSON(rec));
}

NormalizedMsgPtr normalize_src_envoy_req(const http::Request& rq) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->Src_info.RemoteAddress = rq.peer_address;
  rec->L7Protocol = "HTTP";
  normalize_init_endpoint_info(*rec, rq, true);
  auto& h = rec->HTTPReq.Headers;
  h = CanonicalHeaderMap(rq);
  // Has to precede normalize_envoy_body, which finds the coding under this lower-case key. The old
  // entry is erased by name, so the iterator is not used after the insertion.
  if (auto it = h.find("X-Qz-Te"); it != h.end()) {
    h["transfer-encoding"] = it->second;
    h.erase("X-Qz-Te");
  }
  if (h.find("Host") == h.end()) h["Host"].push_back(rq.host);
  if (const auto* id = FirstValue(h, "X-Request-Id")) rec->Id = *id;
  else rec->Id = "NOT PRESENT";
  normalize_source_ip_from_header(*rec);
  if (auto it = h.find("X-Qz-Req-Timestamp"); it != h.end()) {
    if (!it->second.empty()) rec->SessionStats.StartTime = MillisToTime(HeaderDecimal(it->second.front()));
    h.erase(it);
  }
  // Changes only the record's header; the number of bytes read still follows the post's own
  // Content-Length.
  if (auto it = h.find("X-Qz-Content-Length"); it != h.end()) {
    h["Content-Length"] = it->second;
    h.erase("X-Qz-Content-Length");
  }
  // The half is valid before its body is read, so that decoding failures
  // can be noted on it.
  rec->ValidHTTPReq = true;
  rec->ValidHTTPResp = false;
  normalize_envoy_body(*rec, rq);
  normalize_msg_dump(*rec);
  return rec;
}

NormalizedMsgPtr normalize_src_envoy_http_access_log(const http::Request& rq) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  rec->Src_info.RemoteAddress = rq.peer_address;
  rec->L7Protocol = "HTTP";
  normalize_init_endpoint_info(*rec, rq, false);
  StringListMap h = CanonicalHeaderMap(rq);
  // Moves a header's values out and erases it, so that what is left in h can become the response
  // headers as it stands. A missing header gives nullopt, a present one without values an empty
  // list.
  auto take = [&](const char* name) -> std::optional<ValueList> {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    auto v = std::move(it->second);
    h.erase(it);
    return v;
  };
  if (auto v = take("X-Request-Id"); v && !v->empty()) rec->Id = v->front();
  // The whole value must be digits: "200" gives 200, while "200 OK", "-1" or an overflow gives 0.
  if (auto v = take("X-Qz-Status"); v && !v->empty()) {
    uint64_t code = 0;
    const std::string& s = v->front();
    auto r = std::from_chars(s.data(), s.data() + s.size(), code);
    rec->HTTPResp.ResponseCode = r.ec == std::errc() && r.ptr == s.data() + s.size() ? code : 0;
  }
  // The response time is taken only when a request time exists, as the span needs both ends: 1000
  // and 1250 lie 250 ms apart. Without a request time, X-Qz-Resp-Timestamp stays among the
  // headers.
  if (auto req = take("X-Qz-Req-Timestamp")) {
    int64_t t0 = req->empty() ? 0 : HeaderDecimal(req->front());
    rec->SessionStats.StartTime = MillisToTime(t0);
    if (auto resp = take("X-Qz-Resp-Timestamp")) {
      int64_t t1 = resp->empty() ? 0 : HeaderDecimal(resp->front());
      rec->SessionStats.TimeToLastDownstreamTxByte = MillisBetween(t0, t1);
    }
  }
  if (auto v = take("X-Qz-Content-Length")) h["Content-Length"] = std::move(*v);
  if (auto v = take("X-Qz-Te")) h["transfer-encoding"] = std::move(*v);
  // Must be in place before normalize_envoy_body, which looks here for the partial-body mark and
  // the codings.
  rec->HTTPResp.Headers = std::move(h);
  rec->HTTPReq.Headers["Host"].push_back(rq.host);
  rec->ValidHTTPReq = false;
  rec->ValidHTTPResp = true;
  normalize_envoy_body(*rec, rq);
  return rec;
}

}  // namespace dorrik
