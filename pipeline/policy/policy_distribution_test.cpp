/*
 * Drives the module rows through policy loads and timer ticks and checks the row states, policy
 * tables, log lines and handler calls that result. A test registers the handlers it needs, calls
 * Start to set up the rows, then calls updateModulesPolicy or defaultTimerFired directly. The
 * handlers write into locals of the test, so the assertions can check the order of calls as well
 * as their results. Rows and configuration are reached through global functions, so the fixture
 * resets them before and after each test.
 */
#include "pipeline/policy/policy_distribution.h"

#include <gtest/gtest.h>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/holdqueue/hold_queue.h"
#include "core/stats/transaction_figures.h"
#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {

using testing::LogCapture;
using testing::PolicyObject;

// A per-application handler that keeps the application name as its object
// and counts its calls; it refuses the application "bad".
ModuleSlots AppPolicySlots(std::vector<std::string>* seen) {
  ModuleSlots s;
  // Holds the caller's vector by pointer, so that vector must outlive the registered handler.
  s.policy = [seen](const SystemPolicyObject& obj, const ModulePolicyInfoType& current) {
    // The suffix tells whether a previous policy was handed in: an empty checksum gives "A:new", a
    // filled one "A:had".
    seen->push_back(obj.AppName + (current.CheckSum.empty() ? ":new" : ":had"));
    // Refuses only after recording the call, so a refused application still shows up in `seen`.
    if (obj.AppName == "bad") return PolicyUpdateResult{false, {}};
    ModulePolicyObjType out;
    out.PolicyObj = std::make_shared<const std::string>(obj.AppName);
    // This checksum is what turns the suffix into ":had" on the next load of the same application.
    out.Info.CheckSum = "sum-" + obj.AppName;
    return PolicyUpdateResult{true, out};
  };
  return s;
}

// Gives each test empty module slots, a fresh global configuration and no known applications, so
// nothing a previous test loaded can satisfy an assertion.
class PolicyDistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    ClearModuleSlotsForTest();
    InitGlobalConfig();
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    // Keeps reloads from pausing for transactions in flight.
    Transactions().SetFlushWaitSec(0);
  }
  void TearDown() override {
    // The slots hold lambdas that refer to locals of the finished test, so they must not stay
    // registered.
    ClearModuleSlotsForTest();
    InitGlobalConfig();
    ResetSeamsForTest();
  }
  // Call after RegisterModuleSlots: the tests rely on their handlers, `init` included, being in
  // place when the rows are initialised.
  void Start() {
    log::SetLevel(log::Level::Error);
    initModulesInfra();
    // Set again after initModulesInfra, so the wait is zero whatever that call does to it.
    Transactions().SetFlushWaitSec(0);
    initAllModules();
  }
};

TEST_F(PolicyDistributionTest, ReloadStopsRowsThatAreNotAlwaysAvailable) {
  // The global handler of RulesFilter runs in the middle of the update: it
  // sees the rows that cannot run through a reload stopped.
  std::vector<std::pair<std::string, TargetState>> states;
  ModuleSlots probe;
  // Snapshots every row from inside the update, the one moment when the stopped rows can be seen;
  // before and after it they are all running.
  probe.globalPolicy = [&](const SystemPolicyObject&) {
    for (auto& row : Modules().runOrder) states.emplace_back(row->_name, row->state());
    return PolicyUpdateResult{true, {}};
  };
  RegisterModuleSlots(ModulesID::RulesFilter, probe);
  Start();
  // The probe runs only when the policy has a "global" entry, so both loads carry one.
  SystemPolicyMap first{{"global", PolicyObject("global", {})}};
  updateModulesPolicy(true, first);
  for (auto& row : Modules().runOrder) EXPECT_EQ(row->state(), TargetState::ModuleStateRunning) << row->_name;

  // Drops the snapshot taken during the startup load; only the reload is checked below.
  states.clear();
  LogCapture logs(log::Level::Debug);
  SystemPolicyMap reload{{"global", PolicyObject("global", {})}};
  updateModulesPolicy(false, reload);
  // Collected in run order, so the comparison below fixes the order of the rows as well as the
  // set. A row that is not stopped must be running, with no third state accepted.
  std::vector<std::string> stopped;
  for (auto& [name, st] : states) {
    if (st == TargetState::ModuleStateStop) stopped.push_back(name);
    else EXPECT_EQ(st, TargetState::ModuleStateRunning) << name;
  }
  EXPECT_EQ(stopped, (std::vector<std::string>{"ActionEnforcer", "APIValidator", "WAF", "StatsDataCollector",
                                               "DebugModule"}));
  EXPECT_EQ(logs.Matching(" placed in Stop state").size(), 5u);
  EXPECT_EQ(logs.Matching("UPDATE POLICY: module:WAF placed in Stop state").size(), 1u);
  // The 0 in the message is the flush wait that Start configured.
  EXPECT_EQ(logs.Matching("UPDATE POLICY: waiting for transaction flush for 0 secs").size(), 1u);
  EXPECT_EQ(logs.Matching("STARTING APP DOMAIN POLICY UPDATE").size(), 1u);
  EXPECT_EQ(logs.Matching("DONE WITH GLOBAL POLICY UPDATE").size(), 1u);
  for (auto& row : Modules().runOrder) EXPECT_EQ(row->state(), TargetState::ModuleStateRunning) << row->_name;
  EXPECT_TRUE(reload.empty());  // "global" is consumed
}

