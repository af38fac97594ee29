#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>

#include "core/stats/stats_records.h"
#include "core/time/millis.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_normalize.h"

namespace dorrik {
namespace {

kong_log Parse(const std::string& body) {
  kong_log k;
  auto err = ParseKongLog(body, k);
  EXPECT_FALSE(err.has_value()) << *err;
  return k;
}

TEST(KongLogTest, ParsingRules) {
  auto k = Parse(R"({"request":{"uri":"/a","HEADERS":{"h":"v"},"body":{"x": [1, "y"]}},)"
                 R"("response":{"status":201,"body":"q\"uote"},"client_ip":"1.2.3.4","upstream_port":8080,)"
                 R"("service":{"protocol":"http","connect_timeout":5},"started_at":1700000000123})");
  EXPECT_EQ(k.Request.Uri, "/a");
  EXPECT_EQ(k.Request.Body, R"({"x": [1, "y"]})");  // byte for byte
  EXPECT_EQ(k.Response.Body, R"("q\"uote")");       // a JSON text keeps its quotes and escapes
  EXPECT_EQ(k.Response.Status, 201);
  EXPECT_EQ(k.Upstream_port, 8080u);
  EXPECT_EQ(k.Service.Protocol, "http");
  EXPECT_TRUE(k.Service.Connect_timeout.is_null());  // only "Connect+timeout" fills it
  EXPECT_EQ(k.Started_at, 1700000000123u);

  for (const char* bad : {R"({"response":{"status":"200"}})", R"({"upstream_port":-1})", R"({"started_at":1.5})",
                          R"({"request":{"uri":5}})", "", "not json"}) {
    kong_log x;
    EXPECT_TRUE(ParseKongLog(bad, x).has_value()) << bad;
  }
  std::vector<kong_log> list;
  EXPECT_FALSE(ParseKongLogList("[]", list).has_value());
  EXPECT_TRUE(list.empty());
}

// Logs are parsed in a block each thread reuses: what a parsed log keeps of
// the JSON (headers, tries, the service's values) must be its own, so the
// next parse on the thread, small or larger than the block, leaves it intact.
TEST(KongLogTest, ParsedLogsOutliveTheNextParse) {
  std::vector<kong_log> list;
  ASSERT_FALSE(ParseKongLogList(R"([{"request":{"uri":"/a","headers":{"h":["v1","v2"]}},"tries":[{"ip":"10.0.0.1"}],)"
                                R"("service":{"host":"svc.example"},"started_at":1}])",
                                list).has_value());
  ASSERT_EQ(list.size(), 1u);
  const kong_log& first = list[0];
  const std::string big(200 * 1024, 'z');
  for (const std::string& next : {std::string(R"({"request":{"uri":"/b","headers":{"h":["w1","w2"]}},"tries":[{"ip":"10.9.9.9"}],)"
                                              R"("service":{"host":"svc.other.ex"},"started_at":2})"),
                                  R"({"request":{"uri":"/c","body":")" + big + R"("},"tries":[{"ip":")" + big + R"("}]})"}) {
    auto second = Parse(next);
    EXPECT_EQ(second.Request.Uri.size(), 2u);
  }
  EXPECT_EQ(boost::json::serialize(first.Request.Headers), R"({"h":["v1","v2"]})");
  EXPECT_EQ(boost::json::serialize(first.Tries), R"([{"ip":"10.0.0.1"}])");
  EXPECT_EQ(boost::json::serialize(first.Service.Host), R"("svc.example")");
}

