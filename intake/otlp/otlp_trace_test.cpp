/*
 * Checks the trace intake from single attributes up to a running receiver. The first tests call
 * the parsing, normalizing and JSON decoding functions directly on spans built from small
 * attribute tables. The receiver tests then start a real server on a free local port and send the
 * same two-span export over gRPC and JSON, one span being good and one lacking a target. Most
 * outcomes are read from counters shared by the whole process, so tests take a value first and
 * compare the difference. For the same reason, tests that change the shared bypass or budget
 * settings put them back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "core/bypass/bypass.h"
#include "core/http/client.h"
#include "core/http/request_budget.h"
#include "core/stats/stats_records.h"
#include "intake/otlp/otlp_trace_event.h"
#include "intake/otlp/otlp_trace_handler.h"

namespace dorrik {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace collector = opentelemetry::proto::collector::trace::v1;

// Attribute values as a case table writes them.
struct Attr {
  // The kind decides which field counts: s for S and for the one element of List, i for I, d for
  // D. B always stands for true, and None for a key without a value.
  std::string key;
  enum Kind { S, I, D, B, None, List } kind;
  std::string s;
  int64_t i = 0;
  double d = 0;
};
Attr Str(std::string k, std::string v) { return {std::move(k), Attr::S, std::move(v), 0, 0}; }
Attr Int(std::string k, int64_t v) { return {std::move(k), Attr::I, {}, v, 0}; }
Attr Dbl(std::string k, double v) { return {std::move(k), Attr::D, {}, 0, v}; }
Attr Bool(std::string k) { return {std::move(k), Attr::B, {}, 0, 0}; }
Attr NoValue(std::string k) { return {std::move(k), Attr::None, {}, 0, 0}; }
Attr StrList(std::string k, std::string v) { return {std::move(k), Attr::List, std::move(v), 0, 0}; }

// For None the key is added and the value message is never touched, so has_value() stays false;
// that is the case the "<unknown>" results below rest on.
void AddAttr(google::protobuf::RepeatedPtrField<common::KeyValue>* to, const Attr& a) {
  auto* kv = to->Add();
  kv->set_key(a.key);
  switch (a.kind) {
    case Attr::S: kv->mutable_value()->set_string_value(a.s); break;
    case Attr::I: kv->mutable_value()->set_int_value(a.i); break;
    case Attr::D: kv->mutable_value()->set_double_value(a.d); break;
    case Attr::B: kv->mutable_value()->set_bool_value(true); break;
    case Attr::None: break;
    case Attr::List: kv->mutable_value()->mutable_array_value()->add_values()->set_string_value(a.s); break;
  }
}

trace::Span SpanWith(const std::vector<Attr>& attrs) {
  trace::Span span;
  // The length is given so that the id is exactly two raw bytes, which appear as "0a1b" in hex.
  // Tests below expect that text as the event's span id and the record's id.
  span.set_span_id(std::string("\x0a\x1b", 2));
  for (const auto& a : attrs) AddAttr(span.mutable_attributes(), a);
  return span;
}

// Each case builds a span from its attributes, parses it and looks only at the fields it is about.
TEST(OtlpSpan, AttributeTable) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::function<void(const HttpTraceEvent&)> check;
  };
  // The status cases pin the "first above 0" rule: 0 then 404 gives 404, 200 then 404 stays 200,
  // and -3 then 201.7 gives 201. With nothing above 0 the status stays 0. Among the port cases,
  // 1e300 does not fit an int64_t and must come out as its largest value.
  const std::vector<Case> cases = {
      {"status 0 then 404", {Int("http.status_code", 0), Int("http.response.status_code", 404)},
       [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPStatusCode, 404); }},
      {"status 200 then 404", {Int("http.status_code", 200), Int("http.response.status_code", 404)},
       [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPStatusCode, 200); }},
      {"negative status then 201", {Int("http.status_code", -3), Dbl("http.response.status_code", 201.7)},
       [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPStatusCode, 201); }},
      {"status only negative", {Int("http.status_code", -3)},
       [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPStatusCode, 0); }},
      {"port double truncated", {Dbl("net.peer.port", 8080.9), Dbl("net.host.port", -1.9)},
       [](const HttpTraceEvent& e) {
         // Truncation is toward zero, so 8080.9 gives 8080 and -1.9 gives -1, where rounding down
         // would give -2.
         EXPECT_EQ(e.NetPeerPort, 8080);
         EXPECT_EQ(e.NetHostPort, -1);
       }},
      {"port as text", {Str("net.peer.port", "8080")}, [](const HttpTraceEvent& e) { EXPECT_EQ(e.NetPeerPort, 0); }},
      {"huge double", {Dbl("net.peer.port", 1e300)},
       [](const HttpTraceEvent& e) { EXPECT_EQ(e.NetPeerPort, std::numeric_limits<int64_t>::max()); }},
      {"method as integer", {Int("http.method", 7)}, [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPMethod, ""); }},
      {"method as bool", {Bool("http.method")}, [](const HttpTraceEvent& e) { EXPECT_EQ(e.HTTPMethod, ""); }},
      {"no value", {NoValue("http.method"), NoValue("net.peer.port")},
       [](const HttpTraceEvent& e) {
         // A missing value is read as the text "<unknown>", so a text field takes it over, while a
         // number field sees something that is no number and stays 0.
         EXPECT_EQ(e.HTTPMethod, "<unknown>");
         EXPECT_EQ(e.NetPeerPort, 0);
       }},
      {"later wins", {Str("http.method", "GET"), Str("http.method", "POST"), Str("net.peer.ip", "10.0.0.1"),
                      Str("net.sock.peer.addr", "10.0.0.2")},
       [](const HttpTraceEvent& e) {
         // The rule holds for a repeated key and also across two different keys that fill the same
         // field, as the two peer address keys do here.
         EXPECT_EQ(e.HTTPMethod, "POST");
         EXPECT_EQ(e.NetPeerIP, "10.0.0.2");
       }},
      {"keys are case-sensitive", {Str("HTTP.METHOD", "GET"), Str("Http.Target", "/x")},
       [](const HttpTraceEvent& e) {
         // Attribute keys must match exactly; a key in other case is ignored rather than folded.
         EXPECT_EQ(e.HTTPMethod, "");
         EXPECT_EQ(e.HTTPTarget, "");
       }},
      {"headers", {Str("http.request.header.Host", "shop.example"), StrList("http.request.header.accept", "*/*"),
                   Str("http.response.header.Content-Type", "application/json"), Int("http.response.header.x-n", 3)},
       [](const HttpTraceEvent& e) {
         // Header names are folded to lower case, unlike the attribute keys. A header whose value
         // is a list or a number keeps its name with an empty text instead of being left out.
         EXPECT_EQ(e.RequestHeaders, (std::map<std::string, std::string>{{"accept", ""}, {"host", "shop.example"}}));
         EXPECT_EQ(e.ResponseHeaders,
                   (std::map<std::string, std::string>{{"content-type", "application/json"}, {"x-n", ""}}));
       }},
      {"span id hex", {}, [](const HttpTraceEvent& e) { EXPECT_EQ(e.SpanID, "0a1b"); }},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported inside its check.
    SCOPED_TRACE(c.name);
    c.check(ParseSpanToHttpTraceEvent(SpanWith(c.attrs)));
  }
}

