/*
 * Drives records through the entry and stage 2 with module votes supplied by fakes, and judges the
 * outcome by the returned verdict and by what can be drained from the connector queues. A test
 * first sets votes, application options, seams or the run mode, then hands in a record, which the
 * entry takes over, so later checks look at the queued record. Queues, configuration, counters and
 * the hold queue are shared by the whole process. The fixture therefore rebuilds much of that
 * state around each test, and counters are compared with a value read just before the call.
 */
#include "pipeline/entry/pipeline_entry.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/bypass/bypass.h"
#include "core/config/global_config.h"
#include "core/holdqueue/hold_queue.h"
#include "core/config/per_app_config.h"
#include "core/queue/queue.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/sensors/sensor_registry.h"

namespace dorrik {
namespace {

using testing::FakeRows;
using testing::LogCapture;
using testing::MakeRecord;

// SetUp publishes an empty application table, so by default checkIfRestAPIResponse finds no
// "perform-api-check" option and lets a record pass whatever its response code. A test that needs
// the check calls SetAppOptions.
class PipelineEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    InitGlobalConfig();
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    fakes_.Install();
    testing::StartRegistry();
    SaasEnqueueEnabled = true;
    testing::InstallEmptyQueues();
  }
  // Runs even when an ASSERT ends a test early, so a run mode or logging switch set halfway
  // through a test does not reach the next one.
  void TearDown() override {
    ClearModuleSlotsForTest();
    InitGlobalConfig();
    ResetSeamsForTest();
    Env.LoggingEndPointEnabled = false;
    ControllerMode = ControllerModeType::Normal;
    SaasEnqueueEnabled = false;
  }
  // Empties the queue in batches of up to 64 and keeps the order in which they came off. Since
  // nothing is left behind, a second Drain shows only records queued after the first. `q` must not
  // be null.
  static std::vector<SharedNormalizedMsg> Drain(t_queue* q) {
    std::vector<SharedNormalizedMsg> out;
    while (q->MsgCount() > 0)
      for (auto& m : q->dequeue_bulk(64).msgs) out.push_back(m.normalizedMsg);
    return out;
  }
  // Publishes a whole new table that holds only `app`, so options set earlier for other
  // applications are gone. A null `valid_regex` leaves that option out. Each call also builds a
  // new RE2 object, which matters to the Content-Type answer remembered per pattern address.
  static void SetAppOptions(const std::string& app, bool perform_api_check, const char* valid_regex) {
    auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
    cfg->Config["perform-api-check"] = perform_api_check;
    if (valid_regex) cfg->Config["valid-get-contents-regex"] = std::make_shared<const re2::RE2>(valid_regex);
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)[app] = cfg;
    PublishPerAppConfigTable(table);
  }
  FakeRows fakes_;
};

