/*
 * Checks that the v2 and v3 access-log normalizers turn the same entry into the same record. Each
 * row of kCases is an entry in JSON with a check of the outcome; Run parses it into either
 * version's message, normalizes it and gathers the record, the error text, the counter moves and
 * the error lines logged. The typed test runs the whole table once per version, so a row can
 * expect only what is true of both. Run swaps the process's log output while it works and resets
 * it at the end.
 */
#include "intake/envoy/envoy_accesslog_normalize.h"

#include <functional>
#include <mutex>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "core/log/summed_log_line.h"

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "envoy/data/accesslog/v2/accesslog.pb.h"
#include "envoy/data/accesslog/v3/accesslog.pb.h"

namespace dorrik {
namespace {

struct V2 {
  using Entry = envoy::data::accesslog::v2::HTTPAccessLogEntry;
  static NormalizedMsgPtr Normalize(const Entry* e, std::string* err) { return normalize_src_envoy_access_log_v2(e, err); }
};
struct V3 {
  using Entry = envoy::data::accesslog::v3::HTTPAccessLogEntry;
  static NormalizedMsgPtr Normalize(const Entry* e, std::string* err) { return normalize_src_envoy_access_log_v3(e, err); }
};

// The counters and error lines one entry moved.
struct Outcome {
  NormalizedMsgPtr rec;
  std::string error;
  uint64_t empty_url = 0, empty_id = 0;
  std::vector<std::string> error_lines;
};

// The order of the steps matters: the flush after Normalize must come while the capture is still
// set, or the HTTP11 line, which is held back to be summed, would be missed. The capture refers to
// locals, so it must be gone before Run returns.
template <class V>
Outcome Run(const std::string& json) {
  typename V::Entry entry;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;  // v3-only fields are absent from v2
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &entry, opts).ok()) << json;
  Outcome out;
  std::mutex mu;
  // What earlier tests of the process left held in the summed lines is
  // theirs: said before the capture starts.
  log::FlushSummedLogLines(true);
  log::SetOutputForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    if (line.find("level=error") != std::string_view::npos) out.error_lines.emplace_back(line);
  });
  uint64_t url0 = TrafficStats.EnvoyEmptyUrl.load(), id0 = TrafficStats.EnvoyEmptyReqID.load();
  out.rec = V::Normalize(&entry, &out.error);
  log::FlushSummedLogLines(true);  // what a summed line holds back is this entry's
  out.empty_url = TrafficStats.EnvoyEmptyUrl.load() - url0;
  out.empty_id = TrafficStats.EnvoyEmptyReqID.load() - id0;
  log::SetOutputForTest(nullptr);
  return out;
}

// Gives the first value of a header. The marker keeps a missing header, or one with no values,
// apart from one whose value is empty text, which some rows expect.
std::string Header(const StringListMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<absent>" : it->second.front();
}

struct Case {
  const char* name;
  const char* json;
  std::function<void(const Outcome&)> check;
};