TEST(OtlpSpan, SensorInstanceName) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  };
  // Without a service name the colon still stands, as in ":42". Between instance id and pid the
  // position decides: the same pair gives "shop:7" or "shop:i-1" depending on which comes last.
  // Values that are not text are printed, so true and 1.5 give "true:1.5".
  const std::vector<Case> cases = {
      {{Str("service.name", "shop"), Int("process.pid", 42)}, "shop:42"},
      {{Int("process.pid", 42)}, ":42"},
      {{Str("service.name", "shop")}, "shop"},
      {{Str("service.name", "shop"), Str("service.instance.id", "i-1"), Int("process.pid", 7)}, "shop:7"},
      {{Str("service.name", "shop"), Int("process.pid", 7), Str("service.instance.id", "i-1")}, "shop:i-1"},
      {{Bool("service.name"), Dbl("process.pid", 1.5)}, "true:1.5"},
      {{Str("service.name", "shop"), NoValue("process.pid")}, "shop:<unknown>"},
  };
  for (const auto& c : cases) {
    opentelemetry::proto::resource::v1::Resource r;
    for (const auto& a : c.attrs) AddAttr(r.mutable_attributes(), a);
    EXPECT_EQ(SensorInstanceName(&r), c.want);
  }
  // Stands for a group that carries no resource at all.
  EXPECT_EQ(SensorInstanceName(nullptr), "");
}