// A parsed log's header objects share storage of their own: they must stay
// intact when the log is moved into a queue's optional or another vector,
// when its list is gone, when they grow past that storage's first block,
// and when the log is copied or assigned.
TEST(KongLogTest, HeaderObjectsFollowTheirLog) {
  std::vector<kong_log> list;
  ASSERT_FALSE(ParseKongLogList(R"([{"request":{"uri":"/a","headers":{"h":"v1"}},"response":{"headers":{"r":"w1"}}},)"
                                R"({"request":{"uri":"/b","headers":{"content-type":"application/json"}},)"
                                R"("response":{"headers":{"set-cookie":["a=1; Path=/; HttpOnly","b=2"]}}}])",
                                list).has_value());
  ASSERT_EQ(list.size(), 2u);
  std::optional<kong_log> queued;
  queued = std::move(list[1]);
  kong_log copy = list[0];
  kong_log assigned;
  assigned = list[0];
  list.clear();
  list.shrink_to_fit();
  EXPECT_EQ(boost::json::serialize(queued->Request.Headers), R"({"content-type":"application/json"})");
  EXPECT_EQ(boost::json::serialize(queued->Response.Headers), R"({"set-cookie":["a=1; Path=/; HttpOnly","b=2"]})");
  EXPECT_EQ(boost::json::serialize(copy.Request.Headers), R"({"h":"v1"})");
  EXPECT_EQ(boost::json::serialize(assigned.Response.Headers), R"({"r":"w1"})");
  // Growing a parsed log's headers well past the shared block.
  for (int i = 0; i < 200; ++i)
    queued->Request.Headers["x-added-" + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
  EXPECT_EQ(queued->Request.Headers.size(), 201u);
  EXPECT_EQ(queued->Request.Headers.at("x-added-199").as_string(), std::string(40, 'r'));
  EXPECT_EQ(queued->Request.Headers.at("content-type").as_string(), "application/json");
  // A single log parsed into a slot that held another.
  kong_log slot = Parse(R"({"request":{"uri":"/old","headers":{"o":"1"}}})");
  ASSERT_FALSE(ParseKongLog(R"({"request":{"uri":"/new","headers":{"n":"2"}}})", slot).has_value());
  EXPECT_EQ(slot.Request.Uri, "/new");
  EXPECT_EQ(boost::json::serialize(slot.Request.Headers), R"({"n":"2"})");
  EXPECT_TRUE(slot.Response.Headers.empty());
  // A failed parse leaves the slot as it was.
  EXPECT_TRUE(ParseKongLog(R"({"request":{"uri":7,"headers":{"m":"3"}}})", slot).has_value());
  EXPECT_EQ(boost::json::serialize(slot.Request.Headers), R"({"n":"2"})");
}

// Raw bodies of every log of a list, whatever the members around them hold
// (nested bodies, texts with brackets, members after the halves).
TEST(KongLogTest, RawBodiesOfEveryListedLog) {
  std::vector<kong_log> list;
  ASSERT_FALSE(ParseKongLogList(R"([{"request":{"uri":"/1","body":{"a":["}",{"b":"]"}]}},"response":{"body":"r1"}},)"
                                R"( {"tries":[{"ip":"{["}],"request":{"uri":"/2","body":"q2"},"response":{"body64":"aGk="}},)"
                                R"({"request":{"uri":"/3"},"response":{"status":204},"client_ip":"1.1.1.1"},)"
                                R"({"request":{"uri":"/4","body":[1,2]},"response":{"body":null}}])",
                                list).has_value());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Request.Body, R"({"a":["}",{"b":"]"}]})");
  EXPECT_EQ(list[0].Response.Body, R"("r1")");
  EXPECT_EQ(list[1].Request.Body, R"("q2")");
  EXPECT_EQ(list[1].Response.Body64, R"("aGk=")");
  EXPECT_TRUE(list[2].Request.Body.empty());
  EXPECT_EQ(list[2].Client_ip, "1.1.1.1");
  EXPECT_EQ(list[3].Request.Body, "[1,2]");
  EXPECT_TRUE(list[3].Response.Body.empty());
}

// A raw body ends at the first quote that no odd run of backslashes
// escapes; the members after it are still read.
TEST(KongLogTest, RawBodiesEndAtTheirClosingQuote) {
  for (const std::string body : {R"("")", R"("a\\")", R"("\\\"x")", R"("\"\\\\")", R"("q\"}\"]")",
                                 R"(["\\", {"k": "\\\""}])"}) {
    SCOPED_TRACE(body);
    auto k = Parse(R"({"request":{"body":)" + body + R"(,"uri":"/after"},"response":{"body":)" + body +
                   R"(},"client_ip":"9.9.9.9"})");
    EXPECT_EQ(k.Request.Body, body);
    EXPECT_EQ(k.Request.Uri, "/after");
    EXPECT_EQ(k.Response.Body, body);
    EXPECT_EQ(k.Client_ip, "9.9.9.9");
  }
}

