/*
 * Checks the sensor counters from post to message, and the JSON form of the statistics header. In
 * the fixture, Post plays the intake and Period the periodic statistics, so a test posts, runs a
 * period and compares the totals. The counters are process-wide, so the fixture empties them
 * before and after each of its tests.
 */
#include "core/stats/nginx_stats.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/json/writer.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_header.h"

namespace dorrik {
namespace {

using Totals = std::map<std::string, uint64_t>;
using Clock = std::chrono::system_clock;

class NginxStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalConfig();
    nginx_clear_stats();
  }
  void TearDown() override {
    nginx_clear_stats();
    InitGlobalConfig();
  }
  void SetAccumulated(bool on) {
    std::string json =
        std::string(R"({"globalconfig":{"sensor-sends-accumulated-stats":")") + (on ? "yes" : "no") + "\"}}";
    UpdateGlobalPolicy(*testing::PolicyObject("global", json));
  }
  // One post with a fresh receive time.
  void Post(std::string_view sensor, const std::string& json) {
    boost::json::object o = boost::json::parse(json).as_object();
    // Each post gets a new time, because accumulation skips an entry whose time equals the one
    // summed last.
    now_ += std::chrono::seconds(1);
    update_nginx_stat(sensor, {.last_updated = now_, .stats = &o});
  }
  StatsHeader Period() {
    accumulate_nginx_stats();
    StatsHeader msg;
    fill_nginx_stats(msg);
    return msg;
  }
  // Starts from the real clock: the time summed last outlives nginx_clear_stats, and a fixed start
  // could repeat one from an earlier test.
  Clock::time_point now_ = Clock::now();
};

TEST_F(NginxStatsTest, SumsPostsOfASensorWithTheSwitchOffAndTakesTheLastWithItOn) {
  Post("1:a", R"({"auth":{"allowed":2,"denied":1.7},"access":{"logs":5}})");
  Post("1:a", R"({"auth":{"allowed":3},"access":{"logs":1,"bytes":10}})");
  StatsHeader msg = Period();
  // allowed is 2 + 3; denied is kept as 1.7 in the entry and loses its fraction only on its way
  // into the totals.
  EXPECT_EQ(msg.SensorAuthStats, (Totals{{"allowed", 5}, {"denied", 1}}));
  EXPECT_EQ(msg.SensorAccessStats, (Totals{{"logs", 6}, {"bytes", 10}}));

  SetAccumulated(true);
  Post("1:a", R"({"auth":{"allowed":7,"denied":4},"access":{"logs":9}})");
  Post("1:a", R"({"auth":{"allowed":8}})");  // "access" absent: left alone
  msg = Period();
  // The second post replaced the whole member, so denied 4 went together with allowed 7.
  EXPECT_EQ(msg.SensorAuthStats, (Totals{{"allowed", 8}}));
  EXPECT_EQ(msg.SensorAccessStats, (Totals{{"logs", 9}}));
}

TEST_F(NginxStatsTest, TwoSensorsGiveOneTotalAndAPeriodWithoutPostsGivesNone) {
  Post("1:a", R"({"auth":{"allowed":2}})");
  Post("2:b", R"({"auth":{"allowed":3,"denied":1}})");
  StatsHeader msg = Period();
  // allowed is 2 + 3 over both sensors; denied comes from one sensor alone and still gets its key.
  EXPECT_EQ(msg.SensorAuthStats, (Totals{{"allowed", 5}, {"denied", 1}}));
  EXPECT_TRUE(msg.SensorAccessStats.empty());
  // Both posts were summed once; the next period has nothing.
  msg = Period();
  EXPECT_TRUE(msg.SensorAuthStats.empty());
  // Empty totals leave their keys out of the JSON altogether, rather than showing as empty
  // objects.
  EXPECT_EQ(msg.Json().find("SensorAuthStats"), std::string::npos);
  EXPECT_EQ(msg.Json().find("SensorAccessStats"), std::string::npos);
}

