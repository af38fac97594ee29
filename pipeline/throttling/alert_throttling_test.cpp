/*
 * Exercises throttling both through the registered module row and by calling its functions
 * directly with a chosen time. Policies are built as JSON text and applied through the real update
 * function, and records with known rule ids are then throttled and their remaining findings
 * counted. Configuration, counter table and statistics are process-wide, so the fixture resets
 * them around each test. Passing explicit times lets most tests move between windows without
 * waiting.
 */
#include "pipeline/throttling/alert_throttling.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "core/stats/stats_records.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "record/findings.h"

namespace dorrik {
namespace {

using Clock = std::chrono::system_clock;
using testing::MakeRecord;

// A global policy object whose raw configuration holds `alert_throttling`.
SystemPolicyObject Global(const std::string& alert_throttling_json) {
  // The argument is pasted in as raw JSON, so a test can also pass null, a plain string or an
  // incomplete object.
  SystemPolicyObject g;
  g.AppName = "global";
  g.AppConfig = boost::json::parse(R"({"alert_throttling":)" + alert_throttling_json + "}").as_object();
  return g;
}

// An enabled policy with one version per call, so that every call applies.
std::string Policy(const std::string& rules, double period = 1, double timeout = 60) {
  // Shared by all tests in the process. The first call yields 101, so no generated version equals
  // the 0 of the disabled configuration, which the update would take for already applied.
  static int version = 100;
  return R"({"enabled":"yes","version":)" + std::to_string(++version) + R"(,"throttle_period":)" +
         std::to_string(period) + R"(,"table_entry_timeout":)" + std::to_string(timeout) +
         R"(,"throttling-rules":[)" + rules + "]}";
}

// By default no optional key part is used, so findings are counted per rule id alone.
std::string Rule(int lower, int upper, long rate, const char* user = "no", const char* apiid = "no",
                 const char* rel = "no") {
  return R"({"rule-range":{"lower":)" + std::to_string(lower) + R"(,"upper":)" + std::to_string(upper) +
         R"(},"apiid":")" + apiid + R"(","user":")" + user + R"(","rate":)" + std::to_string(rate) +
         R"(,"relationship-id":")" + rel + "\"}";
}

class AlertThrottlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::Error);
    // Puts the version back to 0, so the next policy can't be skipped as already in force. It
    // leaves the counters alone, hence the separate clearing after it.
    alertThrottlingInit();
    clearDynamicTable();
    AlertThrottlingStats.Clear();
  }
  void TearDown() override {
    alertThrottlingInit();
    clearDynamicTable();
    // These ids are global as well, and the first test sets them.
    SetReputationRuleIds({});
  }
  // A failed assertion here ends Apply but not the calling test. Success doesn't mean throttling
  // is on, since policies that disable it also return true.
  static void Apply(const std::string& json) { ASSERT_TRUE(alertThrottlingGlobalPolicyUpdate(Global(json))); }

  // A record with one alert per rule id, all of one user.
  static NormalizedMsgPtr WithAlerts(std::initializer_list<uint64_t> ids, std::string user = "u1") {
    auto rec = MakeRecord("r", PSrcInfo_PSourceType::REQUEST_LOG);
    rec->UserId = std::move(user);
    // Serves as the user part of the key when a test passes an empty user.
    rec->DownstreamL3L4.SourceIP = "10.0.0.9";
    for (uint64_t id : ids) rec->AlertInfo.push_back(AlertInfoType{0, ModuleAction::Log, 0, id, "", ""});
    return rec;
  }
  // How many of `n` single-alert records keep their alert at `now`.
  static int Kept(int n, uint64_t id, Clock::time_point now, std::string user = "u1") {
    int kept = 0;
    // Each round uses a fresh record, so what limits the result is the counter table, which also
    // carries over from one Kept call to the next.
    for (int i = 0; i < n; ++i) {
      auto rec = WithAlerts({id}, user);
      throttleAlerts(*rec, now);
      kept += static_cast<int>(rec->AlertInfo.size());
    }
    return kept;
  }
  // Cut to a whole minute so that offsets are exact: adding 59 seconds stays in the same minute
  // and adding 61 reaches the next. From an arbitrary start, either could fall on the other side
  // of a minute boundary.
  Clock::time_point t0_ = std::chrono::floor<std::chrono::minutes>(Clock::now());
};

