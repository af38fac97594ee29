#include "intake/syslog/fortinet_syslog_handler.h"

#include <gtest/gtest.h>

#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

NormalizedMsgPtr Parse(const std::string& datagram, std::string* err) {
  return parseFortinetSyslogAndNormalize(datagram, "fortinet", err);
}

std::string H(const StringListMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "<none>" : it->second.at(0);
}

TEST(FortinetJson, Extract) {
  EXPECT_EQ(extractJSONFromSyslog("<13>Dec 15 10:00:00 fgt {\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(extractJSONFromSyslog("{\"a\":1}"), "{\"a\":1}");
  // A brace alone is not enough: without a priority in front the text stays whole, and so it does
  // in the next case, which has a priority but no brace.
  EXPECT_EQ(extractJSONFromSyslog("fgt {\"a\":1}"), "fgt {\"a\":1}");
  EXPECT_EQ(extractJSONFromSyslog("<13> no json"), "<13> no json");
}

TEST(FortinetJson, TrafficLog) {
  std::string err;
  // The values mix what counts with what is passed over: "none", "Unknown" and a time of "0" are
  // as good as absent.
  auto rec = Parse(
      "<13>Dec 15 10:00:00 fgt {\"src\":\"10.0.0.1\",\"dst\":\"10.0.0.2\",\"src_port\":\"443\",\"dst_port\":80,"
      "\"http_method\":\"post\",\"http_url\":\"/a?b=1\",\"http_host\":\"none\",\"http_agent\":\"none\","
      "\"http_refer\":\"http://r/\",\"http_retcode\":\"201\",\"status\":\"ok\",\"http_request_time\":\"0\","
      "\"http_response_time\":\"12\",\"msg_id\":\"m-1\",\"user_name\":\"Unknown\",\"policy\":\"p1\","
      "\"original_src\":\"1.2.3.4\",\"server_pool_name\":\"sp\",\"x509_cert_subject\":\"CN=x\",\"vd\":\"none\"}",
      &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(rec->SensorType, "fortinet JSON syslogger");
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 443u);
  EXPECT_EQ(rec->DownstreamL3L4.DestPort, 0u);  // a JSON number does not count
  EXPECT_EQ(rec->HTTPReq.Method, "POST");
  // The target is split at the question mark, which belongs to neither part.
  EXPECT_EQ(rec->HTTPReq.RawUri, "/a");
  EXPECT_EQ(rec->HTTPReq.Query, "b=1");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "Host"), "unknown");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "User-Agent"), "<none>");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "Referer"), "http://r/");
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 201u);
  EXPECT_EQ(rec->HTTPResp.ResponseCodeDetails, "ok");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Request-Time"), "<none>");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "X-Fortinet-Response-Time"), "12");
  EXPECT_EQ(rec->Id, "m-1");
  EXPECT_EQ(rec->UserId, "");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Policy"), "p1");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Original-Src"), "1.2.3.4");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Server-Pool-Name"), "sp");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-X509-Cert-Subject"), "CN=x");
  EXPECT_EQ(H(rec->HTTPReq.Headers, "X-Fortinet-Vd"), "<none>");
  EXPECT_EQ(H(rec->HTTPResp.Headers, "Content-Type"), "unknown");
  EXPECT_TRUE(rec->HTTPReq.SessionMetaData.empty());
}

TEST(FortinetJson, Defaults) {
  std::string err;
  // Method and URL are the two values a record cannot do without.
  auto rec = Parse("{\"http_method\":\"GET\",\"http_url\":\"/x\",\"user_name\":\"bob\"}", &err);
  ASSERT_NE(rec, nullptr) << err;
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 0u);  // no default of 200 here
  // With neither src nor dst given, client and destination addresses fall back to loopback.
  EXPECT_EQ(rec->Src_info.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "127.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.DestIP, "127.0.0.1");
  EXPECT_EQ(rec->UserId, "bob");
  EXPECT_FALSE(rec->Id.empty());
}

TEST(FortinetJson, Failures) {
  struct Case {
    std::string datagram;
    std::string error_prefix;
    // Null where the row checks no counter, as with text that is not a JSON object.
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {"fgt {\"http_method\":\"GET\"}", "failed to parse syslog JSON: ", nullptr},
      {"[1,2]", "failed to parse syslog JSON: ", nullptr},
      {"{\"http_url\":\"/a\"}", "Empty Method", &TrafficStats.SyslogEmptyMethod},
      {"{\"http_method\":1,\"http_url\":\"/a\"}", "Empty Method", &TrafficStats.SyslogEmptyMethod},
      {"{\"http_method\":\"GET\"}", "Empty URL", &TrafficStats.SyslogEmptyUrl},
      {"{\"http_method\":\"GET\",\"http_url\":\"?b=1\"}", "Empty URL", &TrafficStats.SyslogEmptyUrl},
  };
  // In the first row "fgt" stays in front of the brace for want of a priority, so the JSON parse
  // fails; in the last one the URL is present but holds only a query.
  for (const auto& c : cases) {
    uint64_t before = c.counter ? Get(*c.counter) : 0;
    std::string err;
    EXPECT_EQ(Parse(c.datagram, &err), nullptr) << c.datagram;
    // rfind from position 0 tests for a prefix; what follows it is the JSON library's wording and
    // is not compared.
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << err;
    if (c.counter) {
      EXPECT_EQ(Get(*c.counter), before + 1) << c.datagram;
    }
  }
}

}  // namespace
}  // namespace dorrik::syslog
