/*
 * Checks the sensor registry through its public functions: key masks, address splitting, both ways
 * of recording, draining and the size limit. Fixture helpers build a heartbeat request or a log
 * record, and Registry parses the dump so that tests can look entries up by key. Registry,
 * configuration and counters are shared by the whole process, so the fixture resets them before
 * each test. Reading through Registry leaves entries in place, whereas DrainSensorList removes
 * them, so the order of these calls matters within a test.
 */
#include "pipeline/sensors/sensor_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "core/config/app_domain_config.h"
#include "core/config/config_test_util.h"
#include "core/settings/env.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

class SensorRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives every test the same starting pattern and mask, on which the expected 12 and 15 rest.
    InitAppDomainConfig();
    SensorStats.Clear();
    ClearSensorRegistryForTest();
  }
  void TearDown() override {
    // A test may have replaced the app-domain policy; this keeps it from reaching later tests in
    // the process.
    InitAppDomainConfig();
    ClearSensorRegistryForTest();
  }

  static http::Request Heartbeat(std::string query, std::string peer = "10.1.2.3",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request rq;
    rq.method = "POST";
    rq.path = "/tervolan/heartbeat/v1";
    rq.query = std::move(query);
    rq.target = rq.path + "?" + rq.query;
    rq.peer_address = std::move(peer);
    for (auto& [k, v] : headers) rq.headers.Add(k, v);
    return rq;
  }

  static NormalizedMsgInfo Record(std::string type, std::string cap, StringListMap resp_headers = {}) {
    NormalizedMsgInfo r;
    // Both halves are marked valid because RecordSensorFromLog returns at once when either is
    // missing.
    r.ValidHTTPReq = r.ValidHTTPResp = true;
    r.SensorType = std::move(type);
    r.SensorCap = std::move(cap);
    r.Src_info.RemoteAddress = "192.0.2.7";
    r.HTTPResp.CannonicalHeaders = std::move(resp_headers);
    return r;
  }

  static boost::json::object Registry() { return boost::json::parse(SensorRegistryJson()).as_object(); }
};

TEST_F(SensorRegistryTest, KeyMaskFollowsTheEphemeralPattern) {
  // A mask of 12 keeps instance and type, 15 keeps all four parts. The ephemeral flag also says
  // whether the call must count.
  struct Case {
    const char* type;
    uint64_t want;
    bool ephemeral;
  } cases[] = {
      {"lambda", 12, true},
      {"lambda_extn", 12, true},
      {"my-apim-gw", 12, true},  // matched anywhere
      {"nginx", 15, false},
      {"", 15, false},
      {"Lambda", 15, false},  // case counts
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the expected count is 0 or 1 and not a running sum.
    SensorStats.Clear();
    EXPECT_EQ(getSensorKeyMask(c.type), c.want) << c.type;
    EXPECT_EQ(Get(SensorStats.EphemeralSensorDetected), c.ephemeral ? 1u : 0u) << c.type;
  }
}

// One sensor type record after record counts every ephemeral one, and a
// new pattern decides from the next record on.
TEST_F(SensorRegistryTest, KeyMaskOfARepeatedTypeFollowsANewPattern) {
  // The second and third calls take the thread's kept answer, yet each must still count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getSensorKeyMask("lambda"), 12u) << i;
  EXPECT_EQ(getSensorKeyMask("nginx"), 15u);
  EXPECT_EQ(Get(SensorStats.EphemeralSensorDetected), 3u);
  const std::string domain = Env.AppDomain;
  // The policy is keyed by domain name, so the name has to match "dom" while the policy is
  // applied; the old name returns right after.
  Env.AppDomain = "dom";
  SystemPolicyMap policy;
  policy["app_domain_config"] = testing::PolicyObject(
      "app_domain_config", R"({"dom": {"ephemeral-sensor-regex": "^nginx$", "ephemeral-sensor-keys": "ip"}})");
  UpdateAppDomainPolicy(policy);
  Env.AppDomain = domain;
  // The same type gave 15 a few lines up, so this fails if the kept answer were reused after the
  // pattern changed.
  EXPECT_EQ(getSensorKeyMask("nginx"), uint64_t{SensorKeyIP});
  EXPECT_EQ(getSensorKeyMask("lambda"), 15u);
  // Three lambda calls under the first pattern and one nginx call under the second: 3 + 1 = 4.
  EXPECT_EQ(Get(SensorStats.EphemeralSensorDetected), 4u);
}

