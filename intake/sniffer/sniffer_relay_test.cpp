#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/sniffer/f5_sim.h"
#include "intake/sniffer/sniffer_batch.h"
#include "intake/sniffer/sniffer_convert.h"
#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {
namespace json = boost::json;

kong_log Converted(uint32_t flow, const std::string& body64 = "aGk=") {
  suricata::HttpTransaction tx;
  tx.set_flow_id(flow);
  tx.set_src_ip("10.0.0.1");
  auto* rq = tx.mutable_request();
  rq->set_method("GET");
  rq->set_uri("/r");
  rq->set_body(body64);
  auto* h = rq->add_headers();
  h->set_name("Host");
  h->set_value("shop");
  tx.mutable_response()->set_status_code(200);
  tx.mutable_response()->add_headers()->set_name("server");
  return convertProtoToKong(tx, SensorLoggingModeType::Default, SnifferOptions{});
}

class SnifferRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    SaasEnqueueEnabled = true;
    testing::InstallEmptyQueues();
  }
  void TearDown() override { SaasConnectorQueue()->dequeueFlush(0); }
  std::vector<EncodedQueueMsg> Taken() { return SaasConnectorQueue()->dequeue_bulk(100).msgs; }
};

TEST_F(SnifferRelay, ABatchIsOneListOfKongLogs) {
  SnifferOptions o;
  o.relay = true;
  std::vector<kong_log> batch{Converted(1), Converted(2), Converted(3)};
  uint64_t before = QueueStats.EnqueueRelayMsg.load();
  processKongLogs(batch, o);
  EXPECT_EQ(QueueStats.EnqueueRelayMsg.load(), before + 1);
  auto msgs = Taken();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].msgType, kQueueMsgRelay);
  EXPECT_EQ(msgs[0].App, "");
  json::value list = json::parse(*msgs[0].msg);
  ASSERT_EQ(list.as_array().size(), 3u);
  // What the controller's log route reads back is what was sent.
  std::vector<kong_log> back;
  ASSERT_FALSE(ParseKongLogList(*msgs[0].msg, back).has_value());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].Request.Headers.at("X-Request-Id"), "2;txd=0");
  EXPECT_EQ(back[1].Request.Uri, "/r");
  EXPECT_EQ(back[1].Client_ip, "10.0.0.1");

  std::vector<kong_log> empty;
  processKongLogs(empty, o);
  EXPECT_TRUE(Taken().empty());
}

// A body that is neither base64 nor UTF-8 cannot stand in a JSON text as
// it came: written as it is, the controller would refuse the whole list.
TEST_F(SnifferRelay, ABodyThatIsNotUtf8IsWrittenAsNullAndTheListReadsBack) {
  SnifferOptions o;
  o.relay = true;
  std::vector<kong_log> batch{Converted(1, "caf\xe9 au lait"), Converted(2, "caf\xc3\xa9"), Converted(3),
                              Converted(4, "\xed\xa0\x80"), Converted(5, "\xc0\xafx")};
  processKongLogs(batch, o);
  auto msgs = Taken();
  ASSERT_EQ(msgs.size(), 1u);
  std::vector<kong_log> back;
  auto err = ParseKongLogList(*msgs[0].msg, back);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0].Request.Body64, "");  // null
  EXPECT_EQ(back[1].Request.Body64, "\"caf\xc3\xa9\"");
  EXPECT_EQ(back[2].Request.Body64, "\"aGk=\"");
  EXPECT_EQ(back[3].Request.Body64, "");  // a surrogate
  EXPECT_EQ(back[4].Request.Body64, "");  // an overlong form
  EXPECT_NE(msgs[0].msg->find("\"Body64\":null"), std::string::npos);
}