TEST(OtlpSpan, FormatAttributeValue) {
  common::AnyValue v;
  auto* kv = v.mutable_kvlist_value()->add_values();
  // "b" is added before "a" on purpose: the expected text has them the other way round, which
  // shows that the map is put in key order.
  kv->set_key("b");
  kv->mutable_value()->set_int_value(2);
  kv = v.mutable_kvlist_value()->add_values();
  kv->set_key("a");
  auto* arr = kv->mutable_value()->mutable_array_value();
  arr->add_values()->set_string_value("x");
  arr->add_values()->set_bool_value(false);
  // An array element with nothing set; it must keep its place in the list as "<unknown>".
  arr->add_values();
  std::string out;
  AppendText(out, formatAttributeValue(&v));
  EXPECT_EQ(out, "map[a:[x false <unknown>] b:2]");
}

// Follows one span through parsing and normalizing and checks where each attribute lands in the
// merged record.
TEST(OtlpNormalize, MergedRecord) {
  trace::Span span = SpanWith({Str("http.method", "GET"), Str("http.target", "/Api//Items/?q=1"),
                               Int("http.status_code", 0), Int("http.response.status_code", 404),
                               Str("net.peer.ip", "10.0.0.7"), Dbl("net.peer.port", 8080.9),
                               Str("net.host.ip", "10.0.0.1"), Int("net.host.port", 70000),
                               Str("http.flavor", "1.1"), Str("net.host.name", "api-1"),
                               Str("http.request.body", "{\"a\":1}"), Str("http.request.header.Host", "shop"),
                               Str("http.response.header.content-type", "text/plain")});
  // Nanoseconds on the wire become milliseconds in the event: 1700000000123456789 gives
  // 1700000000123. The end lies 500 ms later.
  span.set_start_time_unix_nano(1700000000123456789ull);
  span.set_end_time_unix_nano(1700000000623456789ull);
  HttpTraceEvent ev = ParseSpanToHttpTraceEvent(span);
  // Set by hand here, as ExportSpan does, because parsing a span does not fill it.
  ev.SensorInstanceName = "shop:42";
  std::string err;
  auto rec = normalize_src_otlp_trace(&ev, &err);
  ASSERT_TRUE(rec) << err;
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);
  EXPECT_EQ(rec->SensorType, "otlp");
  EXPECT_EQ(rec->SensorCap, "nohb");
  EXPECT_EQ(rec->Id, "0a1b");
  EXPECT_EQ(rec->HTTPReq.Method, "GET");
  // The target "/Api//Items/?q=1" is split at the question mark, and its path is lower-cased, with
  // the double slash joined and the last one removed.
  EXPECT_EQ(rec->HTTPReq.Uri, "/api/items");
  EXPECT_EQ(rec->HTTPReq.Query, "q=1");
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 404u);
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.0.0.7");
  // The peer's port, truncated from 8080.9, is used as the source port on both the downstream and
  // the upstream side.
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 8080u);
  EXPECT_EQ(rec->UpstreamL3L4.SourcePort, 8080u);
  EXPECT_EQ(rec->DownstreamL3L4.DestIP, "10.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.DestPort, 0u);  // no port can be 70000
  EXPECT_EQ(rec->L7Protocol, "1.1");
  EXPECT_EQ(rec->HTTPReq.Body, "{\"a\":1}");
  // The body {"a":1} is 7 bytes long, and without a content-length attribute the content length
  // follows it.
  EXPECT_EQ(rec->HTTPReq.BodyLength, 7);
  EXPECT_EQ(rec->HTTPReq.ContentLength, 7u);
  EXPECT_TRUE(rec->ValidHTTPReq);
  EXPECT_TRUE(rec->ValidHTTPResp);
  EXPECT_EQ(rec->HTTPReq.Headers.at("host"), std::vector<std::string>{"shop"});
  // The span id serves as request id on both sides of the exchange, next to the headers taken from
  // attributes.
  EXPECT_EQ(rec->HTTPReq.Headers.at("X-Request-Id"), std::vector<std::string>{"0a1b"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("X-Request-Id"), std::vector<std::string>{"0a1b"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("X-Qz-Sensor-Instance"), std::vector<std::string>{"shop:42"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("X-Qz-Sensor-Hostname"), std::vector<std::string>{"api-1"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("content-type"), std::vector<std::string>{"text/plain"});
  // No response body attribute was given, so the length is 0 while the response still counts as
  // valid.
  EXPECT_EQ(rec->HTTPResp.BodyLength, 0);
  // Stops the test here if the time is missing, since the next lines dereference it.
  ASSERT_TRUE(rec->SessionStats.StartTime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rec->SessionStats.StartTime->time_since_epoch())
                .count(),
            1700000000123);
  // A span has just a start and an end, so first and last byte both get the full 500 ms:
  // 1700000000623 - 1700000000123.
  EXPECT_EQ(*rec->SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(500));
  EXPECT_EQ(*rec->SessionStats.TimeToFirstDownstreamTxByte, std::chrono::milliseconds(500));
}

TEST(OtlpNormalize, EmptyTargetAndNoEvent) {
  // The counters belong to the process and other tests raise them too, so the checks compare
  // against these starting values.
  const uint64_t empty = TrafficStats.OtlpTraceEmptyUrl.load();
  const uint64_t nil = TrafficStats.OtlpTraceNilEvent.load();
  HttpTraceEvent ev = ParseSpanToHttpTraceEvent(SpanWith({Str("http.method", "GET")}));
  std::string err;
  EXPECT_EQ(normalize_src_otlp_trace(&ev, &err), nullptr);
  EXPECT_EQ(err, "Empty URL");
  EXPECT_EQ(TrafficStats.OtlpTraceEmptyUrl.load(), empty + 1);
  // A null event is no error: it gives a record with little more than the sensor type, and a
  // counter of its own.
  auto bare = normalize_src_otlp_trace(nullptr, &err);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->SensorType, "otlp");
  EXPECT_EQ(TrafficStats.OtlpTraceNilEvent.load(), nil + 1);
}

TEST(OtlpJson, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string trace_id, span_id, parent, link_span;  // expected bytes, hex
  };
  // Wraps the JSON of one span in a full export with one resource and one scope group, so a case
  // spells out the span alone.
  auto one = [](const std::string& span) {
    return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"shop"}}]},)"
           R"("scopeSpans":[{"scope":{"name":"s","version":"1"},"spans":[)" + span + "]}]}]}";
  };
  // The first case mixes upper and lower case digits and gives one time as text and one as a
  // number. The padded base64 ids decode straight to 16 and 8 bytes and must not be read again.
  // The text 0a1b decodes to the three bytes d1 ad 5b, which is not the 12 a hex span id would
  // give, so it stays as it is.
  const std::vector<Case> cases = {
      {"hex ids", one(R"({"traceId":"0102030405060708090A0b0c0d0e0f10","spanId":"0a1b2c3d4e5f6071",)"
                      R"("parentSpanId":"1111111111111111","kind":2,"startTimeUnixNano":"1700000000000000000",)"
                      R"("endTimeUnixNano":1700000000000000001,"links":[{"traceId":"","spanId":"2222222222222222"}],)"
                      R"("status":{"code":1},"flags":1,"droppedAttributesCount":0,"events":[]})"),
       true, "0102030405060708090a0b0c0d0e0f10", "0a1b2c3d4e5f6071", "1111111111111111", "2222222222222222"},
      {"base64 ids", one(R"({"trace_id":"AQIDBAUGBwgJCgsMDQ4PEA==","span_id":"ChssPU5fYHE="})"), true,
       "0102030405060708090a0b0c0d0e0f10", "0a1b2c3d4e5f6071", "", ""},
      // Not hex of the right length: the mapping's base64.
      {"short hex is base64", one(R"({"spanId":"0a1b"})"), true, "", "d1ad5b", "", ""},
      {"unknown member", one(R"({"spanId":"0a1b","colour":"red"})"), false, "", "", "", ""},
      {"unknown top-level member", R"({"resourceSpans":[],"x":1})", false, "", "", "", ""},
      {"not JSON", "{", false, "", "", "", ""},
      {"empty object", "{}", true, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTraceServiceRequest rq;
    std::string err;
    ASSERT_EQ(DecodeOtlpJson(c.body, &rq, &err), c.ok) << err;
    // A refused body has no result to look at, and the empty object has no span to index.
    if (!c.ok || rq.resource_spans_size() == 0) continue;
    const auto& span = rq.resource_spans(0).scope_spans(0).spans(0);
    EXPECT_EQ(HexBytes(span.trace_id()), c.trace_id);
    EXPECT_EQ(HexBytes(span.span_id()), c.span_id);
    EXPECT_EQ(HexBytes(span.parent_span_id()), c.parent);
    // Just the first case has a link; it shows that ids inside links are converted too.
    if (span.links_size()) {
      EXPECT_EQ(HexBytes(span.links(0).span_id()), c.link_span);
    }
  }
}