TEST_F(PolicyDistributionTest, StartupLoadDoesNotWaitAndRunsEvenFailedInits) {
  ModuleSlots failing;
  // A failed init leaves the row stopped, which gives the startup load a stopped row to set
  // running.
  failing.init = [] { return false; };
  RegisterModuleSlots(ModulesID::WAF, failing);
  Start();
  EXPECT_EQ(ModuleRow(ModulesID::WAF)->state(), TargetState::ModuleStateStop);
  LogCapture logs(log::Level::Debug);
  // Even a policy without entries must bring the rows to running.
  SystemPolicyMap none;
  updateModulesPolicy(true, none);
  EXPECT_TRUE(logs.Matching("waiting for transaction flush").empty());
  EXPECT_EQ(ModuleRow(ModulesID::WAF)->state(), TargetState::ModuleStateRunning);
}

TEST_F(PolicyDistributionTest, ApplicationsStayKnownAndRefusedPoliciesBecomeZero) {
  std::vector<std::string> seen;
  RegisterModuleSlots(ModulesID::Session, AppPolicySlots(&seen));
  Start();
  SystemPolicyMap first{{"A", PolicyObject("A", {})}, {"B", PolicyObject("B", {})}, {"bad", PolicyObject("bad", {})}};
  updateModulesPolicy(true, first);
  // Leaves out B and "bad", to show that an application missing from a later load is neither
  // handed over again nor forgotten.
  SystemPolicyMap second{{"A", PolicyObject("A", {})}};
  updateModulesPolicy(false, second);
  // Three calls come from the first load and one from the second. "A:had" shows that the second
  // call received the information stored by the first.
  EXPECT_EQ(seen, (std::vector<std::string>{"A:new", "B:new", "bad:new", "A:had"}));

  auto a = GetModuleAppPolicy(ModulesID::Session, "A");
  auto b = GetModuleAppPolicy(ModulesID::Session, "B");
  ASSERT_TRUE(PolicyObjAs<std::string>(b.PolicyObj));  // from the first load
  EXPECT_EQ(*PolicyObjAs<std::string>(a.PolicyObj), "A");
  // A refusal with nothing stored before it leaves the application without an object.
  EXPECT_FALSE(GetModuleAppPolicy(ModulesID::Session, "bad").PolicyObj.has_value());

  // A row without a per-application handler holds the zero object under
  // every application: an entry, holding nothing.
  auto table = ModuleRow(ModulesID::IngressFilter)->policyTable();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->contains("A"));
  ASSERT_TRUE(table->contains("B"));
  EXPECT_FALSE(table->at("A").PolicyObj.has_value());

  // The per-application option table keeps both applications too.
  auto options = GetPerAppConfigTable();
  EXPECT_TRUE(options->contains("A"));
  EXPECT_TRUE(options->contains("B"));
}

