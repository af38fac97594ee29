/*
 * Pins how the text of an Indusface event becomes a merged record, and how S3 notices are read. In
 * the record tests a JSON fragment goes through One, which wraps it into a one-event array and
 * decodes it, and then through parseIndusfaceAndNormalize, whose record or error text is compared.
 * The start-time test fills the event by hand instead. The S3 test also compares decoding errors
 * word for word, since these name the member at fault.
 */
#include "intake/sqs_s3/indusface_event.h"

#include <gtest/gtest.h>

#include "core/stats/stats_records.h"
#include "core/time/millis.h"

namespace dorrik::sqs_s3 {
namespace {

using std::chrono::system_clock;

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void. After a failed
// decode an empty event comes back; it has no method, so a caller that asserts a record fails too
// instead of reading past the end of evs.
indusfaceEvent One(const std::string& json) {
  std::vector<indusfaceEvent> evs;
  std::string err;
  EXPECT_TRUE(DecodeIndusfaceEvents("[{" + json + "}]", evs, err)) << err;
  return evs.empty() ? indusfaceEvent{} : evs[0];
}

// Members without the outer braces, which One adds, so a case extends them with text that starts
// with a comma. The lower-case method and the query in the uri are there to be changed: they come
// out as GET, /a/b and x=1.
constexpr char kBase[] = R"("method":"get","uri":"/a/b?x=1","uniqueId":"u1")";

TEST(IndusfaceEvents, DecodingIsStrictPerObject) {
  struct Case {
    const char* json;
    bool ok;
  };
  for (const Case& c : {
           Case{"[]", true},
           Case{"null", true},
           Case{R"([{"METHOD":"get","ResponseCode":200,"unknown":[1,{}],"domain":null,"bot":null}])", true},
           Case{R"([{"method":"get","responseCode":"200"}])", false},  // responseCode as text
           Case{R"([{"method":"get"},{"timeTaken":1.5}])", false},      // a fraction for an integer
           Case{R"([{"uniqueId":7}])", false},
           Case{R"([{"websiteId":true}])", false},
           Case{R"([{"requestHeader":{"a":"b"}}])", false},  // the headers travel as text
           Case{R"([5])", false},
           Case{R"({"method":"get"})", false},
           Case{R"([{"method":"get"})", false},  // truncated
       }) {
    std::vector<indusfaceEvent> evs;
    std::string err;
    EXPECT_EQ(DecodeIndusfaceEvents(c.json, evs, err), c.ok) << c.json << " " << err;
  }
  auto ev = One(R"("METHOD":"get","ResponseCode":201,"inputbyte":12,"method":"post")");
  EXPECT_EQ(ev.method, "post");  // the last member wins
  EXPECT_EQ(ev.responseCode, 201);
  EXPECT_EQ(ev.inputByte, 12);
}

TEST(IndusfaceEvents, RecordFields) {
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const NormalizedMsgInfo&)> check;
  };
  // The last case gives one header text that is no JSON and one that is a JSON list. The record is
  // still built, and its response holds just the two headers set without a saasMachine:
  // Content-Type and X-Qz-Sensor-Instance.
  std::vector<Case> cases = {
      {"basics", std::string(kBase) + R"(,"client":"10.1.1.1","responseCode":0,"inputByte":5,"outputByte":-1,
          "saasMachine":"waf-7","host":"shop.example","userAgent":"ua/1")",
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.Id, "u1");
         EXPECT_EQ(r.SensorType, "Indusface SQS");
         EXPECT_EQ(r.L7Protocol, "HTTP11");
         EXPECT_EQ(r.HTTPReq.Method, "GET");
         EXPECT_EQ(r.HTTPReq.RawUri, "/a/b");
         EXPECT_EQ(r.HTTPReq.Query, "x=1");
         EXPECT_EQ(r.Src_info.RemoteAddress, "10.1.1.1");
         EXPECT_EQ(r.DownstreamL3L4.SourceIP, "10.1.1.1");
         EXPECT_EQ(r.DownstreamL3L4.DestIP, "127.0.0.1");
         EXPECT_EQ(r.HTTPResp.ResponseCode, 200u);
         EXPECT_EQ(r.HTTPReq.ContentLength, 5u);
         // An outputByte of -1 is recorded as 0, not as a negative or wrapped length.
         EXPECT_EQ(r.HTTPResp.ContentLength, 0u);
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"shop.example"});
         EXPECT_EQ(r.HTTPReq.Headers.at("User-Agent"), std::vector<std::string>{"ua/1"});
         EXPECT_EQ(r.HTTPResp.Headers.at("Content-Type"), std::vector<std::string>{"unknown"});
         EXPECT_EQ(r.HTTPResp.Headers.at("X-Qz-Sensor-Hostname"), std::vector<std::string>{"waf-7"});
         EXPECT_EQ(r.HTTPResp.Headers.at("X-Qz-Sensor-Instance"), std::vector<std::string>{"S3-SQS"});
         EXPECT_TRUE(r.ModuleSuggestions.RequestBodyPartial);
         EXPECT_TRUE(r.ModuleSuggestions.RespBodyPartial);
       }},
      {"no client, no host", kBase,
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.Src_info.RemoteAddress, "127.0.0.1");
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"unknown"});
         EXPECT_EQ(r.HTTPResp.Headers.count("X-Qz-Sensor-Hostname"), 0u);
         // Without timeTaken the times stay unset, unlike the 999 case below, where a time is set
         // and is zero.
         EXPECT_FALSE(r.SessionStats.TimeToFirstDownstreamTxByte);
       }},
      {"timeTaken 2500", std::string(kBase) + R"(,"timeTaken":2500)",
       [](const NormalizedMsgInfo& r) {
         // Microseconds are cut to whole milliseconds, not rounded: 2500 gives 2, and 999 further
         // down gives 0.
         EXPECT_EQ(*r.SessionStats.TimeToFirstDownstreamTxByte, std::chrono::milliseconds(2));
         EXPECT_EQ(*r.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(2));
       }},
      {"timeTaken past the clock's range", std::string(kBase) + R"(,"timeTaken":9223372036854775807)",
       [](const NormalizedMsgInfo& r) {
         // Leaves this check before an empty value would be dereferenced. The largest int64 of
         // microseconds would be 9223372036854775 ms; the record holds kMaxMillis instead.
         ASSERT_TRUE(r.SessionStats.TimeToFirstDownstreamTxByte);
         EXPECT_EQ(*r.SessionStats.TimeToFirstDownstreamTxByte, std::chrono::milliseconds(kMaxMillis));
         EXPECT_EQ(*r.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(kMaxMillis));
       }},
      {"timeTaken 999", std::string(kBase) + R"(,"timeTaken":999)",
       [](const NormalizedMsgInfo& r) {
         ASSERT_TRUE(r.SessionStats.TimeToFirstDownstreamTxByte);
         EXPECT_EQ(r.SessionStats.TimeToFirstDownstreamTxByte->count(), 0);
       }},
      {"header value kinds", std::string(kBase) +
           R"(,"requestHeader":"{\"X-T\":\"v\",\"X-N\":5,\"X-F\":1.5,\"X-B\":true,\"X-Z\":null,\"X-L\":[1]}")",
       [](const NormalizedMsgInfo& r) {
         const auto& h = r.HTTPReq.Headers;
         EXPECT_EQ(h.at("X-T")[0], "v");
         EXPECT_EQ(h.at("X-N")[0], "5");
         EXPECT_EQ(h.at("X-F")[0], "1.5");
         EXPECT_EQ(h.at("X-B")[0], "true");
         EXPECT_EQ(h.count("X-Z") + h.count("X-L"), 0u);
       }},
      {"host beside Host", std::string(kBase) + R"(,"requestHeader":"{\"host\":\"a.example\"}","host":"b.example")",
       [](const NormalizedMsgInfo& r) {
         // Header names keep their case in the map, so "host" does not count as "Host" and the
         // event's own host is added beside it. In the next case the headers spell "Host" exactly,
         // and the event's host is dropped.
         EXPECT_EQ(r.HTTPReq.Headers.at("host")[0], "a.example");
         EXPECT_EQ(r.HTTPReq.Headers.at("Host")[0], "b.example");
       }},
      {"Host in the headers wins", std::string(kBase) + R"(,"requestHeader":"{\"Host\":\"a.example\"}","host":"b")",
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"a.example"}); }},
      {"headers that are not JSON", std::string(kBase) + R"(,"responseHeader":"not json","requestHeader":"[1]")",
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.HTTPResp.Headers.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto rec = parseIndusfaceAndNormalize(One(c.json), &err);
    // A null record ends the whole test here, later cases included, since the check dereferences
    // it.
    ASSERT_TRUE(rec) << err;
    c.check(*rec);
  }
}

