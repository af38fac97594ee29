/*
 * Checks the module registry from its fixed shape through the running of phases to policy lookup
 * under reloads. Tests on RegistryTest work with fake rows that record which modules ran and can
 * be told how to vote or to throw; the others register their own slots. The registry is global to
 * the process and copies handlers when it is built, so a test first clears old registrations, then
 * registers, then starts the registry, and clears again at the end.
 */
#include "pipeline/modules/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {

using testing::FakeRows;
using testing::LogCapture;
using testing::MakeRecord;
using testing::StartRegistry;

// Keeps the order of the list, so comparing the result also checks run order.
std::vector<std::string> Names(const ModuleList& list) {
  std::vector<std::string> out;
  for (auto* r : list) out.push_back(r->_name);
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    // The fakes go in before StartRegistry, because rows take over their handlers only while they
    // are built.
    fakes_.Install();
    StartRegistry();
  }
  void TearDown() override {
    // Registrations and the timing switch are process-wide and would otherwise carry over into the
    // next test.
    ClearModuleSlotsForTest();
    SetModuleTimingsEnabled(false);
    ResetSeamsForTest();
  }
  FakeRows fakes_;
};

TEST(RegistryShape, RowsPhasesAndPositions) {
  ClearModuleSlotsForTest();
  initModulesInfra();
  const auto& reg = Modules();
  std::vector<std::string> order;
  for (auto& r : reg.runOrder) order.push_back(r->_name);
  EXPECT_EQ(order, (std::vector<std::string>{"Decryption", "IngressFilter", "RulesFilter", "IPReputation", "Session",
                                             "ActionEnforcer", "ControlParam", "SmartEngine", "APIValidator",
                                             "BrokenUserAuth", "BrokenUserAuthAlerts", "WAF", "alertThrottling",
                                             "StatsDataCollector", "DebugModule", "EgressFilter", "PII",
                                             "loggingEgressFilter"}));
  EXPECT_EQ(Names(reg.p1b), (std::vector<std::string>{"BrokenUserAuthAlerts", "alertThrottling", "PII"}));
  EXPECT_TRUE(reg.p2s.empty());
  EXPECT_EQ(Names(reg.p2l), (std::vector<std::string>{"loggingEgressFilter"}));
  // The lists hold 14, 3 and 1 rows and the cloud list none, which adds up to the 18 rows of the
  // table.
  EXPECT_EQ(reg.p1a.size(), 14u);
  EXPECT_EQ(reg.p1a.front()->_name, "Decryption");
  EXPECT_EQ(reg.p1a.back()->_name, "EgressFilter");

  // Position table and flags.
  EXPECT_EQ(reg.position[static_cast<int>(ModulesID::WAF)], 11);
  EXPECT_EQ(reg.position[static_cast<int>(ModulesID::Decryption)], 0);
  EXPECT_EQ(ModuleRow(ModulesID::Session)->_id, ModulesID::Session);
  // No row has identifier 8. Its position entry is 0, the index of Decryption, so the lookup must
  // answer null and not that row.
  EXPECT_EQ(ModuleRow(static_cast<ModulesID>(8)), nullptr);
  std::vector<std::string> stopped_in_reload, known_methods_only;
  for (auto& r : reg.runOrder) {
    if (!r->_alwaysAvail) stopped_in_reload.push_back(r->_name);
    if (!r->_bestEffort) known_methods_only.push_back(r->_name);
    // Building alone starts nothing: neither an init function nor a policy load has touched the
    // state yet.
    EXPECT_EQ(r->state(), TargetState::ModuleStateStop) << r->_name;
    // Even a row nobody registered has a timer that can be called.
    EXPECT_TRUE(r->_defaultTimer) << r->_name;
  }
  EXPECT_EQ(stopped_in_reload, (std::vector<std::string>{"ActionEnforcer", "APIValidator", "WAF",
                                                         "StatsDataCollector", "DebugModule"}));
  EXPECT_EQ(known_methods_only, (std::vector<std::string>{"APIValidator", "WAF"}));
}