TEST_F(PolicyDistributionTest, GlobalHandlersKeepThePreviousObjectUnlessGivenANewOne) {
  int round = 0;
  ModuleSlots waf;
  // Answers by round: 1 gives an object holding 1, 2 accepts without an object, 3 refuses. The
  // object of round 1 must outlast the other two.
  waf.globalPolicy = [&](const SystemPolicyObject&) {
    ++round;
    ModulePolicyObjType out;
    if (round == 1) out.PolicyObj = std::make_shared<const int>(1);
    // Round 2: taken, but no object. Round 3: refused.
    return PolicyUpdateResult{round != 3, out};
  };
  ModuleSlots thrower;
  // The return type is spelled out because a body that only throws would be deduced as void.
  thrower.globalPolicy = [](const SystemPolicyObject&) -> PolicyUpdateResult { throw std::runtime_error("boom"); };
  RegisterModuleSlots(ModulesID::WAF, waf);
  RegisterModuleSlots(ModulesID::StatsDataCollector, thrower);
  Start();

  // Builds a new map for each update, since an update consumes the "global" entry.
  auto global = [] { return SystemPolicyMap{{"global", PolicyObject("global", {})}}; };
  auto m1 = global();
  updateModulesPolicy(true, m1);
  LogCapture logs(log::Level::Info);
  auto m2 = global();
  updateModulesPolicy(false, m2);
  EXPECT_EQ(logs.Matching("GLOBAL UPDATE POLICY: Updates done for :WAF successfully").size(), 1u);
  EXPECT_EQ(logs.Matching("GLOBAL UPDATE POLICY: Updates done for :WAF failed").size(), 1u);
  auto m3 = global();
  updateModulesPolicy(false, m3);
  auto obj = GetModuleAppPolicy(ModulesID::WAF, "global");
  ASSERT_TRUE(PolicyObjAs<int>(obj.PolicyObj));
  EXPECT_EQ(*PolicyObjAs<int>(obj.PolicyObj), 1);
  // The handler threw in all three updates; each throw is counted and none stops the update.
  EXPECT_EQ(ModuleRow(ModulesID::StatsDataCollector)->_handlerExceptions.load(), 3u);

  // No "global" object: no global handler runs.
  SystemPolicyMap none;
  updateModulesPolicy(false, none);
  // The counter still stands at 3, so the fourth update did not call the handler.
  EXPECT_EQ(round, 3);
}

TEST_F(PolicyDistributionTest, GlobalUpdateSetsTheTransactionEntryTimeOutAndCountsUpdates) {
  Start();
  // Compared as a difference, because the count runs on across tests in the same process.
  const uint64_t before = PolicyUpdateId.load();
  SystemPolicyMap m{{"global", PolicyObject("global", {{"globalconfig.transaction-entry-timeout-sec", "7"}})}};
  updateModulesPolicy(true, m);
  EXPECT_EQ(TransactionDetails.TransactionEntryTimeOut.load(), 7);
  EXPECT_EQ(PolicyUpdateId.load(), before + 1);
}

TEST_F(PolicyDistributionTest, TickRunsScanTimersAndHoldQueueInOrder) {
  std::vector<std::string> calls;
  for (auto id : {ModulesID::Decryption, ModulesID::WAF, ModulesID::loggingEgressFilter}) {
    ModuleSlots s;
    // Takes `id` by value, since the loop variable is gone when the timer fires. The WAF timer
    // records itself before throwing, so the list shows both that it ran and that later rows still
    // got their turn.
    s.timer = [&calls, id] {
      calls.push_back(ModuleRow(id)->_name);
      if (id == ModulesID::WAF) throw std::runtime_error("timer failure");
    };
    RegisterModuleSlots(id, s);
  }
  Start();  // rows stay stopped: timers run whatever the state
  // A held record that is due reaches stage 2 after the timers.
  holdqueue::SetHoldQueueStage2([&](NormalizedMsgPtr rec) { calls.push_back("hold:" + rec->Id); });
  // With no interval between scans, the single tick below can release the record; 1000 is put back
  // after the check.
  holdqueue::HoldQueue().ScanFreqConfigMilli = 0;
  LogCapture logs(log::Level::Trace);
  const uint64_t start = TimerTickCount();
  // Ticks until the next one is a multiple of 120, wherever the count stood. From 0 it fires 119
  // times; from 119 it does not fire at all.
  for (uint64_t t = start + 1; t % 120 != 0; ++t) defaultTimerFired();
  EXPECT_TRUE(logs.Matching("Timer is healthy: ").empty());
  // The timers also recorded themselves on the ticks above; only the 120th tick is compared.
  calls.clear();
  holdqueue::HoldQueue().Enqueue(testing::MakeRecord("held", PSrcInfo_PSourceType::MERGED_LOG),
                                 std::chrono::milliseconds(0), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  defaultTimerFired();
  EXPECT_EQ(calls, (std::vector<std::string>{"Decryption", "WAF", "loggingEgressFilter", "hold:held"}));
  holdqueue::HoldQueue().ScanFreqConfigMilli = 1000;
  auto healthy = logs.Matching("Timer is healthy: ");
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_NE(healthy[0].find("Timer is healthy: " + std::to_string(TimerTickCount())), std::string::npos);
  EXPECT_EQ(TimerTickCount() % 120, 0u);
}

}  // namespace
}  // namespace dorrik