// Both transports on one port, and the answers of the JSON route.
class OtlpReceiverTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is then read back from the running listener, so
  // tests do not collide with other programs. The assertion ends the set-up early if the start
  // fails.
  void SetUp() override {
    OtlpTraceOptions o;
    o.address = "127.0.0.1:0";
    std::string err;
    receiver_ = StartOtlpReceiver(o, &err);
    ASSERT_TRUE(receiver_) << err;
    base_ = "http://127.0.0.1:" + std::to_string(receiver_->http->Port());
  }
  // Sends one JSON request with a client of its own and returns the answer, whatever its status.
  http::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::HttpClient c(http::ClientOptions{});
    http::ClientRequest rq;
    rq.method = method;
    rq.url = base_ + path;
    rq.body = body;
    rq.headers.Add("Content-Type", "application/json");
    return c.Do(rq);
  }
  // Goes away with the fixture after each test, and its destructor stops the listener and the gRPC
  // server.
  std::unique_ptr<OtlpReceiver> receiver_;
  std::string base_;
};

// The export used throughout: one run of it adds 2 to the event counter and 1 to the normalize
// failures, because the second span has no target.
ExportTraceServiceRequest TwoSpans() {
  ExportTraceServiceRequest rq;
  auto* rs = rq.add_resource_spans();
  AddAttr(rs->mutable_resource()->mutable_attributes(), Str("service.name", "shop"));
  auto* ss = rs->add_scope_spans();
  *ss->add_spans() = SpanWith({Str("http.method", "GET"), Str("http.target", "/a")});
  *ss->add_spans() = SpanWith({Str("http.method", "GET")});  // no target: dropped
  return rq;
}