TEST(RegistryShape, InitLogsEveryRowInOrderAndMarksInitialized) {
  ModuleSlots failing;
  // A failing init must leave the row stopped without keeping the others from starting.
  failing.init = [] { return false; };
  ClearModuleSlotsForTest();
  RegisterModuleSlots(ModulesID::WAF, failing);
  initModulesInfra();
  LogCapture logs(log::Level::Info);
  initAllModules();
  auto lines = logs.Matching("Initializing module: ");
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_NE(lines[0].find("Initializing module: Decryption"), std::string::npos);
  // The lists are initialized one after the other with the logging list last, so its only row
  // writes the eighteenth line.
  EXPECT_NE(lines[17].find("Initializing module: loggingEgressFilter"), std::string::npos);
  // One fewer than the lines above: WAF logs that it begins but not that it is done.
  EXPECT_EQ(logs.Matching("Initialized module: ").size(), 17u);
  EXPECT_EQ(ModuleRow(ModulesID::WAF)->state(), TargetState::ModuleStateStop);
  EXPECT_EQ(ModuleRow(ModulesID::PII)->state(), TargetState::ModuleStateInitialized);
  ClearModuleSlotsForTest();
}

TEST(RegistryShape, PlaceholderRowsVoteTheirNeutralAction) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  StartRegistry();
  auto rec = MakeRecord("n1", PSrcInfo_PSourceType::MERGED_LOG);
  ModuleVotes votes;
  // Calls the phase without a transaction context, which placeholder handlers do not look at.
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  EXPECT_EQ(votes.size(), 14u);
  // Log and Ignore come from the neutral column of the table, so the two kinds of placeholder are
  // both covered.
  EXPECT_EQ(votes.Get(ModulesID::WAF)->action, ModuleAction::Log);
  EXPECT_EQ(votes.Get(ModulesID::Session)->action, ModuleAction::Ignore);
  EXPECT_EQ(votes.Get(ModulesID::DebugModule)->action, ModuleAction::Log);
}

// The connector phase hands its rows the shared record read-only, and only
// the rows of the connector asked for run.
TEST(RegistryShape, ConnectorPhaseRunsItsRowsOnTheReadOnlyRecord) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  std::vector<std::string> seen;
  ModuleSlots slots;
  slots.connectorData = [&seen](const NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    seen.push_back(rec.Id);
    return ModuleReturn{std::nullopt, ModuleAction::Log};
  };
  RegisterModuleSlots(ModulesID::loggingEgressFilter, slots);
  StartRegistry();
  // Held as a pointer to const, so the test compiles only while the connector phase accepts a
  // record it cannot change.
  std::shared_ptr<const NormalizedMsgInfo> rec = MakeRecord("c1", PSrcInfo_PSourceType::MERGED_LOG);
  invokePhase2DataHandlers(RunContextType::RunContextSaas, *rec);
  // The cloud list is empty, so the handler registered on the logging side must stay silent.
  EXPECT_TRUE(seen.empty());
  invokePhase2DataHandlers(RunContextType::RunContextLogging, *rec);
  EXPECT_EQ(seen, std::vector<std::string>{"c1"});
  ClearModuleSlotsForTest();
}

TEST_F(RegistryTest, PhaseRunsRowsInOrder) {
  auto rec = MakeRecord("r1", PSrcInfo_PSourceType::MERGED_LOG);
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  // Compares names and order at once: the fakes note each run as it happens.
  EXPECT_EQ(fakes_.Ran(), Names(Modules().p1a));
  EXPECT_EQ(votes.size(), 14u);
}

TEST_F(RegistryTest, PhaseEndingVotesStopThePhaseAndAreStored) {
  struct Case {
    ModuleAction vote;
    bool ends;
  };
  for (auto c : {Case{ModuleAction::Skip, true}, Case{ModuleAction::SkipAndBlock, true},
                 Case{ModuleAction::BypassModules, true}, Case{ModuleAction::SkipUnconditional, false},
                 Case{ModuleAction::Block, false}}) {
    fakes_.Clear();
    fakes_.Vote(ModulesID::IPReputation, c.vote);  // position 3
    // Each case uses its own transaction id. With a shared one, the Skip stored by the first case
    // would keep the modules from running in the second.
    auto rec = MakeRecord("stop-" + std::to_string(static_cast<int>(c.vote)), PSrcInfo_PSourceType::REQUEST_LOG);
    ModuleVotes votes = invokePhase1ADataHandlerModules(*rec);
    auto ran = fakes_.Ran();
    if (c.ends) {
      // IPReputation has index 3, so four rows run, itself included.
      EXPECT_EQ(ran.size(), 4u) << static_cast<int>(c.vote);
      EXPECT_EQ(ran.back(), "IPReputation");
    } else {
      EXPECT_EQ(ran.size(), 14u) << static_cast<int>(c.vote);
    }
    EXPECT_EQ(votes.Get(ModulesID::IPReputation)->action, c.vote);
    auto ctx = Transactions().getTrasactionNoCreate(*rec);
    ASSERT_TRUE(ctx);
    // Only a vote that ends the phase is written to the context; after Block or SkipUnconditional
    // the stored action is still None.
    EXPECT_EQ(ctx->action, c.ends ? c.vote : ModuleAction::None);
    EXPECT_EQ(ctx->state.load(), ModuleTransactionState::TransactionIdle);
  }
}

