/*
 * Checks the LEEF parser in layers: header, attribute splitting, device time, then whole records
 * and failures. Most record tests add attributes to one fixed header and call the normalizer
 * directly; the handler is used only for the overall failure counter and its log line. Log
 * captures check messages that do not show in the returned values.
 */
#include "intake/syslog/leef_handler.h"

#include <gtest/gtest.h>

#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

// Ends with the fifth bar, so text appended to it is the attributes section. The event id 30248 is
// the record id when a test gives no messageID.
const std::string kHead = "LEEF:1.0|Fortinet|FortiWeb|7.0|30248|";

std::string H(const StringListMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "<none>" : it->second.at(0);
}

TEST(Leef, Header) {
  std::string err;
  const std::string line = kHead + "a=1|b=2";
  auto h = parseLEEFHeader(line, &err);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->vendor, "Fortinet");
  EXPECT_EQ(h->product, "FortiWeb");
  EXPECT_EQ(h->event_id, "30248");
  EXPECT_EQ(h->attributes, "a=1|b=2");
  // Three bars make four sections, the number named in the error.
  EXPECT_FALSE(parseLEEFHeader("LEEF:1.0|a|b|c", &err));
  EXPECT_EQ(err, "LEEF: malformed header, expected 6 pipe-delimited sections, got 4");
  // The prefix must stand at the very first byte, so a syslog priority in front is enough to
  // refuse the line.
  EXPECT_FALSE(parseLEEFHeader("<13>LEEF:1.0|a|b|c|d|e", &err));
  EXPECT_EQ(err, "LEEF: missing LEEF: prefix");
}

TEST(Leef, Attributes) {
  using M = std::map<std::string_view, std::string_view>;
  // The later a=3 replaces a=1, while "=z" and "noeq" leave no entry.
  EXPECT_EQ(parseLEEFAttributes("a=1\tb=x y\t c = 2 \t=z\tnoeq\ta=3"), (M{{"a", "3"}, {"b", "x y"}, {"c", " 2"}}));  // the value is not trimmed again
  // Single spaces do not split, so "Mozilla 5.0" stays whole.
  EXPECT_EQ(parseLEEFAttributes("a=1  ua=Mozilla 5.0  b=2"), (M{{"a", "1"}, {"ua", "Mozilla 5.0"}, {"b", "2"}}));
  // One double space wins over the tabs: the tab-separated pairs run together.
  EXPECT_EQ(parseLEEFAttributes("a=1\tb=2  c=3"), (M{{"a", "1\tb=2"}, {"c", "3"}}));
  // A LEEF 2.0 delimiter field sticks to the first name.
  auto m = parseLEEFAttributes("^|src=1.1.1.1\tdst=2.2.2.2");
  EXPECT_EQ(m.count("src"), 0u);
  EXPECT_EQ(m.count("^|src"), 1u);
}

TEST(Leef, DevTime) {
  auto want = std::chrono::system_clock::from_time_t(1704448800);  // 2024-01-05 10:00:00 UTC
  EXPECT_EQ(parseLEEFDevTime("Jan 5 2024 10:00:00"), want);
  EXPECT_EQ(parseLEEFDevTime("Jan  5 2024 10:00:00"), want);
  // Outer spaces are trimmed and a day with a leading zero is accepted.
  EXPECT_EQ(parseLEEFDevTime(" Jan 05 2024 10:00:00 "), want);
  testing::LogCapture logs(log::Level::Error);
  // In turn a different format, a day past the month's end, a leap day in a common year and an
  // hour past 23.
  for (const char* bad : {"2024-01-05T10:00:00Z", "Jan 32 2024 10:00:00", "Feb 29 2023 10:00:00", "Jan 5 2024 25:00:00"}) {
    auto before = std::chrono::system_clock::now();
    // The fallback is the current time, taken after `before`. These dates lie in the past, so a
    // wrongly accepted one would be smaller and fail.
    EXPECT_GE(parseLEEFDevTime(bad), before) << bad;
  }
  // One error for each bad text.
  EXPECT_EQ(logs.Count("LEEF: failed to parse devTime '"), 4);
}