TEST_F(AlertThrottlingTest, ThrottlesFindingsOfRecordsRunThroughTheSecondPhase) {
  ClearModuleSlotsForTest();
  RegisterModuleSlots(ModulesID::alertThrottling, AlertThrottlingModuleSlots());
  testing::StartRegistry();
  // Applied after the registry is started, as an init run later would put the disabled
  // configuration back. This test runs on the real clock, and the period of 10 keeps the three
  // records in one window even if a minute passes between them.
  Apply(Policy(Rule(100, 199, 2), 10));
  SetReputationRuleIds({.ipReputation = 150, .geoLocation = 151});
  std::vector<size_t> alerts, waf, api;
  for (int i = 0; i < 3; ++i) {
    auto rec = WithAlerts({120, 500});
    rec->WAFMatchedRules = {WAFMatchedRuleType{150, 150, 0, ModuleAction::Log, ""}, WAFMatchedRuleType{160, 160, 0, ModuleAction::Log, ""}};
    rec->API.MatchedRules = {APIMatchedRule{0, 170, ModuleAction::Log, ""}};
    invokePhase1BDataHandlerModules(*rec);
    alerts.push_back(rec->AlertInfo.size());
    waf.push_back(rec->WAFMatchedRules.size());
    api.push_back(rec->API.MatchedRules.size());
    if (i == 2) {
      // Order kept: the alert outside every range stays, alone.
      ASSERT_EQ(rec->AlertInfo.size(), 1u);
      EXPECT_EQ(rec->AlertInfo[0].PolicyRuleID, 500u);
    }
  }
  // Rate 2 keeps rule 120 on the first two records and removes it from the third, leaving 500.
  // Firewall rules 150 and 160 are separate keys, so both last two records and vanish together on
  // the third.
  EXPECT_EQ(alerts, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(waf, (std::vector<size_t>{2, 2, 0}));
  EXPECT_EQ(api, (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(Get(AlertThrottlingStats.SmartAlertThrottleCount), 1u);
  // Rule 150 was set as the reputation id and is counted here; 160 goes to the firewall statistic.
  EXPECT_EQ(Get(AlertThrottlingStats.IPReputationAlertThrottleCount), 1u);
  EXPECT_EQ(Get(AlertThrottlingStats.WafAlertThrottleCount), 1u);
  EXPECT_EQ(Get(AlertThrottlingStats.OpenAPIAlertThrottleCount), 1u);
  ClearModuleSlotsForTest();
}

TEST_F(AlertThrottlingTest, RatesPerKeyAndWindow) {
  Apply(Policy(Rule(100, 199, 3) + "," + Rule(200, 299, 1) + "," + Rule(300, 399, 0)));
  // Rate 3: three of five in one minute, then a later minute opens a new window.
  EXPECT_EQ(Kept(5, 100, t0_ + std::chrono::seconds(10)), 3);
  // Second 59 is still in the minute the window opened in, and its three findings are used up.
  EXPECT_EQ(Kept(1, 100, t0_ + std::chrono::seconds(59)), 0);
  // Second 61 lies one minute on, which reaches the period of 1, so the full rate is available
  // again.
  EXPECT_EQ(Kept(5, 100, t0_ + std::chrono::seconds(61)), 3);
  // Rate 1: the first of a window only.
  EXPECT_EQ(Kept(4, 200, t0_), 1);
  // Rate 0: the count starts at 2^32 - 1.
  EXPECT_EQ(Kept(1000, 300, t0_), 1000);
  // Different rule ids are different keys; the key holds no user here.
  EXPECT_EQ(Kept(3, 101, t0_, "someone-else"), 3);
  // The three findings of the other user used up the rate, because this rule leaves the user out
  // of the key.
  EXPECT_EQ(Kept(1, 101, t0_, "third"), 0);
}

TEST_F(AlertThrottlingTest, KeyTakesUserElseAddressApiAndRelationshipAsConfigured) {
  Apply(Policy(Rule(100, 199, 1, "yes") + "," + Rule(200, 299, 1, "no", "yes", "yes")));
  // Each user has a counter of their own: one of the two findings is kept for alice, and one again
  // for bob.
  EXPECT_EQ(Kept(2, 100, t0_, "alice"), 1);
  EXPECT_EQ(Kept(2, 100, t0_, "bob"), 1);
  // Without a user id, the source address is the user.
  EXPECT_EQ(Kept(2, 100, t0_, ""), 1);
  auto other_ip = WithAlerts({100}, "");
  other_ip->DownstreamL3L4.SourceIP = "10.0.0.10";
  throttleAlerts(*other_ip, t0_);
  EXPECT_EQ(other_ip->AlertInfo.size(), 1u);

  auto rec = WithAlerts({}, "x");
  rec->APIID = 7;
  rec->AlertInfo = {AlertInfoType{0, ModuleAction::Log, 0, 200, "", "relA"},
                    AlertInfoType{0, ModuleAction::Log, 0, 200, "", "relB"},
                    AlertInfoType{0, ModuleAction::Log, 0, 200, "", "relA"}};
  throttleAlerts(*rec, t0_);
  // The first relA and relB are kept as separate keys; the second relA exceeds the rate of 1 and
  // is removed.
  ASSERT_EQ(rec->AlertInfo.size(), 2u);
  EXPECT_EQ(rec->AlertInfo[1].RelationshipId, "relB");
  // Another API id makes a new key, so relA is kept once more in the same window.
  rec->APIID = 8;
  rec->AlertInfo = {AlertInfoType{0, ModuleAction::Log, 0, 200, "", "relA"}};
  throttleAlerts(*rec, t0_);
  EXPECT_EQ(rec->AlertInfo.size(), 1u);
}

TEST_F(AlertThrottlingTest, TheFirstRangeThatHoldsTheIdThrottlesIt) {
  // Given in descending order to show that the update sorts by lower bound. Id 170 lies in both
  // ranges and goes to the one starting at 100.
  Apply(Policy(Rule(150, 250, 2) + "," + Rule(100, 199, 1)));
  auto cfg = AlertThrottlingConfig();
  ASSERT_EQ(cfg->tableLen, 2);
  EXPECT_EQ(cfg->alertThrottlingTable[0].ruleIDLower, 100u);  // sorted
  EXPECT_EQ(findThrottlingRule(*cfg, 170)->ruleIDLower, 100u);
  EXPECT_EQ(findThrottlingRule(*cfg, 220)->ruleIDLower, 150u);
  EXPECT_EQ(findThrottlingRule(*cfg, 99), nullptr);
  EXPECT_EQ(findThrottlingRule(*cfg, 251), nullptr);

  // Id 200 lies only in the wide range, though two narrower ranges start closer to it. A search
  // that looked at the nearest lower bound alone would land on 130-140 and find nothing.
  Apply(Policy(Rule(100, 300, 1) + "," + Rule(110, 120, 5) + "," + Rule(130, 140, 5)));
  cfg = AlertThrottlingConfig();
  EXPECT_EQ(findThrottlingRule(*cfg, 200)->ruleIDUpper, 300u);
  // Id 115 is in 110-120 as well, but the range with the smaller lower bound comes first.
  EXPECT_EQ(findThrottlingRule(*cfg, 115)->ruleIDUpper, 300u);
  EXPECT_EQ(Kept(3, 200, t0_), 1);
}

TEST_F(AlertThrottlingTest, PolicyUpdatesAndTheirMessages) {
  testing::LogCapture logs(log::Level::Error);
  Apply(Policy(Rule(100, 199, 3)));
  double version = AlertThrottlingConfig()->version;
  EXPECT_TRUE(AlertThrottlingConfig()->enabled);
  // Leaves one counter in the table, which the checks below use to tell whether an update cleared
  // it.
  EXPECT_EQ(Kept(1, 100, t0_), 1);
  ASSERT_EQ(DynamicTableSize(), 1u);

  // The same version changes nothing, not even the rate.
  std::string same = R"({"enabled":"yes","version":)" + std::to_string(version) +
                     R"(,"throttling-rules":[)" + Rule(100, 199, 1) + "]}";
  Apply(same);
  EXPECT_EQ(AlertThrottlingConfig()->alertThrottlingTable[0].throttleRate, 3u);
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: already at latest version").size(), 1u);

  // A bad rule fails the update and keeps the configuration and the table.
  EXPECT_FALSE(alertThrottlingGlobalPolicyUpdate(
      Global(Policy(Rule(1, 2, 1) + R"(,{"rule-range":{"lower":1,"upper":2},"apiid":"no","user":"no","rate":"x"})"))));
  // The first rule of that policy was valid, yet none of it was applied: version and counter are
  // unchanged.
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: rate invalid.").size(), 1u);
  EXPECT_EQ(AlertThrottlingConfig()->version, version);
  EXPECT_EQ(DynamicTableSize(), 1u);
  // Each case passes the checks before the one it targets, so the message shows which check
  // stopped it.
  struct Bad {
    const char* rule;
    const char* message;
  } bad[] = {
      {R"(5)", "rule range invalid."},
      {R"({"rule-range":3})", "rule range invalid."},
      {R"({"rule-range":{"upper":2}})", "lower range invalid."},
      {R"({"rule-range":{"lower":1}})", "upper range invalid."},
      {R"({"rule-range":{"lower":1,"upper":2},"apiid":true})", "apiid invalid."},
      {R"({"rule-range":{"lower":1,"upper":2},"apiid":"no"})", "user invalid."},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(alertThrottlingGlobalPolicyUpdate(Global(Policy(b.rule)))) << b.rule;
    EXPECT_EQ(logs.Matching(std::string("alertThrottlingGlobalPolicyUpdate: ") + b.message).size() > 0, true);
  }

  // Disabling keeps the table; a successful update clears it.
  Apply(Policy(Rule(100, 199, 3), 1, 4));
  // A timeout of 4 is below five times the period of 1.
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: table entry timeout is too less. disabling alert "
                          "throttling").size(), 1u);
  EXPECT_FALSE(AlertThrottlingConfig()->enabled);
  EXPECT_EQ(DynamicTableSize(), 1u);
  // After the disabled configuration, version 0 changes nothing.
  Apply(R"({"enabled":"yes","version":0,"throttling-rules":[]})");
  // The disabled configuration has version 0 itself, so the update takes the policy as already in
  // force and returns before enabling anything.
  EXPECT_FALSE(AlertThrottlingConfig()->enabled);
  // An empty rule array is still an array, so the policy is applied and clears the table, though
  // it throttles nothing.
  Apply(Policy(""));
  EXPECT_TRUE(AlertThrottlingConfig()->enabled);
  EXPECT_EQ(DynamicTableSize(), 0u);

  // One input per way to end up disabled: null, not an object, "no", a boolean instead of "yes",
  // no version, and no rules.
  for (const char* off : {R"(null)", R"("x")", R"({"enabled":"no"})", R"({"enabled":true,"version":1})",
                          R"({"enabled":"yes"})", R"({"enabled":"yes","version":9999})"}) {
    Apply(off);
    EXPECT_FALSE(AlertThrottlingConfig()->enabled) << off;
  }
  EXPECT_EQ(logs.Matching("alert_throttling NULL!!!!").size(), 1u);
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: alert_throttling config not present").size(), 1u);
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: version not available. disabling alert throttling")
                .size(), 1u);
  EXPECT_EQ(logs.Matching("alertThrottlingGlobalPolicyUpdate: no rules are present. disabling alert throttling")
                .size(), 1u);
}