// A record's own context (no id to pair on, or another host's id) ends
// with its first phase: the modules' clean-ups run then, under the key the
// phase ran with, and nothing is left for a later record to find.
TEST(RegistryOwnContexts, EndWithTheirPhase) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  std::vector<std::string> calls;
  ModuleSlots waf;
  // The handler and the clean-up both write the context's key, so the list shows which run each
  // clean-up belongs to.
  waf.data = [&calls](TransactionContext* ctx, std::any*, NormalizedMsgInfo&, const std::any*,
                      const ModulePolicyObjType&) {
    calls.push_back("run:" + ctx->refid);
    return ModuleReturn{std::nullopt, ModuleAction::Log};
  };
  waf.cleanup = [&calls](TransactionContext& ctx, std::any*) { calls.push_back("end:" + ctx.refid); };
  RegisterModuleSlots(ModulesID::WAF, waf);
  StartRegistry();
  Transactions().Reset();

  // None of these texts serves to pair records, so request and response each get a context of
  // their own.
  for (const char* id : {"", "NOT PRESENT", "Not available"}) {
    SCOPED_TRACE(id);
    calls.clear();
    invokePhase1ADataHandlerModules(*MakeRecord(id, PSrcInfo_PSourceType::REQUEST_LOG));
    invokePhase1ADataHandlerModules(*MakeRecord(id, PSrcInfo_PSourceType::RESPONSE_LOG));
    ASSERT_EQ(calls.size(), 4u);
    // Both prefixes, "run:" and "end:", are four characters long, so substr(4) leaves the bare
    // key.
    const std::string key1 = calls[0].substr(4), key2 = calls[2].substr(4);
    // The order matters: the first context must end before the second record runs, not at some
    // later sweep.
    EXPECT_EQ(calls, (std::vector<std::string>{"run:" + key1, "end:" + key1, "run:" + key2, "end:" + key2}));
    EXPECT_NE(key1, key2);
    EXPECT_EQ(Transactions().ActiveCount(), 0u);
  }

  // A stored transaction is ended by the scan, not by its phase; a record
  // of another host under its id runs and ends on its own.
  calls.clear();
  auto bank = MakeRecord("shared", PSrcInfo_PSourceType::REQUEST_LOG);
  // The first record ties the id "shared" to its host, so the response from another host cannot
  // join that transaction.
  bank->HTTPReq.CannonicalHeaders["Host"] = {"bank.example"};
  invokePhase1ADataHandlerModules(*bank);
  auto shop = MakeRecord("shared", PSrcInfo_PSourceType::RESPONSE_LOG);
  shop->HTTPReq.CannonicalHeaders["Host"] = {"shop.example"};
  invokePhase1ADataHandlerModules(*shop);
  // Two runs but one clean-up: the stored transaction of the first host stays open, and only the
  // second host's own context ends.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "run:shared");
  // rfind with start position 0 can match only at the front, which makes this a test for the
  // prefix.
  EXPECT_EQ(calls[1].rfind("run:shared#own-", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2], "end:" + calls[1].substr(4));
  // What remains is the first host's transaction.
  EXPECT_EQ(Transactions().ActiveCount(), 1u);
  Transactions().Reset();
  ClearModuleSlotsForTest();
}