TEST_F(NginxStatsTest, OddPostsAreSkippedAndTotalsClamp) {
  // auth is an array, so the whole member is passed over; text is a string and makes no counter,
  // while neg and big are numbers and reach the clamping.
  Post("1:a", R"({"auth":[1,2],"access":{"text":"x","neg":-4,"big":1e30,"ok":2}})");
  update_nginx_stat("2:b", {.last_updated = std::nullopt, .stats = nullptr});  // no "stats"
  StatsHeader msg = Period();
  EXPECT_TRUE(msg.SensorAuthStats.empty());
  // A negative counter becomes 0 but keeps its key, and 1e30 lies above 2^64 and becomes the
  // maximum.
  EXPECT_EQ(msg.SensorAccessStats, (Totals{{"big", UINT64_MAX}, {"neg", 0}, {"ok", 2}}));
}

TEST_F(NginxStatsTest, ASensorWhosePostWasSummedAlreadyIsKeptForTheNextPass) {
  Clock::time_point t = Clock::now();
  boost::json::object o = boost::json::parse(R"({"auth":{"allowed":1}})").as_object();
  update_nginx_stat("1:a", {.last_updated = t, .stats = &o});
  // Sums the first post, erases its entry and remembers t as the time summed last.
  Period();
  // Same receive time as the one summed last: skipped and kept.
  testing::LogCapture logs;
  update_nginx_stat("1:a", {.last_updated = t, .stats = &o});
  // The totals were emptied at the start of the pass, so a skipped entry leaves nothing to fill
  // in.
  EXPECT_TRUE(Period().SensorAuthStats.empty());
  EXPECT_NE(logs.Messages().end(), std::find(logs.Messages().begin(), logs.Messages().end(),
                                             "No accumulation needed for this sensor:1:a"));
  std::string dump;
  JsonWriter w(dump);
  w.BeginObject();
  dump_nginx_stats(w);
  w.EndObject();
  EXPECT_NE(dump.find(R"("nginx":{"1:a":{"last_updated":)"), std::string::npos) << dump;
  // access was never posted but is written, since a new entry starts with both members empty.
  EXPECT_NE(dump.find(R"("stats":{"access":{},"auth":{"allowed":1}}}})"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("nginx_acc_auth":{},"nginx_acc_access":{})"), std::string::npos) << dump;
  nginx_clear_stats();
  dump.clear();
  JsonWriter w2(dump);
  w2.BeginObject();
  dump_nginx_stats(w2);
  w2.EndObject();
  EXPECT_EQ(dump, R"({"nginx":{},"nginx_acc_auth":{},"nginx_acc_access":{}})");
}

TEST(StatsHeaderTest, WritesTheKeysInOrderAndLeavesOutEmptyParts) {
  StatsHeader h;
  h.requestTime = Clock::time_point(std::chrono::seconds(1700000000));
  h.Sequence = 3;
  h.InternalKRNID = "krn";
  // An empty TenantId is still written, while the optional parts set further down leave no key.
  EXPECT_EQ(h.Json(),
            R"({"version":"1.0","requestTime":{"seconds":1700000000},"Sequence":3,"TenantId":"",)"
            R"("Source":"KELBRIN_DATAPATH","InternalKRNID":"krn"})");
  // A time five nanoseconds past the second brings in the nanos key, which the whole second above
  // left out.
  h.requestTime += std::chrono::nanoseconds(5);
  // This part is ready JSON text and goes in unquoted, as do the list, parameter and data path
  // parts below; Application is a plain string and gets quotes.
  h.UserStats = R"({"u":{}})";
  h.Application = "shopApp";
  h.SensorAuthStats = {{"a", 1}};
  h.SensorList = "[1]";
  h.ResponseParam = "{}";
  h.DataPathStats = R"({"TrafficStats":{}})";
  EXPECT_EQ(h.Json(),
            R"({"version":"1.0","requestTime":{"seconds":1700000000,"nanos":5},"Sequence":3,"TenantId":"",)"
            R"("Source":"KELBRIN_DATAPATH","InternalKRNID":"krn","UserStats":{"u":{}},"Application":"shopApp",)"
            R"("SensorAuthStats":{"a":1},"SensorList":[1],"ResponseParam":{},)"
            R"("DataPathStats":{"dp-debugstats":{"TrafficStats":{}}}})");
}

}  // namespace
}  // namespace dorrik
