/*
 * Drives both halves of the sniffer statistics through their public functions. Controller side,
 * built requests go into the handler, land in one entry per sensor key, and are read back before
 * and after an accumulation. Relay side, replies steer the logging mode and encoded statistics are
 * taken off the queue. Entries, counters, mode and queues are shared by the whole process, so a
 * test clears or sets what it depends on, or compares a counter with the value read beforehand.
 */
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "intake/sniffer/sniffer_logging_mode.h"
#include "intake/sniffer/sniffer_stats.h"
#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {
namespace json = boost::json;

http::Request Post(const std::string& body, const std::string& host = "sensor-a",
                   const std::string& peer = "10.1.2.3") {
  http::Request rq;
  rq.method = "POST";
  rq.body = body;
  if (!host.empty()) rq.headers.Add("X-Qz-Sensor-Hostname", host);
  rq.peer_address = peer;
  rq.peer_port = 5555;
  return rq;
}

// One deflate call must finish the stream, so the buffer has 64 bytes to spare for the gzip
// header, trailer and block overhead of these short texts.
std::string Gzip(const std::string& s) {
  z_stream z{};
  // Window bits 31 are 15, the largest window, plus 16, which makes zlib write a gzip wrapper
  // instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The result refers into `o`, so when `o` is a temporary it must be used within the same
// statement. A missing member throws, which fails the test.
const json::value& At(const json::object& o, std::string_view a, std::string_view b) {
  return o.at(a).as_object().at(b);
}

class SnifferStats : public ::testing::Test {
 protected:
  void SetUp() override { ResetSnifferStatsForTest(); }
  void TearDown() override { ResetSnifferStatsForTest(); }
  static std::string Accumulated() {
    std::string out;
    // Serialized inside the callback because the table may only be read while the lock is held.
    ReadSnifferAccumulatedStats([&](const json::object& o) { out = json::serialize(o); });
    return out;
  }
};

TEST_F(SnifferStats, TwoLevelMerge) {
  // Both posts carry the same key, so the second is merged into the entry the first one made:
  // TapMsgs becomes 2 + 3 = 5.
  SnifferStatsHandler(Post(R"({"TrafficStats":{"TapMsgs":2,"Name":"x"},"Top":1,"Deep":{"a":{"n":1}}})"));
  SnifferStatsHandler(Post(R"({"TrafficStats":{"TapMsgs":3,"Name":"y"},"Top":2,"Deep":{"a":{"n":5}}})"));
  auto e = SnifferSensorEntryForTest("10.1.2.3-sensor-a");
  EXPECT_EQ(At(e, "TrafficStats", "TapMsgs"), 5);         // second level: added
  EXPECT_EQ(At(e, "TrafficStats", "Name"), "y");          // not numbers: replaced
  EXPECT_EQ(e.at("Top"), 2);                                // top level: replaced
  EXPECT_EQ(json::serialize(e.at("Deep")), R"({"a":{"n":5}})");  // below the second level: replaced

  // Kinds that differ: the incoming value replaces the stored one.
  json::object stored = json::parse(R"({"A":{"n":1},"B":3,"C":{"m":"t"}})").as_object();
  MergeSnifferStats(stored, json::parse(R"({"A":7,"B":{"x":1},"C":{"m":4}})").as_object());
  EXPECT_EQ(json::serialize(stored), R"({"A":7,"B":{"x":1},"C":{"m":4}})");
  // Fractions and whole numbers add up; a sum past the range stays a number.
  stored = json::parse(R"({"A":{"n":1,"big":9223372036854775807}})").as_object();
  // 9223372036854775807 is the largest signed 64-bit value, so adding 1 has to give a double
  // instead of wrapping round.
  MergeSnifferStats(stored, json::parse(R"({"A":{"n":0.5,"big":1}})").as_object());
  EXPECT_EQ(At(stored, "A", "n").as_double(), 1.5);
  EXPECT_TRUE(At(stored, "A", "big").is_double());
}

TEST_F(SnifferStats, AccumulationSumsTheSensorsAndEmptiesTheMap) {
  SnifferStatsHandler(Post(R"({"TrafficStats":{"TapMsgs":2}})", "a", "10.0.0.1"));
  SnifferStatsHandler(Post(R"({"TrafficStats":{"TapMsgs":3,"Other":1}})", "b", "10.0.0.2"));
  // Without a host name the key still ends in its dash, and the IPv6 address gains brackets:
  // "[2001:db8::1]-".
  SnifferStatsHandler(Post(R"({"TrafficStats":{"TapMsgs":4}})", "", "2001:db8::1"));
  EXPECT_EQ(SnifferSensorCountForTest(), 3u);
  std::string dump = JsonText([](JsonWriter& w) {
    w.BeginObject();
    DumpSnifferStats(w);
    w.EndObject();
  });
  // The dump sorts the keys, so Other comes before TapMsgs although it was posted after it. The
  // accumulated table is still empty, as no period has ended yet.
  EXPECT_EQ(dump, R"({"sniffer":{"10.0.0.1-a":{"TrafficStats":{"TapMsgs":2}},)"
                  R"("10.0.0.2-b":{"TrafficStats":{"Other":1,"TapMsgs":3}},)"
                  R"("[2001:db8::1]-":{"TrafficStats":{"TapMsgs":4}}},"sniffer_acc":{}})");
  EXPECT_EQ(SnifferAccumulatedStatsJson(), "");
  EXPECT_EQ(At(SnifferSensorEntryForTest("[2001:db8::1]-"), "TrafficStats", "TapMsgs"), 4);
  SnifferStatsAccumulate();
  // 2 + 3 + 4 = 9, and Other is carried over from the one sensor that sent it. Here the members
  // keep the order they were added in; the JSON text below has them sorted.
  EXPECT_EQ(Accumulated(), R"({"TrafficStats":{"TapMsgs":9,"Other":1}})");
  EXPECT_EQ(SnifferAccumulatedStatsJson(), R"({"TrafficStats":{"Other":1,"TapMsgs":9}})");
  EXPECT_EQ(SnifferSensorCountForTest(), 0u);
  // A period without posts replaces the old sums by an empty table; they are not kept.
  SnifferStatsAccumulate();
  EXPECT_EQ(Accumulated(), "{}");
}

TEST_F(SnifferStats, BodiesThatAreNotStatistics) {
  uint64_t unzip = SensorStats.SnifferStatMessagesUnzipErr.load();
  uint64_t eof = SensorStats.SnifferStatMessagesEOF.load();
  uint64_t empty = SensorStats.SnifferStatMessagesEmpty.load();
  auto gz = [](http::Request rq) {
    rq.headers.Add("Content-Encoding", "gzip");
    return rq;
  };
  SnifferStatsHandler(gz(Post("this is not gzip data")));
  EXPECT_EQ(SensorStats.SnifferStatMessagesUnzipErr.load(), unzip + 1);
  std::string cut = Gzip(R"({"TrafficStats":{"TapMsgs":2}})");
  // A gzip trailer is 8 bytes, so cutting 6 leaves the compressed data whole but the stream
  // unfinished. That counts as an early end, not as an unzip error.
  cut.resize(cut.size() - 6);
  SnifferStatsHandler(gz(Post(cut)));
  EXPECT_EQ(SensorStats.SnifferStatMessagesEOF.load(), eof + 1);
  SnifferStatsHandler(Post(""));
  EXPECT_EQ(SensorStats.SnifferStatMessagesEmpty.load(), empty + 1);
  // None of the three refused bodies may leave an entry behind.
  EXPECT_EQ(SnifferSensorCountForTest(), 0u);
  // Not an object: the entry is made, empty.
  SnifferStatsHandler(Post("[1,2]"));
  EXPECT_EQ(SnifferSensorCountForTest(), 1u);
  EXPECT_TRUE(SnifferSensorEntryForTest("10.1.2.3-sensor-a").empty());
  // A good gzip post.
  SnifferStatsHandler(gz(Post(Gzip(R"({"TrafficStats":{"TapMsgs":2}})"))));
  EXPECT_EQ(At(SnifferSensorEntryForTest("10.1.2.3-sensor-a"), "TrafficStats", "TapMsgs"), 2);
}

TEST(SnifferLoggingLevel, RepliesSteerTheMode) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  uint64_t changed = SensorStats.RelayMsgLogLevelChanged.load();
  uint64_t missing = SensorStats.RelayMsgMissingLogLevel.load();
  // The header name is in lower case on purpose: the lookup must not depend on case, unlike the
  // level's value.
  auto reply = [](const char* level) {
    http::Headers h;
    if (level) h.Add("x-qz-logging-level", level);
    UpdateSnifferSensorLoggingLevel(&h);
  };
  UpdateSnifferSensorLoggingLevel(nullptr);
  reply(nullptr);
  reply("");
  // Null headers are not counted; an absent level and an empty one are, hence 2.
  EXPECT_EQ(SensorStats.RelayMsgMissingLogLevel.load(), missing + 2);
  reply("nologging");
  EXPECT_EQ(GetSnifferLoggingMode(), SensorLoggingModeType::NoLogging);
  EXPECT_FALSE(SnifferShouldLog());
  EXPECT_EQ(SensorStats.RelayMsgLogLevelChanged.load(), changed + 1);
  // Naming the mode already in force is not a change, so the counter stays.
  reply("nologging");
  EXPECT_EQ(SensorStats.RelayMsgLogLevelChanged.load(), changed + 1);
  // A level that names no other mode falls back to Default, which counts as a change here because
  // NoLogging was in force.
  reply("verbose");
  EXPECT_EQ(GetSnifferLoggingMode(), SensorLoggingModeType::Default);
  EXPECT_EQ(SensorStats.RelayMsgLogLevelChanged.load(), changed + 2);
  reply("Metadata");  // case-sensitive
  EXPECT_EQ(GetSnifferLoggingMode(), SensorLoggingModeType::Default);
}

TEST(SnifferRelayStats, OneStatisticsMessagePerPeriod) {
  SaasEnqueueEnabled = true;
  // Starts from empty queues so that the count below sees just this test's two messages.
  testing::InstallEmptyQueues();
  Inc(TrafficStats.TapMsgs);
  CreateSnifferSensorStats(false);
  EXPECT_GT(TrafficStats.TapMsgs.load(), 0u);  // kept
  CreateSnifferSensorStats(true);
  EXPECT_EQ(TrafficStats.TapMsgs.load(), 0u);  // reset after the encoding
  // Asks for more than the two expected, so that a surplus message would show in the size.
  auto msgs = SaasConnectorQueue()->dequeue_bulk(10).msgs;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].msgType, kQueueMsgStats);
  EXPECT_EQ(msgs[0].App, "default");
  auto doc = json::parse(*msgs[1].msg).as_object();
  EXPECT_TRUE(doc.contains("SaasQueuStats"));
  // The second message was encoded before its reset, so it still carries the count.
  EXPECT_GT(At(doc, "TrafficStats", "TapMsgs").as_int64(), 0);
}

}  // namespace
}  // namespace dorrik