// Ties each WAF vote to the verdict, to the record being queued or not, and to the marks left on
// it. Block, for instance, denies the transaction but still uploads the record, with "WAF" in
// DropModules.
TEST_F(PipelineEntryTest, VerdictAndActionRecord) {
  struct Case {
    ModuleAction waf;
    bool allow;
    bool uploaded;  // the merge drops a merged record with a skip vote
  };
  for (auto c : {Case{ModuleAction::Log, true, true}, Case{ModuleAction::Block, false, true},
                 Case{ModuleAction::SkipAndBlock, false, false}, Case{ModuleAction::Skip, true, false}}) {
    fakes_.Vote(ModulesID::WAF, c.waf);
    auto rec = MakeRecord("v" + std::to_string(static_cast<int>(c.waf)), PSrcInfo_PSourceType::MERGED_LOG);
    EXPECT_EQ(trigger_controller_framework_msg_req(std::move(rec)), c.allow) << static_cast<int>(c.waf);
    auto queued = Drain(SaasConnectorQueue());
    // Being queued and being allowed are separate: Skip allows and SkipAndBlock denies, yet
    // neither leaves a record on the queue.
    if (!c.uploaded) {
      EXPECT_TRUE(queued.empty()) << static_cast<int>(c.waf);
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    const KelbrinAction& a = queued[0]->TervolanAction;
    // The entry sets FinalActionLog only when the final action allows the transaction, so it must
    // equal the verdict.
    EXPECT_EQ(a.FinalActionLog, c.allow);
    EXPECT_EQ(a.ModuleActionBlock, c.waf == ModuleAction::Block);
    EXPECT_EQ(a.DropModules, c.waf == ModuleAction::Block ? std::vector<std::string>{"WAF"}
                                                          : std::vector<std::string>{});
    EXPECT_FALSE(a.SimulationModeOverride);
  }
}

// The override mark is set when a simulation action is configured and differs from the final
// action. It never alters the verdict: the Block vote still returns false in "Detection" mode.
TEST_F(PipelineEntryTest, SimulationModeMarksOverridesButKeepsTheVerdict) {
  testing::SetGlobalConfig({{"globalconfig.mode", "Detection"}});
  fakes_.Vote(ModulesID::WAF, ModuleAction::Block);
  EXPECT_FALSE(trigger_controller_framework_msg_req(MakeRecord("s1", PSrcInfo_PSourceType::MERGED_LOG)));
  fakes_.Vote(ModulesID::WAF, ModuleAction::Ignore);
  // Sets the vote of every id from 0 to 20 except 2 to Ignore, so that no module asks for
  // anything. The second record is then allowed, and its final action still differs from the
  // simulation action, so it is marked too.
  for (int i = 0; i < 21; ++i)
    if (i != 2) fakes_.Vote(static_cast<ModulesID>(i), ModuleAction::Ignore);
  EXPECT_TRUE(trigger_controller_framework_msg_req(MakeRecord("s2", PSrcInfo_PSourceType::MERGED_LOG)));
  auto queued = Drain(SaasConnectorQueue());
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(queued[0]->TervolanAction.SimulationModeOverride);
  EXPECT_TRUE(queued[1]->TervolanAction.SimulationModeOverride);

  testing::SetGlobalConfig({{"globalconfig.mode", "Enforcement"}});
  // The votes are unchanged since the second record, so the missing mark comes from the mode
  // alone.
  trigger_controller_framework_msg_req(MakeRecord("s3", PSrcInfo_PSourceType::MERGED_LOG));
  queued = Drain(SaasConnectorQueue());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0]->TervolanAction.SimulationModeOverride);
}

// The WAF vote is Block, so an allowed verdict can only mean that the first module phase was
// passed over.
TEST_F(PipelineEntryTest, OwnDenyAnswerComingBackRunsNoModule) {
  fakes_.Vote(ModulesID::WAF, ModuleAction::Block);
  auto rec = MakeRecord("own", PSrcInfo_PSourceType::MERGED_LOG);
  rec->HTTPResp.ResponseCode = 401;
  rec->HTTPResp.Body = "{\"error\":\"Unauthorized by Tervolan\"}";
  EXPECT_TRUE(trigger_controller_framework_msg_req(std::move(rec)));
  // The modules of the second phase do run in stage 2.
  EXPECT_EQ(fakes_.Ran(), (std::vector<std::string>{"BrokenUserAuthAlerts", "alertThrottling", "PII"}));
  auto queued = Drain(SaasConnectorQueue());
  ASSERT_EQ(queued.size(), 1u);
  // FinalActionLog is set inside the branch that runs the modules, so it stays false here although
  // the record is allowed.
  EXPECT_FALSE(queued[0]->TervolanAction.FinalActionLog);

  // A 401 with another body runs them.
  fakes_.Clear();
  auto other = MakeRecord("other", PSrcInfo_PSourceType::MERGED_LOG);
  other->HTTPResp.ResponseCode = 401;
  other->HTTPResp.Body = "denied";
  // The Block vote from the start of the test is still in force after Clear, so the denial shows
  // that the modules ran again.
  EXPECT_FALSE(trigger_controller_framework_msg_req(std::move(other)));
}

TEST_F(PipelineEntryTest, BypassPointStopsAfterTheDecision) {
  // The bypass check sits between the decision and the merge: the Block verdict is still returned,
  // but the record goes no further.
  bypass::InitBypassPoints("saasqueingbypass");
  // The merge is followed at once by the post-merge seam: its call shows
  // that the merge ran.
  bool merged = false;
  Seams().ApplyPostMergeOverrideResponseCodeIfNeeded = [&](NormalizedMsgInfo*, PSrcInfo_PSourceType) { merged = true; };
  // The counter runs on for the whole process, so only its growth by one is checked.
  const uint64_t before = Get(SaasStats.SaasQueingBypass);
  fakes_.Vote(ModulesID::WAF, ModuleAction::Block);
  EXPECT_FALSE(trigger_controller_framework_msg_req(MakeRecord("b", PSrcInfo_PSourceType::MERGED_LOG)));
  EXPECT_EQ(Get(SaasStats.SaasQueingBypass), before + 1);
  EXPECT_FALSE(merged);
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
  // The fixture does not reset bypass points. Without this line later tests would stop at the same
  // point and find their queues empty. The test uses EXPECT only, so a failed check does not skip
  // it.
  bypass::InitBypassPoints(std::nullopt);
}