TEST_F(SensorRegistryTest, AddressHostKeepsIPv6Whole) {
  EXPECT_EQ(AddressHost("10.0.0.1:5555"), "10.0.0.1");
  EXPECT_EQ(AddressHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(AddressHost("[2001:db8::1]:443"), "2001:db8::1");
  // Cutting at the first colon would leave only "2001".
  EXPECT_EQ(AddressHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(AddressHost(""), "");
}

TEST_F(SensorRegistryTest, HeartbeatsKeyAndRefreshTheirSensor) {
  // Ephemeral default mask: instance and type only.
  UpdateSensorActivityHeartbeat(Heartbeat("sensor=lambda_extn"));
  auto reg = Registry();
  ASSERT_EQ(reg.size(), 1u);
  ASSERT_TRUE(reg.contains("0.0.0.0-unknown-unknown-lambda_extn"));

  // A full-mask sensor keeps its address (IPv6 whole), hostname and
  // instance; two heartbeats give one entry with the later time.
  auto nginx = Heartbeat("sensor=nginx", "2001:db8::5",
                         {{"X-Qz-Sensor-Hostname", "edge-1"}, {"X-Qz-Sensor-Instance", "w3"},
                          {"X-Qz-Sensor-Logging-Level", "metadata"}});
  UpdateSensorActivityHeartbeat(nginx);
  auto first = DrainSensorList();
  // The lambda_extn entry from above is still there beside nginx, hence 2.
  ASSERT_EQ(first.size(), 2u);
  UpdateSensorActivityHeartbeat(nginx);
  auto t1 = DrainSensorList().at(0).LastHeartbeat;
  UpdateSensorActivityHeartbeat(nginx);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  UpdateSensorActivityHeartbeat(nginx);
  auto list = DrainSensorList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0].LastHeartbeat, t1);
  EXPECT_EQ(list[0].IP, "2001:db8::5");
  EXPECT_EQ(list[0].Hostname, "edge-1");
  EXPECT_EQ(list[0].Instance, "w3");
  EXPECT_EQ(list[0].Type, "nginx");
  EXPECT_EQ(list[0].LoggingLevel, "metadata");

  // No sensor parameter: the type is "unknown", which the key always ends in.
  UpdateSensorActivityHeartbeat(Heartbeat("", ""));
  EXPECT_TRUE(Registry().contains("0.0.0.0-unknown-unknown-unknown"));
}

TEST_F(SensorRegistryTest, RecordsOfSensorsWithoutHeartbeats) {
  // The ephemeral record: keyed by its instance; both sensor headers go.
  auto rec = Record("lambda", "nohb",
                    {{"X-Qz-Sensor-Instance", {"i-1"}}, {"X-Qz-Sensor-Logging-Level", {"minimum"}},
                     {"X-Qz-Sensor-Hostname", {"h"}}, {"Content-Type", {"application/json"}}});
  // The second header map uses lower-case names, so this also covers removal that ignores case.
  rec.HTTPResp.Headers = {{"x-qz-sensor-instance", {"i-1"}}, {"content-type", {"application/json"}}};
  RecordSensorFromLog(rec);
  auto reg = Registry();
  // The record has hostname "h" and an address, but the mask 12 drops both from the key.
  ASSERT_TRUE(reg.contains("0.0.0.0-unknown-i-1-lambda")) << SensorRegistryJson();
  EXPECT_EQ(reg.at("0.0.0.0-unknown-i-1-lambda").at("logging_level"), "minimum");
  EXPECT_EQ(reg.at("0.0.0.0-unknown-i-1-lambda").at("type"), "lambda");
  EXPECT_FALSE(rec.HTTPResp.CannonicalHeaders.contains("X-Qz-Sensor-Instance"));
  EXPECT_FALSE(rec.HTTPResp.CannonicalHeaders.contains("X-Qz-Sensor-Logging-Level"));
  EXPECT_TRUE(rec.HTTPResp.CannonicalHeaders.contains("X-Qz-Sensor-Hostname"));
  EXPECT_FALSE(rec.HTTPResp.Headers.contains("x-qz-sensor-instance"));
  EXPECT_TRUE(rec.HTTPResp.Headers.contains("content-type"));

  // A full-mask type: the source address and the hostname header count.
  auto full = Record("otlp", "x,nohb", {{"X-Qz-Sensor-Hostname", {"edge"}}});
  // The port must not enter the key, or each new connection could register as another sensor.
  full.Src_info.RemoteAddress = "198.51.100.4:8080";
  RecordSensorFromLog(full);
  EXPECT_TRUE(Registry().contains("198.51.100.4-edge-unknown-otlp"));

  // A known sensor is left as it is: its time is not refreshed.
  auto before = Registry().at("198.51.100.4-edge-unknown-otlp").at("last_hb");
  // Leaves time to pass, so a refresh would change last_hb.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RecordSensorFromLog(full);
  EXPECT_EQ(Registry().at("198.51.100.4-edge-unknown-otlp").at("last_hb"), before);
  EXPECT_EQ(Registry().size(), 2u);
}