TEST(IndusfaceEvents, ParseErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The third uri is not empty as text; what is empty is the path left once the query from "?" on
  // is cut off.
  for (const Case& c : {Case{R"("uri":"/a")", "Indusface: empty method"},
                        Case{R"("method":"get")", "Indusface: empty uri"},
                        Case{R"("method":"get","uri":"?x=1")", "Indusface: empty URL after normalization"}}) {
    std::string err;
    EXPECT_FALSE(parseIndusfaceAndNormalize(One(c.json), &err));
    EXPECT_EQ(err, c.error);
  }
  std::string err;
  auto rec = parseIndusfaceAndNormalize(One(R"("method":"get","uri":"/")"), &err);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Id.empty());  // from the record-id counter
  // find_first_not_of gives 0 when the first character is no digit, so this asks for an Id that
  // starts with one. An empty Id would give npos and pass, which is why the line above is needed.
  EXPECT_NE(rec->Id.find_first_not_of("0123456789"), 0u);
}

// The typed-log rules every such intake shares: of two members of one name
// in different case the last counts, null leaves a field, and a document
// nests up to 64 levels.
TEST(IndusfaceEvents, ReadByTheTypedLogRules) {
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string err;
  indusfaceEvent ev;
  // The outer object counts as a level: deep(40) makes 41 and is read, while deep(64) below makes
  // 65, one above the limit. Bot is set to 3, and the later null leaves it so.
  ASSERT_TRUE(DecodeIndusfaceEvent(R"({"method":"GET","METHOD":"PUT","Bot":3,"bot":null,"x":)" + deep(40) + "}", ev, err))
      << err;
  EXPECT_EQ(ev.method, "PUT");
  EXPECT_EQ(ev.bot, 3);
  EXPECT_FALSE(DecodeIndusfaceEvent(R"({"x":)" + deep(64) + "}", ev, err));
  EXPECT_EQ(err.rfind("invalid JSON: ", 0), 0u) << err;
}