TEST_F(RegistryTest, RunListStateAndMethodDecideWhichRowsRun) {
  // Run list: only WAF and Session.
  auto rec = MakeRecord("m1", PSrcInfo_PSourceType::MERGED_LOG);
  // Bit 2 is WAF and bit 11 is Session. Session still runs first below, because the table's order
  // decides and not the order of the bits.
  rec->ModuleRunList = (1u << 2) | (1u << 11);
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  EXPECT_EQ(fakes_.Ran(), (std::vector<std::string>{"Session", "WAF"}));

  // An empty run list runs nothing.
  fakes_.Clear();
  rec->ModuleRunList = 0;
  ModuleVotes none;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(fakes_.Ran().empty());

  // Unknown methods skip the rows that are not best effort; "UNKNOWN" is known.
  for (std::string method : {"get", "", "UNKNOWN"}) {
    fakes_.Clear();
    auto r = MakeRecord("m2", PSrcInfo_PSourceType::MERGED_LOG, "app1", method);
    ModuleVotes v;
    RunPhaseModuleDataHandlers("p1a", Modules().p1a, *r, nullptr, v);
    const bool known = method == "UNKNOWN";
    EXPECT_EQ(v.Get(ModulesID::WAF) != nullptr, known) << method;
    EXPECT_EQ(v.Get(ModulesID::APIValidator) != nullptr, known) << method;
    // Two of the 14 rows, WAF and APIValidator, need a known method, which leaves 12.
    EXPECT_EQ(v.size(), known ? 14u : 12u) << method;
  }

  // A stopped row does not run.
  fakes_.Clear();
  ModuleRow(ModulesID::WAF)->setState(TargetState::ModuleStateStop);
  auto r = MakeRecord("m3", PSrcInfo_PSourceType::MERGED_LOG);
  ModuleVotes v;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *r, nullptr, v);
  EXPECT_EQ(v.Get(ModulesID::WAF), nullptr);
  // Only the stopped row is missing from the 14.
  EXPECT_EQ(v.size(), 13u);
}

TEST_F(RegistryTest, ThrowingHandlerVotesNeutralAndTheRecordGoesOn) {
  fakes_.Throw(ModulesID::Session);
  // Set along with the throw, so that the Ignore expected below can come only from the row's
  // neutral action and not from the configured Block.
  fakes_.Vote(ModulesID::Session, ModuleAction::Block);
  auto rec = MakeRecord("t1", PSrcInfo_PSourceType::MERGED_LOG);
  LogCapture logs(log::Level::Error);
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  EXPECT_EQ(votes.size(), 14u);
  const ModuleReturn* s = votes.Get(ModulesID::Session);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->action, ModuleAction::Ignore);
  EXPECT_EQ(s->err.value_or(""), "fake failure");
  // The fixture builds new rows for each test, so the count starts at zero and shows this one
  // failure.
  EXPECT_EQ(ModuleRow(ModulesID::Session)->_handlerExceptions.load(), 1u);
  EXPECT_EQ(logs.Matching("data handler of Session failed: fake failure").size(), 1u);
}

TEST_F(RegistryTest, FirstPhaseSkipsRootPathStoredSkipAndUnidentifiedApp) {
  auto root = MakeRecord("root", PSrcInfo_PSourceType::REQUEST_LOG);
  root->HTTPReq.Uri = "/";
  ModuleVotes v = invokePhase1ADataHandlerModules(*root);
  ASSERT_EQ(v.size(), 1u);
  // Votes given without running a module are filed under ModulesID::None.
  EXPECT_EQ(v.Get(ModulesID::None)->action, ModuleAction::Skip);
  EXPECT_TRUE(fakes_.Ran().empty());

  // With LogRootPath on, the root path runs the modules.
  testing::SetGlobalConfig({{"globalconfig.log-root-path", "yes"}});
  auto root2 = MakeRecord("root2", PSrcInfo_PSourceType::REQUEST_LOG);
  // An empty path counts as root just like "/", so this covers the second form with the setting
  // turned on.
  root2->HTTPReq.Uri = "";
  EXPECT_EQ(invokePhase1ADataHandlerModules(*root2).size(), 14u);
  InitGlobalConfig();

  // The request half stores Skip; the response half runs nothing.
  fakes_.Clear();
  // IngressFilter ends the phase for the request, which stores Skip under the id "tx".
  fakes_.Vote(ModulesID::IngressFilter, ModuleAction::Skip);
  auto req = MakeRecord("tx", PSrcInfo_PSourceType::REQUEST_LOG);
  invokePhase1ADataHandlerModules(*req);
  // Back to a harmless vote, so only the stored action can still stop the response.
  fakes_.Vote(ModulesID::IngressFilter, ModuleAction::Log);
  fakes_.Clear();
  auto resp = MakeRecord("tx", PSrcInfo_PSourceType::RESPONSE_LOG);
  v = invokePhase1ADataHandlerModules(*resp);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.Get(ModulesID::None)->action, ModuleAction::Skip);
  EXPECT_TRUE(fakes_.Ran().empty());

  // No application: the stored action, 0 when none.
  auto noapp = MakeRecord("noapp", PSrcInfo_PSourceType::REQUEST_LOG, "");
  v = invokePhase1ADataHandlerModules(*noapp);
  ASSERT_EQ(v.size(), 1u);
  // Nothing was stored for this id, so the vote carries the default action.
  EXPECT_EQ(v.Get(ModulesID::None)->action, ModuleAction::None);
  EXPECT_TRUE(fakes_.Ran().empty());
}

