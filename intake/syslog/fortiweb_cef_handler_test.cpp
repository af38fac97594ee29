/*
 * Checks the FortiWeb CEF path from datagram text to record fields, error texts and counters. The
 * helpers supply a fixed syslog and CEF header, so most cases state only their extension. The
 * first three tests call the normalizer directly, and the last goes through the handler, where
 * attack logs are filtered. The counters are shared, so tests compare them with a value read
 * beforehand instead of an absolute number.
 */
#include "intake/syslog/fortiweb_cef_handler.h"

#include <gtest/gtest.h>

#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

// `name` becomes the sixth header field with a bar on each side, so "attack" yields the "|attack|"
// that the handler looks for, at bytes 59 to 66 of the line.
std::string Line(const std::string& name, const std::string& ext) {
  return "<189>Dec 15 10:00:00 fweb CEF:0|Fortinet|FortiWeb|7.0|30001|" + name + "|5|" + ext;
}

// The lower-case method, mixed-case path and double slash let the tests see normalization. The
// trailing space separates the pairs that a case appends.
const std::string kBase = "requestMethod=get request=/Shop//Cart?id=2 ";

NormalizedMsgPtr Parse(const std::string& ext, std::string* err) {
  return parseFortiwebCEFAndNormalize(Line("traffic", kBase + ext), err);
}

TEST(FortiwebCef, TrafficLog) {
  std::string err;
  // The User-Agent value contains a space, so this also shows that a value runs on until the next
  // key.
  auto rec = Parse("cs2=abc src=10.0.0.5 spt=1234 dst=10.1.1.1 dpt=8443 dhost=shop.example "
                   "requestClientApplication=Mozilla/5.0 (X11) in=12 cn1=302 out=99 deviceExternalId=FV-1 "
                   "deviceProcessName=pool-a",
                   &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(rec->SensorType, "Fortinet FortiWeb CEF");
  EXPECT_EQ(rec->L7Protocol, "HTTP11");
  EXPECT_EQ(rec->Id, "abc");
  EXPECT_EQ(rec->HTTPReq.Method, "GET");
  EXPECT_EQ(rec->HTTPReq.Uri, "/shop/cart");
  EXPECT_EQ(rec->HTTPReq.Query, "id=2");
  EXPECT_EQ(rec->HTTPReq.Headers.at("Host"), std::vector<std::string>{"shop.example"});
  EXPECT_EQ(rec->HTTPReq.Headers.at("User-Agent"), std::vector<std::string>{"Mozilla/5.0 (X11)"});
  EXPECT_EQ(rec->HTTPReq.ContentLength, 12u);
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 302u);
  EXPECT_EQ(rec->HTTPResp.ContentLength, 99u);
  EXPECT_EQ(rec->HTTPResp.Headers.at("X-Qz-Sensor-Hostname"), std::vector<std::string>{"FV-1"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("X-Qz-Sensor-Instance"), std::vector<std::string>{"pool-a"});
  EXPECT_EQ(rec->HTTPResp.Headers.at("Content-Type"), std::vector<std::string>{"unknown"});
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.0.0.5");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 1234u);
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.at("TruncatedReqbody"), std::vector<std::string>{"0"});
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.at("TruncatedRespbody"), std::vector<std::string>{"0"});
  EXPECT_TRUE(rec->ModuleSuggestions.RequestBodyPartial);
  EXPECT_TRUE(rec->ModuleSuggestions.RespBodyPartial);
}

