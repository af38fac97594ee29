/*
 * Tests the periodic statistics, the debug timer that drives them and the training window. The
 * fixture loads a small policy from a scratch directory and installs a real cloud queue; the tests
 * then trigger a run or a timer tick, drain the queue and inspect the JSON. Most of the state
 * involved is process-wide, so the fixture resets it around each test, and expectations on
 * counters and sequence numbers are taken relative to a value read beforehand or start from an
 * explicit reset.
 */
#include "core/stats/stats_periodic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/policy/policy.h"
#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "core/settings/test_support.h"
#include "core/stats/debug_timer.h"
#include "core/stats/sniffer_mode.h"
#include "core/stats/stats_hooks.h"
#include "core/stats/stats_records.h"
#include "core/stats/training.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The statistics side of a process: a policy with "shopApp" and the default
// application, the cloud queue, and a scratch directory.
class PeriodicStatsTest : public ::testing::Test {
 protected:
  // The policy file must exist before ParseSystemPolicy reads it. Its list names two applications,
  // while "global" and "app_domain_config" appear only as objects, which lets the tests check that
  // these get no message of their own.
  void SetUp() override {
    ResetPolicyLoaderForTest();
    InitGlobalConfig();
    ClearStatsHooksForTest();
    ResetDebugTimerForTest();
    SetSnifferLoggingMode(SensorLoggingModeType::Default);
    InstallQueue("SAAS_CONNECTOR_QUEUE", false);
    SaasEnqueueEnabled = true;
    dir_ = fs::temp_directory_path() / ("stats_periodic_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "policy.json")
        << R"({"version":1,"applications":["shopApp","acme_default"],"shopApp":{},"acme_default":{},)"
           R"("global":{"version":1},"app_domain_config":{}})";
    ASSERT_TRUE(ParseSystemPolicy(dir_.string(), true));
    SetGlobal(R"({"default-app-name":"acme_default"})");
    InitStatsPeriodic({.TenantId = "acme", .InternalKRNId = "krn-1"});
  }
  void TearDown() override {
    SaasEnqueueEnabled = false;
    ClearStatsHooksForTest();
    ResetPolicyLoaderForTest();
    InitGlobalConfig();
    InitStatsPeriodic({});
    SetSnifferLoggingMode(SensorLoggingModeType::Default);
    fs::remove_all(dir_);
  }
  // `json`: the members of the global object's "globalconfig".
  static void SetGlobal(const std::string& json) {
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":)" + json + "}"));
  }

  // The elements on the cloud queue, taken off.
  static std::vector<EncodedQueueMsg> Drain() {
    // One call takes up to 1000 elements, far more than a test queues. Tests also call this before
    // acting, to throw away whatever is already waiting.
    return SaasConnectorQueue()->dequeue_bulk(1000).msgs;
  }
  static boost::json::object Doc(const EncodedQueueMsg& m) { return boost::json::parse(*m.msg).as_object(); }

  fs::path dir_;
};