// Member names are matched as decoded: an escaped name finds its body as
// the plain one does, and a member whose name only resembles one is no body.
TEST(KongLogTest, RawBodiesByEscapedMemberNames) {
  auto k = Parse(R"({"Req\u0075est":{"uri":"/a","b\u006Fdy":"x1","bodyx":"no"},)"
                 R"("response":{"BODY64":"aGk=","b\"ody":"no"}})");
  EXPECT_EQ(k.Request.Body, R"("x1")");
  EXPECT_EQ(k.Response.Body64, R"("aGk=")");
  EXPECT_TRUE(k.Response.Body.empty());
  auto n = Parse(R"({"request":{"uri":"/a","body":null,"body64":null}})");
  EXPECT_TRUE(n.Request.Body.empty());
  EXPECT_TRUE(n.Request.Body64.empty());
}

TEST(KongLogTest, CleanupRetry) {
  std::vector<kong_log> out;
  auto before = Get(TrafficStats.KongInitialUnmarshalError);
  // A raw line feed inside a JSON text: fails once, parses after the clean-up.
  EXPECT_TRUE(ParseKongLogsAt(KongParseSite::WorkerSingle, "{\"request\":{\"uri\":\"/a\",\"body\":\"x\ny\"}}", out, nullptr));
  EXPECT_EQ(Get(TrafficStats.KongInitialUnmarshalError), before + 1);
  EXPECT_EQ(out[0].Request.Body, "\"x\\ny\"");
  // Line breaks only between members parse at once.
  EXPECT_TRUE(ParseKongLogsAt(KongParseSite::WorkerSingle, "{\n\"request\":\n{\"uri\":\"/a\"}\n}", out, nullptr));
  EXPECT_EQ(Get(TrafficStats.KongInitialUnmarshalError), before + 1);
  // Both kinds: both attempts fail.
  EXPECT_FALSE(ParseKongLogsAt(KongParseSite::WorkerSingle, "{\n\"request\":{\"uri\":\"/a\n\"}}", out, nullptr));
  EXPECT_EQ(CleanJSONLog("a\r\nb"), "a\\r\\nb");
}

TEST(KongNormalizeTest, RequestHalf) {
  struct Case {
    std::string headers;
    std::string id;  // empty: taken from the counter
    std::string l7;
    bool header_kept;
  };
  std::vector<Case> cases = {
      {R"({"X-Request-Id":"rid-1","x-http-version":"2"})", "rid-1", "HTTP 2", false},
      {R"({"x-request-id":"rid-2"})", "", "http", true},
  };
  for (const auto& c : cases) {
    auto k = Parse(R"({"request":{"uri":"/a//B/?x=1","method":"GET","headers":)" + c.headers +
                   R"(},"service":{"protocol":"http"}})");
    NormalizedMsgInfo rec;
    normalize_src_kong_request_info(k, rec, "kong");
    EXPECT_EQ(rec.HTTPReq.Url, "/a//B/?x=1");
    EXPECT_EQ(rec.HTTPReq.RawUri, "/a//B/");
    EXPECT_EQ(rec.HTTPReq.Query, "x=1");
    EXPECT_EQ(rec.HTTPReq.Uri, "/a/b");
    if (c.id.empty()) {
      EXPECT_FALSE(rec.Id.empty());
      EXPECT_TRUE(rec.HTTPReq.Headers.count("x-request-id"));
    } else {
      EXPECT_EQ(rec.Id, c.id);
      EXPECT_FALSE(rec.HTTPReq.Headers.count("X-Request-Id"));
    }
    EXPECT_EQ(rec.L7Protocol, c.l7);
  }
  // Header values of other kinds are dropped; F5 names become canonical.
  auto k = Parse(R"({"request":{"uri":"/","headers":{"a":42,"b":["x",1,"y"],"x-http-version":"1.1",)"
                 R"("content-type":"a","CONTENT-TYPE":["b",7]}}})");
  NormalizedMsgInfo rec;
  normalize_src_kong_request_info(k, rec, "f5");
  EXPECT_FALSE(rec.HTTPReq.Headers.count("A"));
  EXPECT_EQ(rec.HTTPReq.Headers["B"], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rec.HTTPReq.Headers["Content-Type"].size(), 2u);
  EXPECT_TRUE(rec.HTTPReq.Headers.count("X-Http-Version"));  // not consumed under its canonical name
}