// Besides plain copying this covers several fallbacks: the empty messageID gives way to the event
// id, domain=none to the destination with its port, the missing response code to 200, and the
// request duration of 0 to no header.
TEST(Leef, TrafficEvent) {
  std::string err;
  auto rec = parseLEEFAndNormalize(
      kHead +
          "messageID=\tdevTime=Jan 5 2024 10:00:00\tproto=TCP\tsrc=10.0.0.1\tsrcPort=5555\tdst=10.0.0.9\t"
          "dstPort=443\trequestMethod=get\turl=/A//b?c=1\tdomain=none\thttpAgent=curl/8\tsrcBytes=10\t"
          "processStatus=ok\tdstBytes=20\thttpRequestDuration=0\thttpResponseDuration=7\tpolicy=p\t"
          "serverPool=pool1\tdeviceID=FV-9\toriginalSrc=1.2.3.4",
      &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(rec->SensorType, "Fortinet FortiWeb LEEF");
  EXPECT_EQ(rec->Id, "30248");
  // The time comes from devTime, not from the moment of parsing.
  EXPECT_EQ(rec->SessionStats.StartTime, std::chrono::system_clock::from_time_t(1704448800));
  EXPECT_EQ(rec->L7Protocol, "HTTP11");
  EXPECT_EQ(rec->HTTPReq.Method, "GET");
  EXPECT_EQ(rec->HTTPReq.Uri, "/a/b");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "Host"), "10.0.0.9:443");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "User-Agent"), "curl/8");
  EXPECT_EQ(rec->HTTPReq.ContentLength, 10u);
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 200u);
  EXPECT_EQ(rec->HTTPResp.ResponseCodeDetails, "ok");
  EXPECT_EQ(rec->HTTPResp.ContentLength, 20u);
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Request-Time"), "<none>");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "X-Fortinet-Response-Time"), "7");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Policy"), "p");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Server-Pool"), "pool1");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "X-Qz-Sensor-Instance"), "pool1");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Device-Id"), "FV-9");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "X-Qz-Sensor-Hostname"), "FV-9");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Original-Src"), "1.2.3.4");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "Content-Type"), "unknown");
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.at("TruncatedReqbody"), std::vector<std::string>{"0"});
  EXPECT_TRUE(rec->ModuleSuggestions.RespBodyPartial);
}

TEST(Leef, Cases) {
  struct Case {
    std::string attrs;
    std::function<void(const NormalizedMsgInfo&)> check;
  } cases[] = {
      {"domain=shop\tcode=1", [](auto& r) { EXPECT_EQ(H(r.HTTPReq.Headers, "Host"), "shop"); }},
      {"dst=10.0.0.9", [](auto& r) { EXPECT_EQ(H(r.HTTPReq.Headers, "Host"), "10.0.0.9"); }},
      {"httpResponseCode=404\tmessageID=m1", [](auto& r) {
         EXPECT_EQ(r.HTTPResp.ResponseCode, 404u);
         EXPECT_EQ(r.Id, "m1");
       }},
      {"httpResponseCode=x\tsrcPort=99999999999", [](auto& r) {
         // "x" is not a number, so it parses to 0 and then becomes 200.
         EXPECT_EQ(r.HTTPResp.ResponseCode, 200u);
         // 99999999999 does not fit in 32 bits and gives 0.
         EXPECT_EQ(r.DownstreamL3L4.SourcePort, 0u);
         // The row has no src, so the client address is the loopback default.
         EXPECT_EQ(r.Src_info.RemoteAddress, "127.0.0.1");
       }},
  };
  for (const auto& c : cases) {
    std::string err;
    // Method and url are supplied here, so a row needs only the attribute under test. The rows
    // must not contain a double space, which would stop the tabs from separating.
    auto rec = parseLEEFAndNormalize(kHead + "requestMethod=GET\turl=/x\t" + c.attrs, &err);
    ASSERT_NE(rec, nullptr) << err;
    c.check(*rec);
  }
}

TEST(Leef, ProtoUdpIsLoggedAndTcpKept) {
  testing::LogCapture logs(log::Level::Error);
  std::string err;
  auto rec = parseLEEFAndNormalize(kHead + "proto=UDP\trequestMethod=GET\turl=/", &err);
  ASSERT_NE(rec, nullptr) << err;
  // The value is lower-cased before the comparison, so the message shows 'udp' although the event
  // says UDP.
  EXPECT_TRUE(logs.Has("LEEF: unexpected proto value: 'udp', defaulting to TCP"));
  EXPECT_EQ(rec->DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
}

// Each row leaves out or spoils one required attribute and expects its own counter to rise by one.
TEST(Leef, Failures) {
  struct Case {
    std::string attrs;
    std::string error;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {"url=/a", "LEEF: empty requestMethod", &TrafficStats.LEEFLogEmptyMethod},
      {"requestMethod=GET", "LEEF: empty url", &TrafficStats.LEEFLogEmptyUrl},
      {"requestMethod=GET\turl=?b=1", "LEEF: empty url after normalization", &TrafficStats.LEEFLogEmptyUrl},
  };
  for (const auto& c : cases) {
    auto before = Get(*c.counter);
    std::string err;
    EXPECT_EQ(parseLEEFAndNormalize(kHead + c.attrs, &err), nullptr);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(Get(*c.counter), before + 1);
  }
  // Only the handler moves this counter; the loop above calls the normalizer directly and leaves
  // it alone.
  auto failed = Get(TrafficStats.LEEFLogParseFailed);
  testing::LogCapture logs(log::Level::Error);
  handleLEEFMessage("LEEF:1.0|a|b", "127.0.0.1:7");
  EXPECT_EQ(Get(TrafficStats.LEEFLogParseFailed), failed + 1);
  // The parser's error text is embedded in the handler's message, followed by the sender.
  EXPECT_TRUE(logs.Has("LEEF: Failed to parse and normalize message: LEEF: malformed header, expected 6 "
                       "pipe-delimited sections, got 3 from 127.0.0.1:7"));
}

}  // namespace
}  // namespace dorrik::syslog
