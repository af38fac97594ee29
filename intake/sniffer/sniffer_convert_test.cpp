#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/stats/stats_records.h"
#include "intake/sniffer/sniffer_convert.h"

namespace dorrik {
namespace {
namespace json = boost::json;

suricata::HttpTransaction Full() {
  suricata::HttpTransaction tx;
  tx.set_flow_id(7);
  tx.set_tx_id(3);
  tx.set_src_ip("10.0.0.1");
  tx.set_src_port(40000);
  tx.set_dst_ip("10.0.0.2");
  tx.set_dst_port(8080);
  tx.set_response_latency(1999);
  auto* rq = tx.mutable_request();
  rq->set_method("POST");
  rq->set_uri("/a?b=1");
  rq->set_http_version("HTTP/1.1");
  rq->set_body("aGk=");
  auto add = [](auto* msg, const char* n, const char* v) {
    auto* h = msg->add_headers();
    h->set_name(n);
    h->set_value(v);
  };
  add(rq, "Host", "a");
  add(rq, "Content-Type", "text/plain");
  add(rq, "host", "b");
  auto* rs = tx.mutable_response();
  rs->set_status_code(201);
  rs->set_body("b2s=");
  add(rs, "Content-Type", "application/json");
  return tx;
}

std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(SnifferConvert, FullTransactionInDefaultMode) {
  SnifferOptions o;
  o.host_name = "relay-1";
  o.sensor_instance = "inst-a";
  kong_log k = convertProtoToKong(Full(), SensorLoggingModeType::Default, o);
  EXPECT_EQ(k.Client_ip, "10.0.0.1");
  EXPECT_EQ(k.Upstream_port, 40000u);
  ASSERT_TRUE(k.Tries.is_object());
  EXPECT_EQ(k.Tries.get_object().at("ip"), "10.0.0.2");
  EXPECT_EQ(k.Tries.get_object().at("port").as_double(), 8080.0);
  EXPECT_GT(k.Started_at, 1600000000000u);
  EXPECT_EQ(k.Service.Protocol, "HTTP11");
  EXPECT_EQ(k.Request.Method, "POST");
  EXPECT_EQ(k.Request.Uri, "/a?b=1");
  // Lower-cased in wire order, a repeat replacing the value in place; the
  // id after the copied headers.
  EXPECT_EQ(Keys(k.Request.Headers), (std::vector<std::string>{"host", "content-type", "X-Request-Id"}));
  EXPECT_EQ(k.Request.Headers.at("host"), "b");
  EXPECT_EQ(k.Request.Headers.at("X-Request-Id"), "7;txd=3");
  EXPECT_EQ(k.Request.Body64, "\"aGk=\"");
  EXPECT_EQ(k.Response.Status, 201);
  EXPECT_EQ(Keys(k.Response.Headers),
            (std::vector<std::string>{"X-Qz-Sensor-Hostname", "X-Qz-Sensor-Instance", "content-type"}));
  EXPECT_EQ(json::serialize(k.Response.Headers.at("X-Qz-Sensor-Hostname")), R"(["relay-1"])");
  EXPECT_EQ(k.Response.Body64, "\"b2s=\"");
  EXPECT_EQ(k.Latencies.Request, 1);
  EXPECT_TRUE(k.Request.ErrFlags.empty());
  EXPECT_TRUE(k.Response.ErrFlags.empty());
}

TEST(SnifferConvert, ModesDecideWhatIsCarried) {
  struct Case {
    SensorLoggingModeType mode;
    std::vector<std::string> request_keys, response_keys;
    bool bodies;
  };
  const Case cases[] = {
      {SensorLoggingModeType::Default, {"host", "content-type", "X-Request-Id"},
       {"X-Qz-Sensor-Hostname", "content-type"}, true},
      {SensorLoggingModeType::Metadata, {"X-Qz-Logging-Level", "host", "content-type", "X-Request-Id"},
       {"X-Qz-Sensor-Hostname", "content-type", "X-Qz-Logging-Level"}, false},
      {SensorLoggingModeType::Minimum, {"X-Qz-Logging-Level"}, {"X-Qz-Sensor-Hostname", "X-Qz-Logging-Level"}, false},
      {SensorLoggingModeType::NoLogging, {"X-Qz-Logging-Level"}, {"X-Qz-Sensor-Hostname", "X-Qz-Logging-Level"},
       false},
      {SensorLoggingModeType::MaxLoggingModes, {"X-Qz-Logging-Level", "host", "content-type", "X-Request-Id"},
       {"X-Qz-Sensor-Hostname", "content-type", "X-Qz-Logging-Level"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(SensorLoggingModeName(c.mode)));
    uint64_t skipped = TrafficStats.TapSkippedNoLogPayload.load();
    kong_log k = convertProtoToKong(Full(), c.mode, SnifferOptions{});
    EXPECT_EQ(Keys(k.Request.Headers), c.request_keys);
    EXPECT_EQ(Keys(k.Response.Headers), c.response_keys);
    EXPECT_EQ(!k.Request.Body64.empty(), c.bodies);
    EXPECT_EQ(!k.Response.Body64.empty(), c.bodies);
    EXPECT_EQ(TrafficStats.TapSkippedNoLogPayload.load() - skipped, c.bodies ? 0u : 2u);
    if (c.mode != SensorLoggingModeType::Default) {
      std::string word = "[\"" + std::string(SensorLoggingModeName(c.mode)) + "\"]";
      EXPECT_EQ(json::serialize(k.Request.Headers.at("X-Qz-Logging-Level")), word);
      EXPECT_EQ(json::serialize(k.Response.Headers.at("X-Qz-Logging-Level")), word);
    }
  }
}

TEST(SnifferConvert, FlagsLatencyProtocolAndMissingHalves) {
  struct Flags {
    uint32_t bits;
    std::vector<std::string> request, response;
  };
  for (const auto& f : std::vector<Flags>{{0b1010, {"STREAM_DEPTH"}, {"STREAM_DEPTH"}},
                                          {0b0101, {"STREAM_GAP"}, {"STREAM_GAP"}},
                                          {0b1111, {"STREAM_GAP", "STREAM_DEPTH"}, {"STREAM_GAP", "STREAM_DEPTH"}},
                                          {0, {}, {}}}) {
    auto tx = Full();
    tx.set_error_flags(f.bits);
    kong_log k = convertProtoToKong(tx, SensorLoggingModeType::Default, {});
    EXPECT_EQ(k.Request.ErrFlags, f.request) << f.bits;
    EXPECT_EQ(k.Response.ErrFlags, f.response) << f.bits;
  }
  for (auto [latency, ms] : std::vector<std::pair<uint64_t, int64_t>>{{1999, 1}, {2000, 2}, {999, 0}}) {
    auto tx = Full();
    tx.set_response_latency(latency);
    EXPECT_EQ(convertProtoToKong(tx, SensorLoggingModeType::Default, {}).Latencies.Request, ms);
  }
  for (auto [version, word] : std::vector<std::pair<const char*, const char*>>{
           {"HTTP/1.1", "HTTP11"}, {"HTTP/1.0", "HTTP10"}, {"HTTP/2", "Invalid"}, {"", "Invalid"}}) {
    auto tx = Full();
    tx.mutable_request()->set_http_version(version);
    EXPECT_EQ(convertProtoToKong(tx, SensorLoggingModeType::Default, {}).Service.Protocol, word);
  }

  // Only a request: no latency, no response; no request: "Invalid".
  auto only_request = Full();
  only_request.clear_response();
  only_request.set_error_flags(0b1111);
  kong_log k = convertProtoToKong(only_request, SensorLoggingModeType::Default, {});
  EXPECT_EQ(k.Latencies.Request, 0);
  EXPECT_EQ(k.Response.Status, 0);
  EXPECT_TRUE(k.Response.Headers.empty());
  EXPECT_TRUE(k.Response.ErrFlags.empty());
  EXPECT_EQ(convertProtoToKong(suricata::HttpTransaction{}, SensorLoggingModeType::Default, {}).Service.Protocol,
            "Invalid");

  // Without headers a half gets no map at all, not even the added entries.
  auto bare = Full();
  bare.mutable_request()->clear_headers();
  bare.mutable_response()->clear_headers();
  k = convertProtoToKong(bare, SensorLoggingModeType::Metadata, {});
  EXPECT_TRUE(k.Request.Headers.empty());
  EXPECT_TRUE(k.Response.Headers.empty());

  // ":authority" stands in for a missing host, and stays.
  auto h2 = Full();
  h2.mutable_request()->clear_headers();
  auto* a = h2.mutable_request()->add_headers();
  a->set_name(":authority");
  a->set_value("x");
  auto* rid = h2.mutable_request()->add_headers();
  rid->set_name("X-Request-Id");
  rid->set_value("sensor-id");
  k = convertProtoToKong(h2, SensorLoggingModeType::Default, {});
  EXPECT_EQ(k.Request.Headers.at("host"), "x");
  EXPECT_EQ(k.Request.Headers.at(":authority"), "x");
  // A traffic "x-request-id" and the added "X-Request-Id" are two entries.
  EXPECT_EQ(k.Request.Headers.at("x-request-id"), "sensor-id");
  EXPECT_EQ(k.Request.Headers.at("X-Request-Id"), "7;txd=3");

  // An empty body leaves Body64 empty.
  auto empty_body = Full();
  empty_body.mutable_request()->clear_body();
  EXPECT_EQ(convertProtoToKong(empty_body, SensorLoggingModeType::Default, {}).Request.Body64, "");
}

}  // namespace
}  // namespace dorrik