TEST_F(OtlpReceiverTest, GrpcAndJsonOnOnePort) {
  const uint64_t events = TrafficStats.OtlpTraceEventCount.load();
  const uint64_t failed = TrafficStats.OtlpTraceMessageNormalizeFailed.load();

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(receiver_->http->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = collector::TraceService::NewStub(channel);
  grpc::ClientContext ctx;
  // Keeps a receiver that never answers from hanging the test run.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ExportTraceServiceResponse resp;
  grpc::Status st = stub->Export(&ctx, TwoSpans(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The dropped span shows only in the counters; the client is told of plain success.
  EXPECT_FALSE(resp.has_partial_success());
  // Can be checked right after the call returns, since the answer is sent after the last span has
  // run.
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events + 2);
  EXPECT_EQ(TrafficStats.OtlpTraceMessageNormalizeFailed.load(), failed + 1);

  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(TwoSpans(), &json).ok());
  auto r = Do("POST", "/v1/traces", json);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json");
  // The JSON export adds the same 2 events and 1 failure on top of the gRPC one, hence 4 and 2 in
  // all.
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events + 4);
  EXPECT_EQ(TrafficStats.OtlpTraceMessageNormalizeFailed.load(), failed + 2);
}

TEST_F(OtlpReceiverTest, JsonRouteAnswers) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // The GET is turned down by the handler and the unknown path by the router, so neither touches
  // the decode counter. An empty object is a valid export without spans and gets 200.
  const std::vector<Case> cases = {
      {"GET", "/v1/traces", "", 405, "method not allowed\n"},
      {"POST", "/v1/traces", R"({"resourceSpans":[{"colour":1}]})", 400, "invalid OTLP JSON payload\n"},
      {"POST", "/v1/traces", "not json", 400, "invalid OTLP JSON payload\n"},
      {"POST", "/v1/traces", "{}", 200, "{}"},
      {"POST", "/v1/metrics", "{}", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const uint64_t bad = TrafficStats.OtlpTraceJSONUnmarshalFailed.load();
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.answer);
    // Every body refused as not OTLP JSON is counted.
    EXPECT_EQ(TrafficStats.OtlpTraceJSONUnmarshalFailed.load() - bad, c.status == 400 ? 1u : 0u);
  }
}