TEST(IndusfaceEvents, StartTimeForms) {
  // Builds the expected time in the clock's own ticks. The cast drops what is finer than a tick:
  // on a clock of microseconds, 123456789 ns is expected as 123456 microseconds.
  auto at = [](int64_t secs, int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  constexpr int64_t k = 1765792800;  // 2025-12-15T10:00:00Z
  struct Case {
    const char* parsed;
    const char* date;
    system_clock::time_point want;
  };
  // An offset is taken off: 12:00 at +02:00 is 10:00 UTC. The last two cases hold a month 13 and a
  // fraction of ten digits; both are refused, so date supplies the time, and the wanted at(k)
  // without a fraction shows that it did.
  for (const Case& c : {
           Case{"2025-12-15T10:00:00.123456789Z", "", at(k, 123456789)},
           Case{"2025-12-15T12:00:00+02:00", "", at(k)},
           Case{"2025-12-15T10:00:00.250", "", at(k, 250'000'000)},
           Case{"2025-12-15T10:00:00", "", at(k)},
           Case{"2025-12-15 10:00:00", "", at(k)},
           Case{"not a time", "2025-12-15 10:00:00", at(k)},
           Case{"", "2025-12-15T10:00:00Z", at(k)},
           Case{"2025-13-15T10:00:00Z", "2025-12-15T10:00:00Z", at(k)},
           Case{"2025-12-15T10:00:00.1234567890Z", "2025-12-15T10:00:00Z", at(k)},
       }) {
    indusfaceEvent ev;
    ev.parsedTimeStamp = c.parsed;
    ev.date = c.date;
    EXPECT_EQ(indusfaceStartTime(ev), c.want) << c.parsed << " / " << c.date;
  }
  indusfaceEvent none;
  none.date = "15/12/2025";
  auto now = system_clock::now();
  EXPECT_LE(std::chrono::abs(indusfaceStartTime(none) - now), std::chrono::seconds(5));
}

TEST(IndusfaceEvents, S3Notifications) {
  std::vector<s3SQSRecord> recs;
  std::string err;
  ASSERT_TRUE(DecodeS3Event(R"({"Records":[{"eventName":"ObjectCreated:Put","s3":{"bucket":{"name":"b1"},
      "object":{"key":"k/1.json","size":123}}},{"EVENTNAME":"x","S3":{"Bucket":{"Name":"b2"},"Object":{"Key":"k2"}}}]})",
                            recs, err))
      << err;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Bucket, "b1");
  EXPECT_EQ(recs[0].Key, "k/1.json");
  EXPECT_EQ(recs[0].Size, 123);
  EXPECT_EQ(recs[1].Bucket, "b2");
  EXPECT_EQ(recs[1].Key, "k2");
  // Cleared so that the emptiness checked below shows that the test event adds no record, not that
  // old ones were removed.
  recs.clear();
  EXPECT_TRUE(DecodeS3Event(R"({"Service":"Amazon S3","Event":"s3:TestEvent"})", recs, err));
  EXPECT_TRUE(recs.empty());
  for (const char* bad : {"", "junk", "[1]", R"({"Records":{}})", R"({"Records":[{"s3":{"object":{"size":"1"}}}]})"})
    EXPECT_FALSE(DecodeS3Event(bad, recs, err)) << bad;
  // The reason names the member and what it holds.
  for (const auto& [bad, reason] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "the S3 event notice is a list, not an object"},
           {R"({"Records":{}})", "Records is an object, not a list"},
           {R"({"Records":[7]})", "Records[] is a number, not an object"},
           {R"({"Records":[{"s3":{"bucket":"b"}}]})", "Records[].s3.bucket is a string, not an object"},
           {R"({"Records":[{"s3":{"object":{"size":"1"}}}]})",
            "Records[].s3.object.size is a string, not a signed 64-bit whole number"}}) {
    // The reason gives the path from the top of the notice. "[]" marks a list element without its
    // index, so the text does not tell which record failed.
    EXPECT_FALSE(DecodeS3Event(bad, recs, err)) << bad;
    EXPECT_EQ(err, reason) << bad;
  }
  std::vector<indusfaceEvent> evs;
  EXPECT_FALSE(DecodeIndusfaceEvents(R"([{"websiteId":true}])", evs, err));
  EXPECT_EQ(err, "event.websiteId is a boolean, not a signed 64-bit whole number");
  EXPECT_FALSE(DecodeIndusfaceEvents(R"([5])", evs, err));
  EXPECT_EQ(err, "an Indusface event is a number, not an object");
}

}  // namespace
}  // namespace dorrik::sqs_s3