TEST_F(PipelineEntryTest, MergeHoldAndAlertHoldDecideWhatGoesOn) {
  // The merge holds the first half and hands back the merged record with
  // the second.
  PSrcInfo_PSourceType override_source{};
  // The entry calls this seam even when the merge has kept the record, and then passes a null
  // pointer. The lambda therefore notes only the source and leaves the record alone.
  Seams().ApplyPostMergeOverrideResponseCodeIfNeeded = [&](NormalizedMsgInfo*, PSrcInfo_PSourceType inbound) {
    override_source = inbound;
  };
  trigger_controller_framework_msg_req(MakeRecord("h", PSrcInfo_PSourceType::REQUEST_LOG));
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
  trigger_controller_framework_msg_req(MakeRecord("h", PSrcInfo_PSourceType::RESPONSE_LOG));
  // The entry reads the source before the merge, so the seam sees RESPONSE_LOG although the record
  // that goes on is a MERGED_LOG.
  EXPECT_EQ(override_source, PSrcInfo_PSourceType::RESPONSE_LOG);
  auto queued = Drain(SaasConnectorQueue());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);

  // A record with pending debounced alerts goes to the hold queue.
  ResetSeamsForTest();
  const uint64_t before = Get(MetaDataStats.AlertDebouncedBeforePII);
  const size_t held_before = holdqueue::HoldQueue().Size();
  auto rec = MakeRecord("alert", PSrcInfo_PSourceType::MERGED_LOG);
  // One entry is enough, as the entry only asks whether the collection is empty.
  rec->AlertDebounceCollection[7].emplace_back(1);
  trigger_controller_framework_msg_req(std::move(rec));
  EXPECT_EQ(holdqueue::HoldQueue().Size(), held_before + 1);
  EXPECT_EQ(Get(MetaDataStats.AlertDebouncedBeforePII), before + 1);
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);

  // Released, it goes through stage 2 onto the queue.
  holdqueue::HoldQueue().ScanFreqConfigMilli = 0;
  // The clock handed in runs an hour ahead, so the held record is due at once and the test need
  // not sleep.
  holdqueue::HoldQueue().Traverse(holdqueue::AlertDebounceRegistry(), holdqueue::HoldQueueStage2(),
                                  [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
  // The hold queue outlives the test and the fixture does not reset it, so the scan interval and
  // last scan time are set here, the latter from the real clock and not the shifted one.
  holdqueue::HoldQueue().ScanFreqConfigMilli = 1000;
  holdqueue::HoldQueue().LastScannedTime = std::chrono::steady_clock::now();
  auto released = Drain(SaasConnectorQueue());
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]->Id, "alert");
}

TEST_F(PipelineEntryTest, StageTwoDropsAndQueues) {
  // No application: dropped.
  prepare_stage2_processing(MakeRecord("noapp", PSrcInfo_PSourceType::MERGED_LOG, ""));
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
  // In the normal run mode a null record returns before anything is read from it.
  prepare_stage2_processing(nullptr);

  // Both queues with LOGGING_URL. The sensor of the record is noted before
  // the common upload fields are filled: the instance header it takes off
  // the record is not among the uploaded response headers.
  ClearSensorRegistryForTest();
  Env.LoggingEndPointEnabled = true;
  auto rec = MakeRecord("both", PSrcInfo_PSourceType::MERGED_LOG);
  rec->SensorType = "lambda";
  rec->SensorCap = "nohb";
  rec->HTTPResp.CannonicalHeaders = {{"X-Qz-Sensor-Instance", {"i-1"}}, {"X-Other", {"kept"}}};
  prepare_stage2_processing(std::move(rec));
  EXPECT_EQ(fakes_.Ran(), (std::vector<std::string>{"BrokenUserAuthAlerts", "alertThrottling", "PII"}));
  auto saas = Drain(SaasConnectorQueue());
  auto logq = Drain(LogConnectorQueue());
  ASSERT_EQ(saas.size(), 1u);
  ASSERT_EQ(logq.size(), 1u);
  // Both queues hold the same object, not two equal copies, which is why the record may only be
  // read once it is queued.
  EXPECT_EQ(saas[0].get(), logq[0].get());
  EXPECT_EQ(saas[0]->HTTPResp.EncodeRespHeaders.RespHeaderExtra,
            (HeaderTextList{{"X-Other", "kept"}}));
  auto sensors = DrainSensorList();
  ASSERT_EQ(sensors.size(), 1u);
  EXPECT_EQ(sensors[0].Instance, "i-1");

  // Debug-mirrored mode never enqueues.
  ControllerMode = ControllerModeType::DebugMirrored;
  LogCapture logs(log::Level::Error);
  prepare_stage2_processing(MakeRecord("mirror", PSrcInfo_PSourceType::MERGED_LOG));
  // The run mode is tested before the null check, so the null record logs the error as well. That
  // gives the two lines expected below.
  prepare_stage2_processing(nullptr);
  EXPECT_EQ(logs.Matching("Not enqueuing to Saas in debug mode").size(), 2u);
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
}