// An export that does not parse is answered INTERNAL and counted; one
// that parses is not counted.
TEST_F(OtlpReceiverTest, GrpcExportThatDoesNotParseIsCounted) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(receiver_->http->Port()),
                                     grpc::InsecureChannelCredentials());
  // The generic stub sends bytes as they are; the typed one could only send messages that parse.
  grpc::GenericStub stub(channel);
  const std::string good = TwoSpans().SerializeAsString();
  struct Case {
    const char* name;
    // Three 0xff bytes are a varint that never ends, so not even the first tag can be read.
    // Cutting two bytes off a good export leaves its outer length larger than what follows.
    std::string wire;
    grpc::StatusCode code;
  } cases[] = {
      {"not protobuf", "\xff\xff\xff", grpc::StatusCode::INTERNAL},
      {"cut short", good.substr(0, good.size() - 2), grpc::StatusCode::INTERNAL},
      {"whole", good, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t bad = TrafficStats.OtlpTraceMessageUnmarshalFailed.load();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice slice(c.wire);
    grpc::ByteBuffer request(&slice, 1), response;
    // UnaryCall reports through a callback on another thread. Waiting on the future keeps the
    // context and the buffers alive until the call is over.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/opentelemetry.proto.collector.trace.v1.TraceService/Export", grpc::StubOptions(), &request,
                   &response, [&](grpc::Status st) { done.set_value(st); });
    EXPECT_EQ(done.get_future().get().error_code(), c.code);
    EXPECT_EQ(TrafficStats.OtlpTraceMessageUnmarshalFailed.load() - bad, c.code == grpc::StatusCode::OK ? 0u : 1u);
  }
}