TEST_F(PeriodicStatsTest, OneMessagePerApplicationAndOnlyTheDefaultCarriesTheRecords) {
  std::vector<std::string> enforcer_apps;
  int sensor_lists = 0;
  RegisterStatsHooks({
      .FillSensorList = [&](StatsHeader& m) { ++sensor_lists; m.SensorList = R"([{"Name":"s1"}])"; },
      .FillClearActionEnforcerStats =
          [&](const std::string& app, StatsHeader& m) {
            enforcer_apps.push_back(app);
            if (app == "shopApp") m.UserStats = R"({"bob":{"BlockCount":2}})";
          },
  });
  Drain();
  // The sequence number is not reset between tests, so the expected numbers start from its present
  // value: if it stands at 4, the two messages carry 5 and 6.
  uint64_t first = StatsSequence() + 1;
  Inc(TrafficStats.KongLogMessages);
  StatsPeriodic();
  std::vector<EncodedQueueMsg> sent = Drain();
  ASSERT_EQ(sent.size(), 2u);  // not "app_domain_config"
  // The enforcer hook runs once per application in list order, while the sensor list hook runs for
  // the default application alone.
  EXPECT_EQ(enforcer_apps, (std::vector<std::string>{"shopApp", "acme_default"}));
  EXPECT_EQ(sensor_lists, 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].msgType, kQueueMsgStats);
    boost::json::object d = Doc(sent[i]);
    EXPECT_EQ(d["version"], "1.0");
    EXPECT_EQ(d["Source"], "KELBRIN_DATAPATH");
    EXPECT_EQ(d["TenantId"], "acme");
    EXPECT_EQ(d["InternalKRNID"], "krn-1");
    EXPECT_EQ(d["Sequence"].to_number<uint64_t>(), first + i);
    EXPECT_EQ(d["Application"].as_string(), sent[i].App);
  }
  boost::json::object shop = Doc(sent[0]), dflt = Doc(sent[1]);
  EXPECT_EQ(sent[0].App, "shopApp");
  EXPECT_FALSE(shop.contains("DataPathStats"));
  EXPECT_FALSE(shop.contains("SensorList"));
  EXPECT_EQ(shop["UserStats"].at("bob").at("BlockCount"), 2);
  EXPECT_EQ(dflt["DataPathStats"].at("dp-debugstats").at("TrafficStats").at("KongLogMessages"), 1);
  EXPECT_EQ(dflt["SensorList"].at(0).at("Name"), "s1");
  // Reset after the message that carried them.
  EXPECT_EQ(Get(TrafficStats.KongLogMessages), 0u);
}

TEST_F(PeriodicStatsTest, KeepsTheRecordsWhenClearingIsSwitchedOffAndSkipsWithoutDefault) {
  InitStatsPeriodic({.DisableClearControllerStatsOnSend = true});
  Inc(TrafficStats.KongLogMessages);
  // Read after the increment, so the comparison holds whatever the counter started with.
  uint64_t before = Get(TrafficStats.KongLogMessages);
  Drain();
  StatsPeriodic();
  EXPECT_EQ(Drain().size(), 2u);
  EXPECT_EQ(Get(TrafficStats.KongLogMessages), before);

  // A list without the default application never carries the records.
  InitStatsPeriodic({});
  // "other" is not in the policy's list, so neither application counts as the default: no dump is
  // attached and nothing is reset, even though clearing is switched on again.
  SetGlobal(R"({"default-app-name":"other"})");
  StatsPeriodic();
  for (const auto& m : Drain()) EXPECT_FALSE(Doc(m).contains("DataPathStats")) << m.App;
  EXPECT_EQ(Get(TrafficStats.KongLogMessages), before);
  // Neither run cleared this process-wide counter, so it is zeroed by hand for the tests that
  // follow.
  TrafficStats.KongLogMessages.store(0);
}

TEST_F(PeriodicStatsTest, RelayModeSendsOnlyTheRelaySensorStatistics) {
  int relay = 0, accumulated = 0;
  RegisterStatsHooks({.CreateSnifferSensorStats = [&] { ++relay; }, .SnifferStatsAccumulate = [&] { ++accumulated; }});
  InitStatsPeriodic({.Relay = true});
  Drain();
  StatsPeriodic();
  EXPECT_EQ(relay, 1);
  EXPECT_EQ(accumulated, 0);
  EXPECT_TRUE(Drain().empty());
  // The same hooks stay registered, so the second run shows that the mode alone decides which one
  // is called: the relay count stays at 1 and the accumulate count rises to 1.
  InitStatsPeriodic({});
  StatsPeriodic();
  EXPECT_EQ(relay, 1);
  EXPECT_EQ(accumulated, 1);
}