TEST_F(RegistryTest, SecondPhaseRunsWithoutContext) {
  auto rec = MakeRecord("p1b", PSrcInfo_PSourceType::MERGED_LOG);
  invokePhase1BDataHandlerModules(*rec);
  EXPECT_EQ(fakes_.Ran(), (std::vector<std::string>{"BrokenUserAuthAlerts", "alertThrottling", "PII"}));
  // Second-phase rows must cope with a null context, since this phase passes none.
  for (bool with : fakes_.WithContext()) EXPECT_FALSE(with);

  fakes_.Clear();
  auto noapp = MakeRecord("p1b2", PSrcInfo_PSourceType::MERGED_LOG, "");
  invokePhase1BDataHandlerModules(*noapp);
  EXPECT_TRUE(fakes_.Ran().empty());
}

TEST_F(RegistryTest, HalvesOfOneTransactionRunTheFirstPhaseOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  ModuleSlots slow;
  slow.data = [&](TransactionContext*, std::any*, NormalizedMsgInfo&, const std::any*, const ModulePolicyObjType&) {
    // fetch_add returns the value from before the addition, so anything but 0 means the other
    // thread is inside the handler at this moment.
    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
    // Widens the window: without the pause, two short handlers could miss each other by chance and
    // hide a missing lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
    return ModuleReturn{std::nullopt, ModuleAction::Log};
  };
  // The fixture has already built rows with the fakes, so the registry must be started again for
  // the slow handler to take effect.
  ClearModuleSlotsForTest();
  RegisterModuleSlots(ModulesID::Session, slow);
  StartRegistry();
  // Both halves carry the same id and therefore share one context, whose mutex is what keeps them
  // apart.
  auto req = MakeRecord("pair", PSrcInfo_PSourceType::REQUEST_LOG);
  auto resp = MakeRecord("pair", PSrcInfo_PSourceType::RESPONSE_LOG);
  std::thread a([&] { invokePhase1ADataHandlerModules(*req); });
  std::thread b([&] { invokePhase1ADataHandlerModules(*resp); });
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(RegistryTest, TimingsCountVisitedRowsOnly) {
  SetModuleTimingsEnabled(true);
  // Sets the entries back to zero, so the counts below come from the single run that follows.
  InitModuleTimingsInfo(Modules().p1a);
  ModuleRow(ModulesID::WAF)->setState(TargetState::ModuleStateStop);
  auto rec = MakeRecord("time", PSrcInfo_PSourceType::MERGED_LOG);
  // Takes out just Session's bit and leaves the others set.
  rec->ModuleRunList = testing::kAllModules & ~(uint64_t{1} << static_cast<int>(ModulesID::Session));
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  auto t = ModuleTimingsSnapshot();
  // A stopped row passes the run-list check and reaches the timing step without its handler being
  // called; a row outside the list is left before that step.
  EXPECT_EQ(t[static_cast<int>(ModulesID::WAF)].Invocation, 1u);      // stopped, still counted
  EXPECT_EQ(t[static_cast<int>(ModulesID::Session)].Invocation, 0u);  // outside the run list
  EXPECT_EQ(t[static_cast<int>(ModulesID::IngressFilter)].Invocation, 1u);
}

TEST_F(RegistryTest, ModuleAppPolicyLookup) {
  auto table = std::make_shared<AppPolicyObjType>();
  ModulePolicyObjType obj;
  // The policy object holds a shared pointer to a const record, the form PolicyObjAs looks for;
  // asking for another type, such as int below, gives null.
  obj.PolicyObj = std::make_shared<const std::string>("cfg");
  obj.Info.CheckSum = "abc";
  (*table)["app1"] = obj;
  ModuleRow(ModulesID::Session)->setPolicyTable(table);
  auto got = GetModuleAppPolicy(ModulesID::Session, "app1");
  ASSERT_TRUE(PolicyObjAs<std::string>(got.PolicyObj));
  EXPECT_EQ(*PolicyObjAs<std::string>(got.PolicyObj), "cfg");
  EXPECT_EQ(got.Info.CheckSum, "abc");
  // An unknown application and an identifier without a row both give the zero object, so callers
  // of the copying lookup need no null check.
  EXPECT_FALSE(GetModuleAppPolicy(ModulesID::Session, "other").PolicyObj.has_value());
  EXPECT_FALSE(GetModuleAppPolicy(static_cast<ModulesID>(10), "app1").PolicyObj.has_value());
  EXPECT_EQ(PolicyObjAs<int>(got.PolicyObj), nullptr);
  // The same object without a copy, and its record by type.
  ASSERT_TRUE(ModuleAppPolicyAs<std::string>(ModulesID::Session, "app1"));
  EXPECT_EQ(*ModuleAppPolicyAs<std::string>(ModulesID::Session, "app1"), "cfg");
  EXPECT_EQ(FindModuleAppPolicy(ModulesID::Session, "app1")->Info.CheckSum, "abc");
  EXPECT_EQ(ModuleAppPolicyAs<int>(ModulesID::Session, "app1"), nullptr);
  EXPECT_EQ(ModuleAppPolicyAs<std::string>(ModulesID::Session, "other"), nullptr);
  EXPECT_EQ(FindModuleAppPolicy(ModulesID::PII, "app1"), nullptr);  // a row without a table
  EXPECT_EQ(FindModuleAppPolicy(static_cast<ModulesID>(10), "app1"), nullptr);
}

TEST(RegistryPolicyTables, HandlerKeepsItsTableWhileAReloadReplacesIt) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  std::string seen_in_handler;
  ModuleSlots session;
  session.data = [&](TransactionContext*, std::any*, NormalizedMsgInfo&, const std::any*,
                     const ModulePolicyObjType& app) {
    // A reload publishes a new table, and the module looks its own row up.
    auto next = std::make_shared<AppPolicyObjType>();
    (*next)["app1"].Info.CheckSum = "second";
    // Replaces the table while the phase still holds a reference into the old one.
    ModuleRow(ModulesID::Session)->setPolicyTable(next);
    // This lookup refreshes only slot 1. If it shared slot 0 with the phase, the refresh would let
    // go of the old table and leave app dangling.
    EXPECT_EQ(GetModuleAppPolicy(ModulesID::Session, "app1").Info.CheckSum, "second");
    seen_in_handler = app.Info.CheckSum;  // still the table the phase read
    return ModuleReturn{std::nullopt, ModuleAction::Ignore};
  };
  RegisterModuleSlots(ModulesID::Session, session);
  StartRegistry();
  auto first = std::make_shared<AppPolicyObjType>();
  (*first)["app1"].Info.CheckSum = std::string(64, 'f');  // not a short string
  ModuleRow(ModulesID::Session)->setPolicyTable(first);
  // Drops the test's own reference, so once the handler publishes the new table, only the snapshot
  // of the phase can keep this one alive.
  first.reset();
  auto rec = MakeRecord("reload", PSrcInfo_PSourceType::MERGED_LOG);
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  EXPECT_EQ(seen_in_handler, std::string(64, 'f'));
  ClearModuleSlotsForTest();
}