TEST_F(OtlpReceiverTest, BypassSkipsEverySpan) {
  const uint64_t events = TrafficStats.OtlpTraceEventCount.load();
  // The switch is process-wide. It is set just around the export and cleared at once, so that
  // later tests see their spans counted.
  bypass::InitBypassPoints("authzbypass");
  ExportTraces(TwoSpans());
  bypass::InitBypassPoints(std::nullopt);
  // Unchanged because ExportSpan leaves before it counts, for both spans.
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events);
}

// Both transports refuse a request that finds no room in the request
// budget, counted; one that fits runs.
TEST_F(OtlpReceiverTest, RequestsWithoutRoomInTheBudgetAreRefused) {
  http::RequestBudget& budget = http::SharedRequestBudget();
  // Kept so that the last line can put the shared limit back.
  const size_t limit = budget.Limit();
  ExportTraceServiceRequest big = TwoSpans();
  // A span name of 65,536 bytes makes the export larger than the 32,768 bytes the budget is about
  // to allow.
  big.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0)->set_name(std::string(64 << 10, 'n'));
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(big, &json).ok());
  budget.SetLimit(32 << 10);
  const uint64_t refused = TrafficStats.GrpcCallsRefused.load();
  const uint64_t budget_refused = budget.Refused();
  const uint64_t events = TrafficStats.OtlpTraceEventCount.load();

  auto stub = collector::TraceService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(receiver_->http->Port()), grpc::InsecureChannelCredentials()));
  auto export_one = [&](const ExportTraceServiceRequest& rq) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ExportTraceServiceResponse resp;
    return stub->Export(&ctx, rq, &resp);
  };
  // Refused for its size on the wire, before a span is read.
  grpc::Status st = export_one(big);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  // Only the gRPC refusal goes through the call gate, so this counter rises by one, while the
  // budget's own count below rises by two, one for each transport.
  EXPECT_EQ(TrafficStats.GrpcCallsRefused.load(), refused + 1);
  auto r = Do("POST", "/v1/traces", json);
  // The JSON body asks for eight times its length, well over the limit.
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_EQ(budget.Refused(), budget_refused + 2);
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events);

  // The same two spans without the long name fit, which shows that the refusals left nothing held.
  EXPECT_TRUE(export_one(TwoSpans()).ok());
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events + 2);
  // All room taken by the calls has been given back by now.
  EXPECT_EQ(budget.InUse(), 0u);
  budget.SetLimit(limit);
}

