/*
 * Checks how an access-log post becomes a response record, how a worker's statistics post is keyed
 * and stored, and which routes get registered. Posts are built in memory and handed straight to
 * the functions under test. The normalizer cases form a table: each holds headers, a body, a check
 * on the finished record and sometimes a counter. Counters, the statistics store and the route
 * table are shared by the whole process, so counters are compared with a value read beforehand,
 * the store is cleared around its test, and the routes are registered in a single test.
 */
#include "intake/nginx/nginx_accesslog_handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include <boost/json/parse.hpp>

#include "core/http/router.h"
#include "core/json/writer.h"
#include "core/stats/nginx_stats.h"
#include "core/stats/stats_records.h"
#include "intake/envoy/envoy_normalize.h"

namespace dorrik {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Values = std::vector<std::string>;

// Splits the target at its first '?', so "/nginxlog?sensor=nginx&cap=hb" gives the path
// "/nginxlog" and the query "sensor=nginx&cap=hb"; without a '?' the query stays empty. The fixed
// peer address lets a case tell whether it reaches the record.
http::Request Post(std::string target, const Headers& headers, std::string body = {}) {
  http::Request rq;
  rq.method = "POST";
  rq.target = target;
  auto q = target.find('?');
  rq.path = target.substr(0, q);
  if (q != std::string::npos) rq.query = target.substr(q + 1);
  rq.host = "127.0.0.1:9007";
  for (const auto& [n, v] : headers) rq.headers.Add(n, v);
  rq.body = std::move(body);
  rq.peer_address = "10.9.9.9";
  return rq;
}

std::string Gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, so
  // the body starts with the gzip magic.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer must hold the whole stream, because deflate is called once with Z_FINISH and no
  // loop drains a full buffer.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer to the bytes written; otherwise its trailing zeros would be posted
  // as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A missing name gives an empty list, the same as a name without values, so cases that must prove
// a header is gone use count() instead.
Values HeaderOf(const StringListMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? Values{} : it->second.ToVector();
}

std::chrono::nanoseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

// The time of the last three digits 123, as epoch milliseconds.
constexpr int64_t kT = 1700000000123;

TEST(NginxAccessLog, Normalizer) {
  // A null counter means that the case makes no claim about counters.
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    std::function<void(const NormalizedMsgInfo&)> check;
    std::atomic<uint64_t>* counter = nullptr;  // rises by one
  };
  const std::vector<Case> cases = {
      {"bare post",
       {},
       "",
       [](const NormalizedMsgInfo& r) {
         // Neither id header was posted, so the id is a fixed text, the same one the auth handler
         // uses.
         EXPECT_EQ(r.Id, "Not available");
         EXPECT_EQ(r.HTTPResp.ResponseCode, 0u);
         EXPECT_EQ(r.Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
         EXPECT_EQ(r.Src_info.RemoteAddress, "");
         EXPECT_FALSE(r.ValidHTTPReq);
         EXPECT_TRUE(r.ValidHTTPResp);
         EXPECT_EQ(r.L7Protocol, "HTTP11");
         // Without time headers the fields are unset, which keeps "not reported" apart from a
         // reported 0.
         EXPECT_FALSE(r.SessionStats.StartTime);
         EXPECT_FALSE(r.SessionStats.TimeToLastDownstreamTxByte);
         EXPECT_TRUE(r.HTTPReq.Headers.empty());
       }},
      {"status up to its first space, id, method, client and lengths",
       {{"X-Status", "404 Not Found"},
        {"Qz-Msg-Id", "q-1"},
        {"X-Request-Id", "x-1"},
        {"X-Method", "PUT"},
        {"X-Client-Addr", "10.0.0.5:5123"},
        {"X-Resp-Content-Len", "12"},
        {"Content-Length", "99"},
        {"X-Req-Content-Len", "34"},
        {"X-Req-Content-Type", "application/json"},
        {"accept", "a"},
        {"Accept", "b"}},
       "",
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPResp.ResponseCode, 404u);
         // "Qz-Msg-Id" wins over "X-Request-Id", and the loser stays behind as an ordinary
         // response header.
         EXPECT_EQ(r.Id, "q-1");
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "X-Request-Id"), Values{"x-1"});
         EXPECT_EQ(r.HTTPReq.Method, "PUT");
         EXPECT_EQ(r.DownstreamL3L4.SourceIP, "10.0.0.5");
         EXPECT_EQ(r.DownstreamL3L4.SourcePort, 5123u);
         // The 12 from "X-Resp-Content-Len" replaces the 99 that the post carried as its own
         // "Content-Length".
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "Content-Length"), Values{"12"});
         // "accept" and "Accept" fold into one name, and the first value posted is kept.
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "Accept"), Values{"a"});
         EXPECT_EQ(HeaderOf(r.HTTPReq.Headers, "Content-Length"), Values{"34"});
         EXPECT_EQ(HeaderOf(r.HTTPReq.Headers, "Content-Type"), Values{"application/json"});
         // The length comes from "X-Req-Content-Len", as the post holds no request body that could
         // be measured.
         EXPECT_EQ(r.HTTPReq.BodyLength, 34);
         // Headers whose facts were moved must leave the response half, or they would pass for
         // headers of the answer.
         for (const char* gone : {"X-Status", "Qz-Msg-Id", "X-Method", "X-Client-Addr", "X-Resp-Content-Len",
                                  "X-Req-Content-Len", "X-Req-Content-Type"})
           EXPECT_EQ(r.HTTPResp.Headers.count(gone), 0u) << gone;
       }},
      {"a status that is not a number", {{"X-Status", "abc"}, {"X-Request-Id", "x-2"}}, "",
       [](const NormalizedMsgInfo& r) {
         // An unreadable status gives 0 and still yields a record.
         EXPECT_EQ(r.HTTPResp.ResponseCode, 0u);
         EXPECT_EQ(r.Id, "x-2");
       }},
      {"start time and the time the client was sent the answer",
       {{"X-Req-Time", std::to_string(kT)}, {"X-Client-Sent", std::to_string(kT + 1500)}},
       "",
       [](const NormalizedMsgInfo& r) {
         ASSERT_TRUE(r.SessionStats.StartTime);
         auto since = r.SessionStats.StartTime->time_since_epoch();
         // The start time is checked in two parts, 1700000000 whole seconds here and the remaining
         // 123 ms below, so lost milliseconds would show.
         EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(since).count(), kT / 1000);
         EXPECT_EQ(since % std::chrono::seconds(1), Ms(123));
         // The duration is "X-Client-Sent" minus "X-Req-Time": (kT + 1500) - kT = 1500 ms.
         EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, Ms(1500));
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Req-Time") + r.HTTPResp.Headers.count("X-Client-Sent"), 0u);
       }},
      {"a client-sent time of 0", {{"X-Req-Time", std::to_string(kT)}, {"X-Client-Sent", "0"}}, "",
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, Ms(0)); },
       &TrafficStats.InvalidRespTime},
      {"client-sent beats the response time, which stays",
       {{"X-Req-Time", "1000"}, {"X-Client-Sent", "3000"}, {"X-Resp-Time", "7"}},
       "",
       [](const NormalizedMsgInfo& r) {
         // 3000 - 1000 = 2000 ms; the 7 of "X-Resp-Time" is not used and its header is not
         // consumed.
         EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, Ms(2000));
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "X-Resp-Time"), Values{"7"});
       }},
      {"response time alone, negative", {{"X-Resp-Time", "-1250"}}, "",
       [](const NormalizedMsgInfo& r) {
         // "X-Resp-Time" is already a duration, so it needs no start time, and its sign is kept.
         EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, Ms(-1250));
         EXPECT_FALSE(r.SessionStats.StartTime);
       }},
      {"times beyond a time point's range are clamped",
       {{"X-Req-Time", "-9223372036854775808"}, {"X-Client-Sent", "9223372036854775807"}},
       "",
       [](const NormalizedMsgInfo& r) {
         // The smallest 64-bit count of milliseconds does not fit a nanosecond clock, so it ends
         // at the negative bound.
         EXPECT_EQ(r.SessionStats.StartTime->time_since_epoch(), -std::chrono::milliseconds(kMaxMillis));
         // The span between the two clamped ends would be twice kMaxMillis, so the difference is
         // clamped as well.
         EXPECT_EQ(r.SessionStats.TimeToLastDownstreamTxByte, Ms(kMaxMillis));
       }},
      {"X-Args replaces the query of X-Req-Uri", {{"X-Req-Uri", "/a?b=1"}, {"X-Args", "c=2"}}, "",
       [](const NormalizedMsgInfo& r) {
         // Url keeps the query as it was sent, while Query comes from "X-Args"; the two may
         // differ.
         EXPECT_EQ(r.HTTPReq.Url, "/a?b=1");
         EXPECT_EQ(r.HTTPReq.RawUri, "/a");
         EXPECT_EQ(r.HTTPReq.Query, "c=2");
         EXPECT_EQ(r.HTTPReq.Uri, "/a");
       }},
      {"X-Req-Uri alone gives no query", {{"X-Req-Uri", "/Api/Items//1?q=1"}, {"X-Req-Host", "shop"}}, "",
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Url, "/Api/Items//1?q=1");
         // The "q=1" remains visible in Url, but Query is filled from "X-Args" alone when the
         // address came as "X-Req-Uri".
         EXPECT_EQ(r.HTTPReq.Query, "");
         // The canonical Uri is in lower case with doubled slashes joined: "/Api/Items//1" becomes
         // "/api/items/1".
         EXPECT_EQ(r.HTTPReq.Uri, "/api/items/1");
         EXPECT_EQ(HeaderOf(r.HTTPReq.Headers, "Host"), Values{"shop"});
         EXPECT_EQ(r.HTTPResp.Headers.count("Host"), 0u);
       }},
      {"X-Req-Url's host lands in both maps", {{"X-Req-Url", "http://10.1.2.3:8080/api/Users//42?x=1"}}, "",
       [](const NormalizedMsgInfo& r) {
         // The host is stored without its port, so 8080 is dropped.
         EXPECT_EQ(HeaderOf(r.HTTPReq.Headers, "Host"), Values{"10.1.2.3"});
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "Host"), Values{"10.1.2.3"});
         // Unlike "X-Req-Uri", a full "X-Req-Url" supplies the query itself.
         EXPECT_EQ(r.HTTPReq.Query, "x=1");
         EXPECT_EQ(r.HTTPReq.Uri, "/api/users/42");
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Req-Url"), 0u);
       }},
      {"an empty path before the query", {{"X-Req-Uri", "?a=1"}}, "",
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.HTTPReq.Uri, "/"); }},
      {"X-Req-Url that does not parse stays, X-Req-Uri ignored",
       {{"X-Req-Url", "http://h/%zz"}, {"X-Req-Uri", "/ignored"}},
       "",
       [](const NormalizedMsgInfo& r) {
         // "%zz" is not a valid escape, so the whole URL is refused and a placeholder host goes
         // into both maps.
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "Host"), Values{"Unknown"});
         EXPECT_EQ(HeaderOf(r.HTTPReq.Headers, "Host"), Values{"Unknown"});
         // An empty Url shows that "/ignored" was not used as a fallback.
         EXPECT_EQ(r.HTTPReq.Url, "");
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Req-Url"), 1u);
       },
       &TrafficStats.URLParsingFailed},
      {"a gzip body is decoded", {{"Content-Encoding", "gzip"}}, Gzip("{\"ok\":true}"),
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPResp.Body, "{\"ok\":true}");
         // The length is that of the decoded text, 11 bytes, not of the gzip stream.
         EXPECT_EQ(r.HTTPResp.BodyLength, 11);
       },
       &TrafficStats.RespLogBodyUnzipped},
      {"gzip without its magic stays as posted", {{"Content-Encoding", "gzip"}}, "plain text",
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPResp.Body, "plain text");
         EXPECT_EQ(r.HTTPResp.BodyLength, 10);
         // A body without the magic counts as not compressed, which has its own counter and is not
         // a decoding failure.
         EXPECT_EQ(r.HTTPResp.SessionMetaData.count("RespUnzipFailure"), 0u);
       },
       &TrafficStats.InvalidGzipHeader},
      {"a corrupt brotli body", {{"Content-Encoding", "br"}}, std::string("\xff\xff\xff\xff corrupt", 13),
       [](const NormalizedMsgInfo& r) {
         // A failed decode still gives a record: the failure goes into the metadata and the length
         // is set to 0.
         EXPECT_EQ(r.HTTPResp.SessionMetaData.count("RespUnzipFailure"), 1u);
         EXPECT_EQ(r.HTTPResp.BodyLength, 0);
       },
       &TrafficStats.RespLogBodyUnzipFailure},
      {"an unknown coding is not decoded", {{"Content-Encoding", "zstd"}}, "abc",
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.HTTPResp.BodyLength, 3); }},
      {"a body shorter than X-Orig-Length is partial", {{"X-Orig-Length", "5000"}}, std::string(1024, 'a'),
       [](const NormalizedMsgInfo& r) {
         // 1024 bytes held against 5000 announced: the body is marked partial and the announced
         // length stays readable.
         EXPECT_TRUE(r.ModuleSuggestions.RespBodyPartial);
         EXPECT_EQ(HeaderOf(r.HTTPResp.Headers, "X-Envoy-Auth-Partial-Body"), Values{"True"});
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Orig-Length"), 1u);
       }},
      {"a whole body drops X-Orig-Length", {{"X-Orig-Length", "1024"}}, std::string(1024, 'a'),
       [](const NormalizedMsgInfo& r) {
         EXPECT_FALSE(r.ModuleSuggestions.RespBodyPartial);
         // Equal lengths count as whole, so the header has nothing left to tell and is removed.
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Orig-Length"), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have raised the same counter, so only the difference counts.
    uint64_t before = c.counter ? c.counter->load() : 0;
    // Each case gets a request of its own, because the normalizer takes the body out of it.
    auto rq = Post("/nginxlog?sensor=nginx&cap=hb", c.headers, c.body);
    std::string err;
    auto rec = normalize_src_nginx_accesslog(rq, &err);
    ASSERT_TRUE(rec) << err;
    EXPECT_EQ(rec->SensorType, "nginx");
    EXPECT_EQ(rec->SensorCap, "hb");
    c.check(*rec);
    if (c.counter) {
      EXPECT_EQ(c.counter->load(), before + 1);
    }
  }
}