// Records of several applications one after the other: each handler call
// gets the entry of its record's application (or the zero object) and the
// "global" entry of the table in force, a replaced table's from the next
// record on.
TEST(RegistryPolicyTables, EachRecordGetsItsApplicationsAndTheGlobalEntry) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  std::vector<std::string> seen;
  ModuleSlots session;
  session.data = [&](TransactionContext*, std::any*, NormalizedMsgInfo&, const std::any* global,
                     const ModulePolicyObjType& app) {
    std::shared_ptr<const std::string> g = global ? PolicyObjAs<std::string>(*global) : nullptr;
    // Joins both finds in one text: "one-a/g-a" means the entry of app1 and the global entry, and
    // "-" stands for no global object.
    seen.push_back(app.Info.CheckSum + "/" + (g ? *g : std::string("-")));
    return ModuleReturn{std::nullopt, ModuleAction::Ignore};
  };
  RegisterModuleSlots(ModulesID::Session, session);
  StartRegistry();
  auto table = [](const char* tag, bool with_global) {
    auto t = std::make_shared<AppPolicyObjType>();
    (*t)["app1"].Info.CheckSum = std::string("one-") + tag;
    (*t)["app2"].Info.CheckSum = std::string("two-") + tag;
    // Left out of the second table, to show that a global entry found earlier is not carried over
    // to a table without one.
    if (with_global) (*t)["global"].PolicyObj = std::make_shared<const std::string>(std::string("g-") + tag);
    return t;
  };
  auto run = [](const char* app) {
    auto rec = MakeRecord("apps", PSrcInfo_PSourceType::MERGED_LOG);
    rec->IdentifiedApp = app;
    ModuleVotes votes;
    RunPhaseModuleDataHandlers("p1a", Modules().p1a, *rec, nullptr, votes);
  };
  ModuleRow(ModulesID::Session)->setPolicyTable(table("a", true));
  // The order exercises the finds kept per thread: a repeat that can reuse them, a change of
  // application, an application without an entry, and a return to the first.
  for (const char* app : {"app1", "app1", "app2", "app3", "app1"}) run(app);
  ModuleRow(ModulesID::Session)->setPolicyTable(table("b", false));
  for (const char* app : {"app1", "app2"}) run(app);
  // An empty table must give the zero object and no global entry, although the thread still keeps
  // finds from the table before it.
  ModuleRow(ModulesID::Session)->setPolicyTable(std::make_shared<AppPolicyObjType>());
  run("app1");
  EXPECT_EQ(seen, (std::vector<std::string>{"one-a/g-a", "one-a/g-a", "two-a/g-a", "/g-a", "one-a/g-a", "one-b/-",
                                            "two-b/-", "/-"}));
  ClearModuleSlotsForTest();
}