TEST(KongNormalizeTest, BodiesAndTimings) {
  auto before = Get(TrafficStats.InvalidGzipHeader);
  auto k = Parse(R"({"request":{"uri":"/","headers":{"Content-Encoding":"gzip"},"body":"notgzip"},)"
                 R"("response":{"status":200,"body64":"!!!"},"latencies":{"request":1500},"started_at":1001})");
  NormalizedMsgInfo rec;
  normalize_src_kong_request_info(k, rec, "kong");
  normalize_src_kong_response_info(k, rec, "kong", "cap1");
  EXPECT_EQ(Get(TrafficStats.InvalidGzipHeader), before + 1);
  EXPECT_EQ(rec.HTTPReq.BodyLength, 9);  // the raw JSON text with its quotes
  EXPECT_TRUE(rec.HTTPResp.Body.empty());
  EXPECT_TRUE(rec.HTTPReq.SessionMetaData.count("RespBodyDecodeErr"));
  EXPECT_EQ(rec.SensorCap, "cap1");
  EXPECT_EQ(*rec.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(1500));
  EXPECT_EQ(rec.SessionStats.StartTime->time_since_epoch(), std::chrono::milliseconds(1001));

  std::string e;
  EXPECT_EQ(*UnChunkerF5(rec, "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n", "", "chunked", &e), "wikipedia");
  EXPECT_FALSE(UnChunkerF5(rec, "4\r\nwiki\r\n", "", "chunked", &e).has_value());
  EXPECT_FALSE(e.empty());
  e.clear();
  EXPECT_FALSE(UnChunkerF5(rec, "4\r\nwiki\r\n0\r\n\r\n", "", "gzip, chunked", &e).has_value());
  EXPECT_TRUE(e.empty());
}

// The F5 de-chunker and the Envoy one are one decoder: trailer fields are
// dropped, a bare LF ends no line, and every failure is counted.
TEST(KongNormalizeTest, UnChunkerF5LinesAndTrailers) {
  NormalizedMsgInfo rec;
  std::string e;
  EXPECT_EQ(UnChunkerF5(rec, "4\r\nwiki\r\n0\r\nX-Checksum: 1\r\n\r\n", "", "chunked", &e).value_or("?"), "wiki");
  EXPECT_EQ(UnChunkerF5(rec, "4;a=b\r\nwiki\r\n0\r\n", "", "chunked", &e).value_or("?"), "wiki");
  EXPECT_TRUE(e.empty());
  const uint64_t failed = Get(TrafficStats.UnchunkerDechunkReadFailed);
  EXPECT_FALSE(UnChunkerF5(rec, "4\nwiki\r\n0\r\n\r\n", "", "chunked", &e).has_value());
  EXPECT_EQ(e, "invalid byte in chunk length");
  EXPECT_FALSE(UnChunkerF5(rec, "4\r\nwiki", "", "chunked", &e).has_value());
  EXPECT_EQ(e, "unexpected EOF");
  EXPECT_EQ(Get(TrafficStats.UnchunkerDechunkReadFailed), failed + 2);
}

TEST(KongNormalizeTest, ServerTimingAndMerged) {
  auto st = [](const std::string& v) {
    boost::json::object h;
    h["server-timing"] = boost::json::string(v);
    return parse_server_timing_header(&h);
  };
  EXPECT_EQ(st("cdn-cache; desc=HIT, origin; dur=123"), 123);
  EXPECT_EQ(st("origin;dur=12.5"), 0);
  auto k = Parse(R"({"request":{"uri":"/x"},"response":{"status":200},"client_ip":"9.9.9.9",)"
                 R"("tries":[{"ip":"10.0.0.9","port":8443}],"flowevents":[1,2,562949953421312]})");
  std::string err;
  auto rec = normalize_src_kong_mergedlog("kong", "10.1.1.1:5555", "", k, &err);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.1.1.1");
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "9.9.9.9");
  EXPECT_EQ(rec->UpstreamL3L4.DestIP, "127.0.0.1");
  EXPECT_EQ(rec->UpstreamL3L4.DestPort, 8443u);
  EXPECT_EQ(rec->HTTPReq.SessionMetaData["flow_events"][0], "1,2,562949953421312");
  ASSERT_TRUE(rec->HTTPResp.ErrFlags);
  EXPECT_EQ(rec->HTTPResp.ErrFlags->back(), "STREAM_GAP(f)");
  // A log given up makes the same record as one lent, bodies included, and
  // an edge worker's timing comes from its response headers either way.
  for (const char* sensor : {"kong", "edgeworker"}) {
    SCOPED_TRACE(sensor);
    const std::string text = R"({"request":{"uri":"/m","headers":{"content-type":"text/plain"},"body":"req-body"},)"
                             R"("response":{"status":200,"headers":{"server-timing":"origin; dur=42"},)"
                             R"("body64":"aGk="},"client_ip":"9.9.9.9"})";
    auto lent = Parse(text);
    auto lent_rec = normalize_src_kong_mergedlog(sensor, "", "", lent, &err);
    auto given_rec = normalize_src_kong_mergedlog(sensor, "", "", Parse(text), &err);
    ASSERT_TRUE(lent_rec && given_rec);
    EXPECT_EQ(lent.Request.Body, R"("req-body")");  // a lent log keeps its texts
    EXPECT_EQ(given_rec->HTTPReq.Body, R"("req-body")");
    EXPECT_EQ(given_rec->HTTPReq.Body, lent_rec->HTTPReq.Body);
    EXPECT_EQ(given_rec->HTTPReq.BodyLength, lent_rec->HTTPReq.BodyLength);
    EXPECT_EQ(given_rec->HTTPResp.Body, "hi");
    EXPECT_EQ(given_rec->HTTPResp.Body, lent_rec->HTTPResp.Body);
    EXPECT_EQ(given_rec->HTTPReq.Headers, lent_rec->HTTPReq.Headers);
    EXPECT_EQ(given_rec->SessionStats.TimeToLastDownstreamTxByte, lent_rec->SessionStats.TimeToLastDownstreamTxByte);
    EXPECT_EQ(*given_rec->SessionStats.TimeToLastDownstreamTxByte,
              std::chrono::milliseconds(std::string_view(sensor) == "edgeworker" ? 42 : 0));
  }
  kong_log invalid;
  EXPECT_FALSE(normalize_src_kong_mergedlog("kong", "", "", invalid, &err));
  EXPECT_EQ(err, "Invalid kong log");
}