TEST_F(PeriodicStatsTest, StatisticsIntervalCountsInTicks) {
  SetGlobal(R"({"default-app-name":"acme_default","stats-interval":"31"})");
  Drain();
  // Every tick gets the same time, so the result depends on the number of ticks and not on the
  // clock.
  auto now = Clock::now();
  std::vector<int> sent_at;
  for (int tick = 1; tick <= 32; ++tick) {
    DebugTimerTick(now);
    if (!Drain().empty()) sent_at.push_back(tick);
  }
  // An interval of 31 is expected to fire on every 16th tick, which is 31 / 2 rounded up.
  EXPECT_EQ(sent_at, (std::vector<int>{16, 32}));
  // The shorter interval takes effect without a restart: the very next tick sends, giving one
  // message for each of the two applications.
  SetGlobal(R"({"default-app-name":"acme_default","stats-interval":"2"})");
  DebugTimerTick(now);
  EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(PeriodicStatsTest, RelayTimerWritesTheModeFileAndSendsHeartbeats) {
  fs::path file = dir_ / "mode";
  // The relay statistics interval is far longer than the 32 ticks run here, so the heartbeats are
  // what the loop sees. Their interval of 31 gives two of them, as in the test above.
  InitStatsPeriodic({.Relay = true, .HeartbeatIntervalSecs = 31, .RelayStatsIntervalSecs = 1000,
                     .SensorModeFile = file.string()});
  Drain();
  auto now = Clock::now();
  int heartbeats = 0;
  for (int tick = 1; tick <= 32; ++tick) {
    DebugTimerTick(now);
    for (const auto& m : Drain()) {
      EXPECT_EQ(m.msgType, kQueueMsgRelayHB);
      EXPECT_EQ(m.App, "default");
      // A heartbeat has no body, so its message pointer is null and Doc must not be used on it.
      EXPECT_EQ(m.msg, nullptr);
      ++heartbeats;
    }
  }
  EXPECT_EQ(heartbeats, 2);
  // "default" from the start: nothing written.
  EXPECT_FALSE(fs::exists(file));
  SetSnifferLoggingMode(SensorLoggingModeType::Metadata);
  DebugTimerTick(now);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "metadata");
  // The comparison is exact: read and write for the owner, read for group and others, nothing
  // more.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A link in the file's place is not followed; the write is retried.
  fs::path target = dir_ / "target";
  fs::remove(file);
  // The target does not exist yet, so if it appeared, the write would have gone through the link.
  fs::create_symlink(target, file);
  SetSnifferLoggingMode(SensorLoggingModeType::Minimum);
  testing::LogCapture logs;
  DebugTimerTick(now);
  DebugTimerTick(now);
  EXPECT_FALSE(fs::exists(target));
  int errors = 0;
  // rfind with position 0 matches only at the start of the text, and the comparison adds 1 for
  // each message with this prefix. Two ticks must give two errors, one per failed attempt.
  for (const auto& m : logs.Messages()) errors += m.rfind("Failed to write /tmp/sniffer-sensor-mode: ", 0) == 0;
  EXPECT_EQ(errors, 2);
  fs::remove(file);
  // With the link gone, one more tick writes the pending mode, without the mode being set again.
  DebugTimerTick(now);
  std::ifstream again(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "minimum");
}