TEST_F(SnifferRelay, TheF5SimulationSendsEachRecordAlone) {
  SnifferOptions o;
  o.relay = true;
  o.f5_simulation = true;
  o.f5_source_key = "00000000-1111-2222-3333-444444444444";
  std::vector<kong_log> batch{Converted(1), Converted(2), Converted(3)};
  uint64_t before = QueueStats.SimEnqueueRelayMsg.load();
  processKongLogs(batch, o);
  EXPECT_EQ(QueueStats.SimEnqueueRelayMsg.load(), before + 3);
  auto msgs = Taken();
  ASSERT_EQ(msgs.size(), 3u);
  auto doc = json::parse(*msgs[0].msg).as_object();
  EXPECT_EQ(json::serialize(doc.at("source")), R"({"type":13,"index":2,"key":"00000000-1111-2222-3333-444444444444"})");
  EXPECT_EQ(json::serialize(doc.at("ip")), R"({"v":"1","src":"1.1.1.1","dst":"1.1.1.2"})");
  EXPECT_EQ(json::serialize(doc.at("tcp")), R"({"src":0,"dst":0})");
  const auto& http = doc.at("http").as_object();
  EXPECT_EQ(http.at("v").as_string(), "1.1");
  const auto& rq = http.at("request").as_object();
  EXPECT_EQ(rq.at("method").as_string(), "GET");
  EXPECT_EQ(rq.at("url").as_string(), "/r");
  EXPECT_EQ(rq.at("body").as_string(), "hi");
  EXPECT_EQ(rq.at("headers").as_object().at("host").as_string(), "shop");
  const auto& rs = http.at("response").as_object();
  // A list-valued header becomes its first text.
  EXPECT_EQ(rs.at("headers").as_object().at("X-Qz-Sensor-Hostname").as_string(), "unknown");
  EXPECT_EQ(rs.at("status").as_int64(), 200);
  EXPECT_GE(rs.at("ts").as_int64(), rq.at("ts").as_int64() + 5);
}

TEST(SnifferF5, BodiesFromBase64) {
  struct Case {
    std::string body64, want;
  };
  const Case cases[] = {
      {"\"aGVsbG8=\"", "hello"},
      {"\"H4sI\"", "\\u001f\\u008b\\u0008"},  // gzip data, six characters a byte
      {"\"Hw==\"", "\x1f"},                   // a lone 0x1F is text
      {"", "fallback"},                      // no body
      {"\"!!\"", "fallback"},                // not base64
      {"42", "fallback"},                    // not a JSON text
      {"\"\"", "fallback"},                  // decodes to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(F5BodyFromBody64(c.body64, "fallback", "req"), c.want) << c.body64;
  EXPECT_EQ(F5BodyFromBody64("\"H4sI\"", "", "req").size(), 18u);

  kong_log k;
  k.Request.Uri = "/";
  f5Log f = TestEncodeMergedLogToF5Format(k, "key");
  EXPECT_EQ(f.HTTP.Request.Body, "");
  EXPECT_EQ(f.HTTP.Version, "1.1");
}

TEST(KongLogWriter, EveryMemberInOrderAndNullForWhatIsAbsent) {
  kong_log k;
  k.Request.Uri = "/a<b>";
  k.Request.Body = "{not json";
  k.Request.Body64 = "\"aGk=\"";
  k.Request.Headers["b"] = "2";
  k.Request.Headers["a"] = json::array{"1"};
  k.Service.Connect_timeout = 5;
  k.Response.Status = 204;
  k.FlowEvents = {1, 2, 3};
  std::string out;
  AppendKongLogJson(out, k);
  EXPECT_EQ(out,
            R"({"Latencies":{"Request":0,"Kong":null,"Proxy":null},)"
            R"("Service":{"Host":null,"Created_at":null,"Connect+timeout":5,"Id":null,"Path":null,"Protocol":"",)"
            R"("Name":null,"Read_timeout":null,"Port":null,"Updated_at":null,"Ws_id":null,"Retries":null,)"
            R"("Write_timeout":null},)"
            R"("Request":{"Querystring":null,"Size":null,"Uri":"/a\u003cb\u003e","Url":null,)"
            R"("Headers":{"a":["1"],"b":"2"},"Method":"","Scheme":"","Tls":null,"Body":null,"Body64":"aGk=",)"
            R"("ErrFlags":null},)"
            R"("Client_ip":"","Tries":null,"Upstream_uri":null,"Upstream_port":0,)"
            R"("Response":{"Headers":null,"Status":204,"Size":null,"Body":null,"Body64":null,"ErrFlags":null},)"
            R"("Route":null,"Authenticated_entity":null,"Workspaces":null,"Consumers":null,"Started_at":0,)"
            R"("FlowEvents":[1,2,3]})");
  EXPECT_EQ(EncodeKongLogList({}), "[]");
}

}  // namespace
}  // namespace dorrik