// The sender's timings held within the record clock's range, and its
// address without the port in both address families.
TEST(KongNormalizeTest, TimingsAreClampedAndTheSenderAddressKeepsItsWholeHost) {
  using std::chrono::milliseconds;
  const milliseconds max_ms(kMaxMillis);
  struct Timing {
    const char* started_at;
    const char* latency;
    milliseconds start;     // since the epoch
    milliseconds duration;  // both downstream durations
  };
  const Timing timings[] = {
      {"5123", "1500", milliseconds(5123), milliseconds(1500)},
      {"1700000000000", "0", milliseconds(1700000000000), milliseconds(0)},
      {"1700000000000", "-1", milliseconds(1700000000000), milliseconds(0)},
      {"1700000000000", "-1000", milliseconds(1700000000000), milliseconds(0)},
      {"18446744073709551615", "9223372036854775807", max_ms, max_ms},
      {"9223372036854775808", "-9223372036854775808", max_ms, milliseconds(0)},
      {"9223372036854775", "9223372036854775", max_ms, max_ms},
  };
  for (const auto& t : timings) {
    SCOPED_TRACE(std::string(t.started_at) + " " + t.latency);
    auto k = Parse(std::string(R"({"request":{"uri":"/"},"response":{"status":200},"started_at":)") + t.started_at +
                   R"(,"latencies":{"request":)" + t.latency + "}}");
    std::string err;
    auto rec = normalize_src_kong_mergedlog("kong", "", "", k, &err);
    ASSERT_TRUE(rec) << err;
    EXPECT_EQ(rec->SessionStats.StartTime->time_since_epoch(), t.start);
    EXPECT_EQ(*rec->SessionStats.TimeToFirstDownstreamTxByte, t.duration);
    EXPECT_EQ(*rec->SessionStats.TimeToLastDownstreamTxByte, t.duration);
  }

  struct Address {
    const char* remote;
    const char* want;
  };
  const Address addresses[] = {
      {"10.1.1.1:5555", "10.1.1.1"},       {"[2001:db8::7]:5555", "2001:db8::7"},
      {"[::1]:80", "::1"},                 {"[::ffff:10.0.0.1]:9", "::ffff:10.0.0.1"},
      {"2001:db8::7", "2001:db8::7"},      {"10.1.1.1", "10.1.1.1"},
      {"", ""},
  };
  for (const auto& a : addresses) {
    auto k = Parse(R"({"request":{"uri":"/"},"response":{"status":200}})");
    std::string err;
    auto rec = normalize_src_kong_mergedlog("kong", a.remote, "", k, &err);
    ASSERT_TRUE(rec) << err;
    EXPECT_EQ(rec->Src_info.RemoteAddress, a.want) << a.remote;
  }
}

}  // namespace
}  // namespace dorrik