// Today's date in local time at h:m:s.
Clock::time_point LocalAt(int day_offset, int h, int m, int s) {
  std::time_t t = Clock::to_time_t(Clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  // The day may run past the end of the month; mktime normalises it, so the 31st plus 1 becomes
  // the 1st of the next month.
  local.tm_mday += day_offset;
  local.tm_hour = h;
  local.tm_min = m;
  local.tm_sec = s;
  // A negative value makes mktime work out daylight saving for the requested time, instead of
  // reusing the flag that holds for the present moment.
  local.tm_isdst = -1;
  return Clock::from_time_t(mktime(&local));
}

// A start of 09:00:00 with 60 minutes is open at 09:30 but closed at exactly 09:00 and 10:00, and
// a length of zero never opens. A window from 23:30 does not carry past midnight: 23:45 is inside,
// 00:15 on the next day is not, although 60 minutes would reach 00:30.
TEST(TrainingWindowTest, WindowIsOpenStrictlyBetweenStartAndEnd) {
  struct Case {
    const char* tod;
    int64_t minutes;
    Clock::time_point now;
    bool in;
  } cases[] = {
      {"09:00:00", 60, LocalAt(0, 9, 30, 0), true},
      {"9:00:00", 60, LocalAt(0, 9, 30, 0), true},
      {"09:00:00", 60, LocalAt(0, 9, 0, 0), false},
      {"09:00:00", 60, LocalAt(0, 10, 0, 0), false},
      {"09:00:00", 0, LocalAt(0, 9, 30, 0), false},
      {"23:30:00", 60, LocalAt(0, 23, 45, 0), true},
      {"23:30:00", 60, LocalAt(1, 0, 15, 0), false},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(InTrainingWindow(c.tod, c.minutes, c.now, &err), c.in) << c.tod;
    // A closed window is not an error: the text stays empty, which tells it apart from a malformed
    // start time.
    EXPECT_EQ(err, "");
  }
  // The hour may have one digit, but the minutes need two, the seconds must be present, the hour
  // must be below 24, and trailing characters are refused.
  for (const char* bad : {"9:00", "09:0:00", "24:00:00", "ab:cd:ef", "09:00:00 ", ""}) {
    std::string err;
    EXPECT_FALSE(InTrainingWindow(bad, 60, LocalAt(0, 9, 30, 0), &err));
    EXPECT_NE(err, "") << bad;
  }
}

TEST_F(PeriodicStatsTest, TrainingMapFromThePerApplicationOptions) {
  auto table = std::make_shared<PerAppConfigTable>();
  // Adding an application again replaces its entry, which is how the second half of the test
  // changes the options of acme_default.
  auto add = [&](const std::string& app, const std::string& json) {
    table->insert_or_assign(app, std::make_shared<const PerAppGlobalConfigurablesType>(
                                     ReadGetPerAppGlobalPolicy(*testing::PolicyObject(app, json))));
  };
  add("shopApp", R"({"globalconfig":{"force-training":"yes","training-start-tod":"bad"}})");
  add("acme_default", R"({"globalconfig":{"training-start-tod":"9:00"}})");
  PublishPerAppConfigTable(table);
  uint64_t invalid = Get(TrafficStats.InvalidTrainingTOD);
  UpdateTrainingMap(Clock::now());
  // Forced training wins over the bad start time of shopApp, which is not counted as invalid. For
  // acme_default "9:00" lacks the seconds, so it reads false and accounts for the single increment
  // checked below. "app_domain_config" is listed as false although no options were added for it.
  EXPECT_EQ(*GetTrainingMap(), (TrainingMap{{"shopApp", true}, {"acme_default", false}, {"app_domain_config", false}}));
  EXPECT_TRUE(AppInTraining("shopApp"));
  EXPECT_FALSE(AppInTraining("nobody"));
  EXPECT_EQ(Get(TrafficStats.InvalidTrainingTOD), invalid + 1);

  add("acme_default", R"({"globalconfig":{"training-start-tod":"09:00:00","training-duration-min":"60"}})");
  PublishPerAppConfigTable(table);
  // BuildTrainingMap takes the time as an argument and returns the map, so both sides of the
  // window's end can be checked whatever the real time is.
  EXPECT_TRUE(BuildTrainingMap(LocalAt(0, 9, 30, 0)).at("acme_default"));
  EXPECT_FALSE(BuildTrainingMap(LocalAt(0, 10, 0, 0)).at("acme_default"));
  // TearDown does not touch this table, so an empty one is published here to keep these options
  // out of later tests.
  PublishPerAppConfigTable(std::make_shared<PerAppConfigTable>());
}

}  // namespace
}  // namespace dorrik