TEST_F(PipelineEntryTest, RestApiCheckOfMergedRecords) {
  struct Case {
    bool perform_api_check;
    PSrcInfo_PSourceType source;
    uint64_t api_id;
    uint64_t code;
    const char* content_type;
    bool want;
  };
  const auto M = PSrcInfo_PSourceType::MERGED_LOG;
  // The rows follow the order of the checks. A check switched off, a non-zero APIID and an
  // unmerged source each pass before the code is looked at. Code 101 passes before the
  // Content-Type is matched, so "text/html" does no harm there. 301 and 308 are refused, while 302
  // and 307 are not in the list of refused redirects. With 200 the pattern decides: "text/html"
  // does not match "json|xml", and a missing header passes.
  const Case cases[] = {
      {false, M, 0, 301, nullptr, true},
      {true, M, 0, 302, nullptr, true},
      {true, M, 0, 307, nullptr, true},
      {true, M, 0, 101, "text/html", true},
      {true, M, 0, 301, nullptr, false},
      {true, M, 0, 308, nullptr, false},
      {true, M, 9, 301, nullptr, true},
      {true, PSrcInfo_PSourceType::RESPONSE_LOG, 0, 301, nullptr, true},
      {true, M, 0, 200, "application/json", true},
      {true, M, 0, 200, "text/html", false},
      {true, M, 0, 200, nullptr, true},
  };
  for (const auto& c : cases) {
    SetAppOptions("app1", c.perform_api_check, "json|xml");
    auto rec = MakeRecord("api", c.source);
    rec->APIID = c.api_id;
    rec->HTTPResp.ResponseCode = c.code;
    if (c.content_type) rec->HTTPResp.CannonicalHeaders["Content-Type"] = {c.content_type};
    EXPECT_EQ(checkIfRestAPIResponse(*rec), c.want)
        << c.perform_api_check << " " << c.api_id << " " << c.code << " " << (c.content_type ? c.content_type : "-");
  }
  // One Content-Type record after record: each is judged by its own
  // application's pattern, and by a new pattern from the next record on.
  auto table = std::make_shared<PerAppConfigTable>();
  for (auto [app, pattern] : {std::pair{"app1", "json"}, std::pair{"app2", "xml"}}) {
    auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
    cfg->Config["perform-api-check"] = true;
    cfg->Config["valid-get-contents-regex"] = std::make_shared<const re2::RE2>(pattern);
    (*table)[app] = cfg;
  }
  PublishPerAppConfigTable(table);
  // Sends the same header value each time, so only the application's pattern can change the
  // answer.
  auto json_answer = [](const char* app) {
    auto rec = MakeRecord("api", M);
    rec->IdentifiedApp = app;
    rec->HTTPResp.ResponseCode = 200;
    rec->HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json"};
    return checkIfRestAPIResponse(*rec);
  };
  // Alternating the applications changes the pattern on each matched call. The answer true kept
  // for app1 must not be reused for app2, whose pattern "xml" does not match "application/json".
  // The second round checks the way back.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(json_answer("app1")) << i;
    EXPECT_FALSE(json_answer("app2")) << i;
    EXPECT_TRUE(json_answer("app3")) << i;  // no options: nothing to check
  }
  // Same application and same header value, but a new pattern object: the remembered answer must
  // be dropped and the match made again.
  SetAppOptions("app1", true, "xml");
  EXPECT_FALSE(json_answer("app1"));
  SetAppOptions("app1", true, "xml|json");
  EXPECT_TRUE(json_answer("app1"));

  // Dropped records are not queued.
  SetAppOptions("app1", true, "json");
  auto redirect = MakeRecord("redir", M);
  redirect->HTTPResp.ResponseCode = 301;
  prepare_stage2_processing(std::move(redirect));
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
}

}  // namespace
}  // namespace dorrik