TEST_F(SensorRegistryTest, RecordsThatRegisterNothing) {
  struct Case {
    const char* name;
    NormalizedMsgInfo rec;
    // Names the counter that must move; null means that none may.
    std::atomic<uint64_t> SensorStatsType::*counter;
  } cases[] = {
      {"heartbeat-capable sensor", Record("nginx", "hb", {{"X-Qz-Sensor-Instance", {"i"}}}),
       &SensorStatsType::SensorIsHBCapable},
      {"no type", Record("", "nohb"), &SensorStatsType::UnknownSensorType},
      {"no capabilities", Record("lambda", ""), &SensorStatsType::UnknownSensorType},
      {"request half only", [] {
         auto r = Record("lambda", "nohb");
         r.ValidHTTPResp = false;
         return r;
       }(), nullptr},
  };
  for (auto& c : cases) {
    SensorStats.Clear();
    RecordSensorFromLog(c.rec);
    EXPECT_EQ(Registry().size(), 0u) << c.name;
    uint64_t total = 0;
    // Adds up every counter, so a case also fails when one beyond the expected moves, such as the
    // ephemeral count for "lambda".
    SensorStats.ForEachField([&](std::string_view, std::atomic<uint64_t>& v) { total += Get(v); });
    EXPECT_EQ(total, c.counter ? 1u : 0u) << c.name;
    if (c.counter) {
      EXPECT_EQ(Get(SensorStats.*c.counter), 1u) << c.name;
    }
  }
  // The heartbeat-capable record keeps its instance header.
  EXPECT_TRUE(cases[0].rec.HTTPResp.CannonicalHeaders.contains("X-Qz-Sensor-Instance"));
}

TEST_F(SensorRegistryTest, TheStatisticsMessageTakesTheSensors) {
  StatsHeader empty;
  FillSensorList(empty);
  EXPECT_EQ(empty.SensorList, "");  // left out of the message
  UpdateSensorActivityHeartbeat(Heartbeat("sensor=lambda_extn"));
  StatsHeader msg;
  FillSensorList(msg);
  auto list = boost::json::parse(msg.SensorList).as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& s = list[0].as_object();
  EXPECT_EQ(s.at("type"), "lambda_extn");
  EXPECT_EQ(s.at("ip"), "0.0.0.0");
  EXPECT_EQ(s.at("instance"), "unknown");
  EXPECT_TRUE(s.at("last_hb").is_string());
  EXPECT_EQ(Registry().size(), 0u);
}

TEST_F(SensorRegistryTest, DrainEmptiesAndTheRegistryIsBounded) {
  for (size_t i = 0; i < kMaxRegisteredSensors + 5; ++i)
    UpdateSensorActivityHeartbeat(Heartbeat("sensor=nginx", "10.0." + std::to_string(i / 250) + "." +
                                                                std::to_string(i % 250)));
  EXPECT_EQ(Registry().size(), kMaxRegisteredSensors);
  // A known sensor is still refreshed when full.
  UpdateSensorActivityHeartbeat(Heartbeat("sensor=nginx", "10.0.0.0"));
  EXPECT_EQ(DrainSensorList().size(), kMaxRegisteredSensors);
  EXPECT_EQ(Registry().size(), 0u);
  // The drain has made room, so a new address is accepted again.
  UpdateSensorActivityHeartbeat(Heartbeat("sensor=nginx", "10.9.9.9"));
  EXPECT_EQ(Registry().size(), 1u);
}

}  // namespace
}  // namespace dorrik