// The JSON follows protobuf's mapping: field names in camel case, 64-bit numbers as strings,
// durations as seconds with an s. An object given as {} still counts as present, so
// has_common_properties() is true for it.
const Case kCases[] = {
    {"http2 entry with addresses, times and body",
     R"({"commonProperties": {
           "downstreamRemoteAddress": {"socketAddress": {"address": "10.0.0.9", "portValue": 51000}},
           "downstreamLocalAddress": {"socketAddress": {"address": "10.0.0.1", "portValue": 8080}},
           "upstreamRemoteAddress": {"socketAddress": {"address": "10.0.0.20", "portValue": 9090}},
           "startTime": "2023-11-14T22:13:20.250Z",
           "timeToLastRxByte": "0.002s", "timeToLastDownstreamTxByte": "1.5s"},
         "protocolVersion": "HTTP2",
         "request": {"requestMethod": "POST", "path": "/Api//Items/?q=1", "authority": "shop.example",
                     "userAgent": "envoy-test", "requestId": "als-1", "requestBodyBytes": "12",
                     "referer": "https://ref.example/", "forwardedFor": "1.2.3.4",
                     "requestHeaders": {"content-type": "application/json"}},
         "response": {"responseCode": 200, "responseBodyBytes": "5", "responseCodeDetails": "via_upstream",
                      "responseHeaders": {"tervolan-body": "aGVsbG8=", "content-type": "text/plain"}}})",
     [](const Outcome& o) {
       const auto& r = *o.rec;
       EXPECT_EQ(r.Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
       EXPECT_EQ(r.L7Protocol, "HTTP2");
       EXPECT_EQ(r.HTTPReq.Method, "POST");
       EXPECT_EQ(r.Id, "als-1");
       EXPECT_EQ(r.HTTPReq.Url, "/Api//Items/?q=1");
       // RawUri keeps the path as sent. Uri is its normalized form: /Api//Items/ becomes
       // /api/items, in lower case, with the double slash joined and the last slash gone.
       EXPECT_EQ(r.HTTPReq.RawUri, "/Api//Items/");
       EXPECT_EQ(r.HTTPReq.Query, "q=1");
       EXPECT_EQ(r.HTTPReq.Uri, "/api/items");
       EXPECT_EQ(r.DownstreamL3L4.SourceIP, "10.0.0.9");
       EXPECT_EQ(r.DownstreamL3L4.SourcePort, 51000u);
       EXPECT_EQ(r.DownstreamL3L4.DestIP, "10.0.0.1");
       EXPECT_EQ(r.DownstreamL3L4.DestPort, 8080u);
       EXPECT_EQ(r.UpstreamL3L4.DestIP, "10.0.0.20");
       EXPECT_EQ(r.UpstreamL3L4.DestPort, 9090u);
       EXPECT_EQ(r.UpstreamL3L4.SourceIP, "10.0.0.1");
       EXPECT_EQ(r.UpstreamL3L4.SourcePort, 8080u);
       EXPECT_EQ(r.Src_info.RemoteAddress, "10.0.0.1");
       EXPECT_EQ(r.DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
       EXPECT_EQ(r.UpstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
       ASSERT_TRUE(r.SessionStats.StartTime);
       // The start time is 1700000000 seconds after the epoch, and its .250 adds 250 ms.
       EXPECT_EQ(r.SessionStats.StartTime->time_since_epoch(), std::chrono::milliseconds(1700000000250));
       EXPECT_EQ(r.SessionStats.TimeToLastRxByte, std::chrono::milliseconds(2));
       EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(1500));
       // A time the entry lacks stays unset, which is not the same as zero.
       EXPECT_FALSE(r.SessionStats.TimeToFirstUpstreamTxByte);
       // The record stands for a response, so the request is not marked valid even though its
       // fields are filled.
       EXPECT_FALSE(r.ValidHTTPReq);
       EXPECT_TRUE(r.ValidHTTPResp);
       const auto& h = r.HTTPReq.Headers;
       EXPECT_EQ(Header(h, "content-type"), "application/json");
       EXPECT_EQ(Header(h, "user-Agent"), "envoy-test");
       EXPECT_EQ(Header(h, "X-Request-Id"), "als-1");
       EXPECT_EQ(Header(h, "Content-Length"), "12");
       EXPECT_EQ(Header(h, "Host"), "shop.example");
       EXPECT_EQ(Header(h, "Referer"), "https://ref.example/");
       EXPECT_EQ(Header(h, "X-Forwarded-For"), "1.2.3.4");
       EXPECT_EQ(r.HTTPReq.ContentLength, 12u);
       EXPECT_EQ(r.HTTPResp.ResponseCode, 200u);
       EXPECT_EQ(r.HTTPResp.ResponseCodeDetails, "via_upstream");
       // The body arrives in base64 in the tervolan-body header: aGVsbG8= gives hello, 5 bytes.
       // The header itself is then gone from the record.
       EXPECT_EQ(r.HTTPResp.Body, "hello");
       EXPECT_EQ(r.HTTPResp.BodyLength, 5);
       EXPECT_EQ(Header(r.HTTPResp.Headers, "tervolan-body"), "<absent>");
       EXPECT_EQ(Header(r.HTTPResp.Headers, "content-type"), "text/plain");
       EXPECT_TRUE(o.error_lines.empty()) << o.error_lines.front();
     }},
    {"no common properties: HTTP11 and one error line",
     R"({"protocolVersion": "HTTP2", "request": {"path": "/a", "requestId": "r"}})",
     [](const Outcome& o) {
       // The protocol version is read only together with the common properties, so the HTTP2 given
       // here is passed over and the default steps in.
       EXPECT_EQ(o.rec->L7Protocol, "HTTP11");
       ASSERT_EQ(o.error_lines.size(), 1u);
       EXPECT_NE(o.error_lines[0].find("HTTP protocol not available in access log, defaulting to:HTTP11"),
                 std::string::npos)
           << o.error_lines[0];
       EXPECT_TRUE(o.rec->DownstreamL3L4.SourceIP.empty());
       EXPECT_EQ(o.rec->DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_Unknown);
     }},
    {"headers the entry already holds are not added",
     R"({"commonProperties": {}, "protocolVersion": "HTTP11",
         "request": {"path": "/a", "authority": "from-authority", "userAgent": "ua", "requestId": "r",
                     "requestBodyBytes": "3", "referer": "ref", "forwardedFor": "9.9.9.9",
                     "requestHeaders": {"host": "own-host", "user-agent": "own-ua", "x-request-id": "own-id",
                                        "content-length": "7", "referer": "own-ref",
                                        "x-forwarded-for": "own-xff"}}})",
     [](const Outcome& o) {
       const auto& h = o.rec->HTTPReq.Headers;
       // All six are the entry's own. Presence is looked up by the lower-case name but a header is
       // added under a mixed-case one, so an addition would show as a seventh key.
       EXPECT_EQ(h.size(), 6u);
       EXPECT_EQ(Header(h, "host"), "own-host");
       for (const char* added : {"Host", "user-Agent", "X-Request-Id", "Content-Length", "Referer", "X-Forwarded-For"})
         EXPECT_EQ(Header(h, added), "<absent>") << added;
       EXPECT_EQ(o.rec->L7Protocol, "HTTP11");
       EXPECT_TRUE(o.error_lines.empty()) << o.error_lines.front();
     }},
    {"empty values: the first four are added, the last two are not",
     R"({"commonProperties": {}, "request": {"path": "/a"}})",
     [](const Outcome& o) {
       const auto& h = o.rec->HTTPReq.Headers;
       // Empty text rather than the absent marker: the header was added with an empty value. A
       // body size of 0 likewise becomes the text 0.
       EXPECT_EQ(Header(h, "user-Agent"), "");
       EXPECT_EQ(Header(h, "X-Request-Id"), "");
       EXPECT_EQ(Header(h, "Content-Length"), "0");
       EXPECT_EQ(Header(h, "Host"), "");
       EXPECT_EQ(h.count("Referer") + h.count("X-Forwarded-For"), 0u);
       // An entry without request id is kept, with an empty Id.
       EXPECT_EQ(o.rec->Id, "");
       EXPECT_EQ(o.empty_id, 1u);
       // Both enums are unset and so have value 0, whose published name is used. HTTP11 does not
       // step in, since the common properties are present and the protocol name is not empty.
       EXPECT_EQ(o.rec->HTTPReq.Method, "METHOD_UNSPECIFIED");
       EXPECT_EQ(o.rec->L7Protocol, "PROTOCOL_UNSPECIFIED");
       EXPECT_FALSE(o.rec->ValidHTTPResp);
     }},
    {"response without code, body bytes but no body header",
     R"({"request": {"path": "/a", "requestId": "r"}, "response": {"responseBodyBytes": "9"}})",
     [](const Outcome& o) {
       EXPECT_TRUE(o.rec->ValidHTTPResp);
       EXPECT_EQ(o.rec->HTTPResp.ResponseCode, 0u);
       // The entry reports 9 bytes, but with no body header the body check puts the length back to
       // 0, in step with the empty Body.
       EXPECT_EQ(o.rec->HTTPResp.BodyLength, 0);
       EXPECT_EQ(o.rec->HTTPResp.Body, "");
     }},
    {"pipe addresses give their path and no port",
     R"({"commonProperties": {
           "downstreamRemoteAddress": {"pipe": {"path": "/run/client.sock"}},
           "downstreamLocalAddress": {"pipe": {"path": "/run/envoy.sock"}},
           "upstreamRemoteAddress": {"pipe": {"path": "/run/app.sock"}}},
         "request": {"path": "/a", "requestId": "r"}})",
     [](const Outcome& o) {
       const auto& r = *o.rec;
       EXPECT_EQ(r.DownstreamL3L4.SourceIP, "/run/client.sock");
       EXPECT_EQ(r.DownstreamL3L4.DestIP, "/run/envoy.sock");
       EXPECT_EQ(r.UpstreamL3L4.DestIP, "/run/app.sock");
       EXPECT_EQ(r.UpstreamL3L4.SourceIP, "/run/envoy.sock");
       EXPECT_EQ(r.DownstreamL3L4.SourcePort + r.DownstreamL3L4.DestPort + r.UpstreamL3L4.DestPort, 0u);
       // Only a socket address writes RemoteAddress; a pipe's path goes to the IP field alone.
       EXPECT_EQ(r.Src_info.RemoteAddress, "");
     }},
    {"internal addresses and named ports are ignored",
     R"({"commonProperties": {
           "downstreamRemoteAddress": {"envoyInternalAddress": {}},
           "downstreamLocalAddress": {"socketAddress": {"address": "10.0.0.1", "namedPort": "http"}}},
         "request": {"path": "/a", "requestId": "r"}})",
     [](const Outcome& o) {
       EXPECT_EQ(o.rec->DownstreamL3L4.SourceIP, "");
       EXPECT_EQ(o.rec->DownstreamL3L4.DestIP, "10.0.0.1");
       EXPECT_EQ(o.rec->DownstreamL3L4.DestPort, 0u);
     }},
    {"an empty path drops the entry",
     R"({"commonProperties": {}, "request": {"requestId": "r"}, "response": {"responseCode": 200}})",
     [](const Outcome& o) {
       // A missing path drops the response half too: the request is read first and its failure
       // ends the mapping, so the 200 is lost.
       EXPECT_EQ(o.rec, nullptr);
       EXPECT_EQ(o.error, "Empty URL");
       EXPECT_EQ(o.empty_url, 1u);
     }},
    {"a path with nothing before the query has Uri /",
     R"({"commonProperties": {}, "request": {"path": "?a=1", "requestId": "r"}})",
     [](const Outcome& o) {
       EXPECT_EQ(o.rec->HTTPReq.RawUri, "");
       EXPECT_EQ(o.rec->HTTPReq.Query, "a=1");
       EXPECT_EQ(o.rec->HTTPReq.Uri, "/");
     }},
    {"times beyond the clock's range are held at its ends",
     R"({"commonProperties": {"startTime": "9999-12-31T23:59:59Z", "timeToLastRxByte": "315576000000s",
                              "timeToFirstUpstreamTxByte": "-315576000000s"},
         "request": {"path": "/a", "requestId": "r"}})",
     [](const Outcome& o) {
       const auto& ss = o.rec->SessionStats;
       ASSERT_TRUE(ss.StartTime && ss.TimeToLastRxByte && ss.TimeToFirstUpstreamTxByte);
       // Seconds are clamped to 9223372035 either way. The start time is 253402300799 seconds and
       // the durations are 315576000000, which would overflow 64-bit nanoseconds and could come
       // out with the wrong sign, so the signs are what is checked.
       EXPECT_GT(ss.StartTime->time_since_epoch().count(), 0);
       EXPECT_GT(ss.TimeToLastRxByte->count(), 0);
       EXPECT_LT(ss.TimeToFirstUpstreamTxByte->count(), 0);
     }},
    {"no request half: a response record with response facts only",
     R"({"commonProperties": {}, "protocolVersion": "HTTP3", "response": {"responseCode": 503}})",
     [](const Outcome& o) {
       EXPECT_EQ(o.rec->L7Protocol, "HTTP3");
       EXPECT_EQ(o.rec->HTTPResp.ResponseCode, 503u);
       EXPECT_EQ(o.rec->HTTPReq.Uri, "");
       // An entry with no request at all differs from one whose path is empty: no path is looked
       // at, nothing is counted and the record is kept.
       EXPECT_EQ(o.empty_url, 0u);
     }},
};

template <class V>
class AccessLogEntry : public ::testing::Test {};
using Versions = ::testing::Types<V2, V3>;
TYPED_TEST_SUITE(AccessLogEntry, Versions);

TYPED_TEST(AccessLogEntry, MapsLikeTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run<TypeParam>(c.json);
    // The checks, except that of the empty path, dereference the record. A null one is passed on
    // only with the error of the expected drop; with any other error it is reported here.
    if (o.rec || o.error == "Empty URL") c.check(o);
    else ADD_FAILURE() << "no record: " << o.error;
  }
}

TYPED_TEST(AccessLogEntry, NullEntryIsCountedAndGivesAnEmptyRecord) {
  uint64_t before = TrafficStats.AccessLogReceiveEntryNil.load();
  std::string err;
  auto rec = TypeParam::Normalize(nullptr, &err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
  // A null entry is answered before any field is filled, so neither half is marked valid.
  EXPECT_FALSE(rec->ValidHTTPReq || rec->ValidHTTPResp);
  EXPECT_EQ(TrafficStats.AccessLogReceiveEntryNil.load(), before + 1);
}

}  // namespace
}  // namespace dorrik