// Covers the Host fallback with and without a port, the loopback default, a zero or missing code
// read as 200, the last of two dhost values winning, and a pair with an empty key that does not
// stop the pairs after it.
TEST(FortiwebCef, HostIdAndCode) {
  struct Case {
    std::string ext;
    std::string host;
    uint64_t code;
  } cases[] = {
      {"dhost=none dst=10.1.1.1 dpt=8443", "10.1.1.1:8443", 200},
      {"dhost=none dst=10.1.1.1", "10.1.1.1", 200},
      {"dhost=none", "127.0.0.1", 200},
      {"dst=10.1.1.1 cn1=0", "10.1.1.1", 200},
      {"dhost=a dhost=b cn1=404", "b", 404},
      {"=x dhost=c", "c", 200},
  };
  for (const auto& c : cases) {
    std::string err;
    auto rec = Parse(c.ext, &err);
    ASSERT_NE(rec, nullptr) << err;
    EXPECT_EQ(rec->HTTPReq.Headers.at("Host"), std::vector<std::string>{c.host}) << c.ext;
    EXPECT_EQ(rec->HTTPResp.ResponseCode, c.code) << c.ext;
  }
  std::string err;
  // Neither line has cs2, so both ids come from the counter. They are consecutive only if nothing
  // else draws an id in between.
  auto a = Parse("", &err);
  auto b = Parse("", &err);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->Id.empty());
  EXPECT_EQ(std::stoull(b->Id), std::stoull(a->Id) + 1);  // the shared record-id counter
}

// The first row puts 200 bytes before the CEF marker and expects it not to be found; the second
// has one header field too few. A null counter means the row checks only the error text.
TEST(FortiwebCef, Failures) {
  struct Case {
    std::string datagram;
    std::string error;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {std::string(200, 'x') + "CEF:0|Fortinet|FortiWeb|7|1|traffic|5|requestMethod=GET request=/",
       "FortiWeb CEF: no CEF message found in syslog: " + std::string(200, 'x') +
           "CEF:0|Fortinet|FortiWeb|7|1|traffic|5|requestMethod=GET request=/",
       &TrafficStats.CEFStringNotFound},
      {"CEF:0|Fortinet|FortiWeb|7|traffic|5|requestMethod=GET", "FortiWeb CEF: invalid CEF header format", nullptr},
      {Line("traffic", "request=/a"), "FortiWeb CEF: empty requestMethod", &TrafficStats.FortiwebCEFEmptyMethod},
      {Line("traffic", "requestMethod=GET"), "FortiWeb CEF: empty request URL", &TrafficStats.FortiwebCEFEmptyUrl},
      {Line("traffic", "requestMethod=GET request=?b=1"), "FortiWeb CEF: empty URL after normalization",
       &TrafficStats.FortiwebCEFEmptyUrl},
  };
  for (const auto& c : cases) {
    uint64_t before = c.counter ? Get(*c.counter) : 0;
    std::string err;
    EXPECT_EQ(parseFortiwebCEFAndNormalize(c.datagram, &err), nullptr);
    EXPECT_EQ(err, c.error);
    if (c.counter) {
      EXPECT_EQ(Get(*c.counter), before + 1) << c.error;
    }
  }
}

// The skipped line still counts as seen. `failed` is read before both calls, so its rise by
// exactly one also shows that a skip is not a parse failure.
TEST(FortiwebCef, AttackLogsAreSkipped) {
  auto skipped = Get(TrafficStats.FortiwebCEFAttackLogSkipped), seen = Get(TrafficStats.FortiwebCEFLogMessages),
       failed = Get(TrafficStats.FortiwebCEFParseFailed);
  handleFortiwebCEFMessage(Line("attack", kBase), "127.0.0.1:9");
  EXPECT_EQ(Get(TrafficStats.FortiwebCEFAttackLogSkipped), skipped + 1);
  EXPECT_EQ(Get(TrafficStats.FortiwebCEFLogMessages), seen + 1);
  // "|attack|" after byte 100 is not seen: the line is parsed (and here fails).
  handleFortiwebCEFMessage(Line("traffic", std::string(100, 'z') + " x=|attack|"), "127.0.0.1:9");
  EXPECT_EQ(Get(TrafficStats.FortiwebCEFAttackLogSkipped), skipped + 1);
  // The second line fails because its extension has no requestMethod.
  EXPECT_EQ(Get(TrafficStats.FortiwebCEFParseFailed), failed + 1);
}

}  // namespace
}  // namespace dorrik::syslog