// Spans read from the wire one at a time run as those of the request
// parsed whole do; a request that does not parse runs none.
TEST(OtlpTraceWire, SpansAsTheWholeRequestHoldsThem) {
  const std::string two = TwoSpans().SerializeAsString();
  // A group whose resource stands after its spans on the wire.
  trace::ResourceSpans group = TwoSpans().resource_spans(0);
  // At this point the string holds the bytes of the scope group alone; further down it is reused
  // for the finished request.
  std::string resource_last = group.scope_spans(0).SerializeAsString();
  {
    // Written field by field, because the protobuf serializer puts fields in number order and so
    // would write the resource first.
    std::string scopes;
    google::protobuf::io::StringOutputStream so(&scopes);
    {
      // The inner block ends this stream before scopes is read: a coded stream settles its buffer
      // with the string only when destroyed.
      google::protobuf::io::CodedOutputStream out(&so);
      // A tag is the field number times 8 plus the wire type, with 2 for length-delimited: 2 * 8 +
      // 2 is 18, and 1 * 8 + 2 is 10 for the resource.
      out.WriteTag(18);  // scope_spans
      out.WriteVarint32(static_cast<uint32_t>(resource_last.size()));
      out.WriteString(resource_last);
      const std::string r = group.resource().SerializeAsString();
      out.WriteTag(10);  // resource
      out.WriteVarint32(static_cast<uint32_t>(r.size()));
      out.WriteString(r);
    }
    resource_last.clear();
    google::protobuf::io::StringOutputStream ro(&resource_last);
    google::protobuf::io::CodedOutputStream out(&ro);
    // Field 1 again, this time of the request, wrapping the whole group.
    out.WriteTag(10);  // resource_spans
    out.WriteVarint32(static_cast<uint32_t>(scopes.size()));
    out.WriteString(scopes);
  }
  struct Case {
    const char* name;
    std::string wire;
    bool parses;
  };
  // Serialized messages put end to end parse as one with their repeated fields joined, so two +
  // two is a request of two groups. No bytes at all is a valid empty request.
  const std::vector<Case> cases = {
      {"one group", two, true},
      {"two groups", two + two, true},
      {"resource after the spans", resource_last, true},
      {"empty", "", true},
      {"cut short", two.substr(0, two.size() - 2), false},
      {"not protobuf", "\xff\xff\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTraceServiceRequest whole;
    // Lets protobuf itself confirm the table's verdict before ExportTraceWire is held to it.
    ASSERT_EQ(whole.ParseFromString(c.wire), c.parses);
    uint64_t events = TrafficStats.OtlpTraceEventCount.load();
    uint64_t failed = TrafficStats.OtlpTraceMessageNormalizeFailed.load();
    // Gives the expected counts by running the request parsed whole. For a case that does not
    // parse nothing runs, so the counts to match are 0.
    if (c.parses) ExportTraces(whole);
    const uint64_t want_events = TrafficStats.OtlpTraceEventCount.load() - events;
    const uint64_t want_failed = TrafficStats.OtlpTraceMessageNormalizeFailed.load() - failed;
    // Taken afresh, so that the spans just run for comparison are not counted as those of the wire
    // reading.
    events = TrafficStats.OtlpTraceEventCount.load();
    failed = TrafficStats.OtlpTraceMessageNormalizeFailed.load();
    grpc::Slice slice(c.wire);
    grpc::ByteBuffer frame(&slice, 1);
    EXPECT_EQ(ExportTraceWire(&frame), c.parses);
    EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load() - events, want_events);
    EXPECT_EQ(TrafficStats.OtlpTraceMessageNormalizeFailed.load() - failed, want_failed);
  }
}

// With plug-in TLS both transports still share the port.
TEST(OtlpReceiverTls, GrpcAndJsonOverTls) {
  // The certificate files come from the source tree, whose path the build passes in.
  const std::string dir = std::string(DORRIK_SOURCE_DIR) + "/core/http/testdata/";
  OtlpTraceOptions o;
  o.address = "127.0.0.1:0";
  o.tls = true;
  o.cert_file = dir + "server.crt";
  o.key_file = dir + "server.key";
  std::string err;
  auto receiver = StartOtlpReceiver(o, &err);
  ASSERT_TRUE(receiver) << err;
  const std::string port = std::to_string(receiver->http->Port());
  const uint64_t events = TrafficStats.OtlpTraceEventCount.load();

  std::ifstream ca_in(dir + "ca.crt");
  grpc::SslCredentialsOptions ssl;
  // Reads the whole CA file into the text; the empty braces are the end-of-file iterator.
  ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(ca_in), {});
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = collector::TraceService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + port, grpc::SslCredentials(ssl), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ExportTraceServiceResponse resp;
  grpc::Status st = stub->Export(&ctx, TwoSpans(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Two events show that the spans were really run over TLS, not merely that the call was
  // answered.
  EXPECT_EQ(TrafficStats.OtlpTraceEventCount.load(), events + 2);

  http::ClientOptions co;
  co.ca_file = dir + "ca.crt";
  http::HttpClient c(co);
  http::ClientRequest rq;
  rq.method = "POST";
  // Here the name is in the URL itself, so no override is needed.
  rq.url = "https://localhost:" + port + "/v1/traces";
  // An empty export is enough to show that the JSON route answers over TLS on the same port.
  rq.body = "{}";
  auto r = c.Do(rq);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{}");
}

}  // namespace
}  // namespace dorrik