TEST_F(AlertThrottlingTest, FlushDeletesIdleCountersAndTheTimerRunsAtTheTimeout) {
  // Timeout 5 with period 1 is the smallest timeout the update accepts.
  Apply(Policy(Rule(100, 199, 1), 1, 5));
  Kept(1, 100, t0_);
  Kept(1, 101, t0_ + std::chrono::minutes(3));
  flushExpiredEntries(t0_ + std::chrono::minutes(5));
  // At minute 5 the counter of rule 100 is 5 minutes old and reaches the timeout; that of 101 is 2
  // minutes old and stays.
  EXPECT_EQ(Get(AlertThrottlingStats.KeysDeletedLastFlush), 1u);
  EXPECT_EQ(Get(AlertThrottlingStats.KeysRetainedLastFlush), 1u);
  EXPECT_EQ(DynamicTableSize(), 1u);
  clearDynamicTable();
  EXPECT_EQ(DynamicTableSize(), 0u);
  EXPECT_EQ(Get(AlertThrottlingStats.KeysRetainedLastFlush), 0u);

  // Default timeout: the pruning runs every 1800 ticks.
  Apply(Policy(Rule(100, 199, 1)));
  // A marker that the coming flush can't produce, since the table will hold a single counter. Any
  // change of it shows that the flush ran.
  AlertThrottlingStats.KeysRetainedLastFlush.store(77);
  // Uses the real time because the timer flushes against the real clock; the counter is then too
  // young to be deleted.
  Kept(1, 100, Clock::now());
  int ran_at = 0;
  for (int tick = 1; tick <= 1800 && ran_at == 0; ++tick) {
    alertThrottlingTimer();
    if (Get(AlertThrottlingStats.KeysRetainedLastFlush) != 77) ran_at = tick;
  }
  // The default of 60 minutes is 3600 seconds, which 1800 ticks reach at 2 seconds a tick.
  EXPECT_EQ(ran_at, 1800);
  EXPECT_EQ(Get(AlertThrottlingStats.KeysRetainedLastFlush), 1u);
}

TEST_F(AlertThrottlingTest, ConcurrentFindingsOfOneKeyKeepExactlyTheRate) {
  // The fixed time t0_ keeps all findings in one window. The flush beside the threads uses it too,
  // so it sees counters of age 0 and deletes none; a deleted counter would start again at the full
  // rate.
  Apply(Policy(Rule(100, 199, 1000), 10));
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto rec = WithAlerts({150});
        throttleAlerts(*rec, t0_);
        kept += static_cast<int>(rec->AlertInfo.size());
      }
    });
  }
  // Clearing and pruning run beside the throttling without harm.
  flushExpiredEntries(t0_);
  for (auto& th : threads) th.join();
  // Eight threads with 500 findings each make 4000. Exactly 1000 are kept whatever the
  // interleaving, and the other 3000 appear in the statistic.
  EXPECT_EQ(kept.load(), 1000);
  EXPECT_EQ(Get(AlertThrottlingStats.SmartAlertThrottleCount), 3000u);
}

}  // namespace
}  // namespace dorrik