// The pid is read as an unsigned 64-bit number: 4711.9 loses its fraction, -3 rises to 0 and 1e300
// falls to 18446744073709551615. An absent pid gives 0, but a pid of null is a wrong type and
// throws.
TEST(NginxStats, Keys) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {R"({"pid":4711,"id":"w1"})", "4711:w1"},
      {R"({"pid":4711})", "4711"},
      {R"({})", "0"},
      {R"({"id":"w2"})", "0:w2"},
      {R"({"pid":4711.9})", "4711"},
      {R"({"pid":-3})", "0"},
      {R"({"pid":-3.5})", "0"},
      {R"({"pid":18446744073709551615})", "18446744073709551615"},
      {R"({"pid":1e300})", "18446744073709551615"},
  };
  for (const auto& [worker, key] : keys) EXPECT_EQ(NginxStatsKey(boost::json::parse(worker)), key) << worker;
  for (const char* bad : {R"("w")", R"([1])", R"({"pid":"4711"})", R"({"pid":4711,"id":7})", R"({"pid":null})"})
    EXPECT_THROW(NginxStatsKey(boost::json::parse(bad)), std::invalid_argument) << bad;
}

TEST(NginxStats, PostsReachTheSensorStatistics) {
  nginx_clear_stats();
  // dump_nginx_stats writes a member into an object that is already open, so the braces are added
  // here to make the text parse.
  auto dump = [] {
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    dump_nginx_stats(w);
    w.EndObject();
    return boost::json::parse(out).at("nginx").as_object();
  };
  // Both posts carry pid 4711, but the id is part of the key, so they must end up as two entries.
  nginx_stats(Post("/nginxstats", {}, R"({"worker":{"pid":4711,"id":"w1"},"auth":{"allowed":3}})"));
  nginx_stats(Post("/nginxstats", {}, R"({"worker":{"pid":4711},"access":{"logs":2}})"));
  auto sensors = dump();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors.at("4711:w1").at("stats").at("auth").at("allowed").to_number<double>(), 3);
  EXPECT_EQ(sensors.at("4711").at("stats").at("access").at("logs").to_number<double>(), 2);

  uint64_t invalid = TrafficStats.InvalidNGINXStatsMsg.load();
  // One post without "worker", one that is not JSON, one array and one empty body: four drops,
  // hence the + 4 below.
  for (const char* post : {R"({"auth":{"allowed":3}})", "not json", "[1,2]", ""})
    nginx_stats(Post("/nginxstats", {}, post));
  EXPECT_EQ(TrafficStats.InvalidNGINXStatsMsg.load(), invalid + 4);
  EXPECT_THROW(nginx_stats(Post("/nginxstats", {}, R"({"worker":{"pid":"x"},"auth":{"allowed":1}})")),
               std::invalid_argument);
  // Neither the dropped posts nor the one that threw left an entry behind.
  EXPECT_EQ(dump().size(), 2u);
  nginx_clear_stats();
}

// Once per process: the routes with a configured access-log path, and no
// listener of its own.
TEST(NginxAccessLogRoutes, UnifiedRegistersTheRoutesAndReturns) {
  NginxAccessLogOptions o;
  // The trailing slash is removed before registering, so both "/logs" and "/logs/" must appear.
  o.uri = "/logs/";
  o.stats_uri = "/nstats";
  // Without this the call would start serving and not return, and the test would hang.
  o.unified = true;
  init_nginx_accesslog(o);
  auto paths = http::SharedRouteTable().Paths();
  for (const char* p : {"/logs", "/logs/", "/nstats", "/tervolan/sensor-config/v1", "/tervolan/heartbeat/v1",
                        "/dp-health", "/dp-ready"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  // A configured path replaces the default and is not added to it.
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/nginxlog"), paths.end());
}

}  // namespace
}  // namespace dorrik