// Phases on several threads read a row's table while reloads replace it:
// each thread sees the tables in order and ends on the last one.
TEST(RegistryPolicyTables, ThreadsFollowReloads) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  StartRegistry();
  dataConsumers* row = ModuleRow(ModulesID::Session);
  auto table = [](int n) {
    auto t = std::make_shared<AppPolicyObjType>();
    (*t)["app1"].Info.CheckSum = std::to_string(n);
    return t;
  };
  // Published before the threads start, so a null table seen by one of them is an error.
  row->setPolicyTable(table(0));
  constexpr int kLast = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> phases;
  for (int t = 0; t < 3; ++t) {
    phases.emplace_back([&, t] {
      int seen = 0;
      auto check = [&] {
        // Threads 0 and 2 read through slot 0 and thread 1 through slot 1, which covers both
        // slots.
        const AppPolicyObjType* p = row->policyTableForThread(t & 1);
        // A missing table becomes -1, which is below the starting value 0 and so counts as bad.
        const int n = p ? std::stoi(p->at("app1").Info.CheckSum) : -1;
        // Tables are published with rising numbers, so a smaller one than before means the thread
        // went back to an older table. Skipped numbers are fine.
        if (n < seen) bad.fetch_add(1);
        seen = n;
      };
      while (!done.load(std::memory_order_acquire)) check();
      // One more read after done is seen: the loop's last check may have come before the final
      // table was published.
      check();
      if (seen != kLast) bad.fetch_add(1);
    });
  }
  for (int n = 1; n <= kLast; ++n) row->setPolicyTable(table(n));
  // Release pairs with the acquire in the threads: whoever sees true also sees the 300th table, so
  // the final check cannot fail by timing alone.
  done.store(true, std::memory_order_release);
  for (auto& p : phases) p.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(row->policyTable()->at("app1").Info.CheckSum, std::to_string(kLast));
}

TEST(ModuleVotesFormat, PrintsLikeTheTraceLine) {
  ModuleVotes v;
  v.Set(ModulesID::WAF, {std::nullopt, ModuleAction::Block});
  v.Set(ModulesID::Decryption, {std::string("bad"), ModuleAction::Log});
  // Block prints as 5 and Log as 4. Decryption has no name for log lines, so its identifier 20 is
  // shown, and a vote without an error prints <nil>.
  EXPECT_EQ(FormatVotes(v), "map[WAF:{err:<nil> action:5} 20:{err:bad action:4}]");
}

}  // namespace
}  // namespace dorrik
