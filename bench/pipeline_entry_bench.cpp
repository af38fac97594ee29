// The pipeline entry over the 18 registry rows with neutral handlers: what
// the chain itself costs per record, before any module does real work.
//
//   ninja -C <build> pipeline_entry_bench && <build>/bench/pipeline_entry_bench
#include <benchmark/benchmark.h>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "pipeline/decision/final_decision.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/modules/registry.h"
#include "pipeline/policy/policy_distribution.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

void SetUpChain() {
  static bool done = [] {
    log::SetLevel(log::Level::Error);
    InitGlobalConfig();
    initModulesInfra();
    initAllModules();
    SystemPolicyMap none;
    updateModulesPolicy(true, none);
    return true;
  }();
  (void)done;
}

NormalizedMsgPtr Record(PSrcInfo_PSourceType source, std::string id) {
  auto rec = NewNormalizedMsgInfo(source);
  rec->Id = std::move(id);
  rec->IdentifiedApp = "bench-app";
  rec->ValidHTTPReq = true;
  rec->ValidHTTPResp = true;
  rec->HTTPReq.Method = "GET";
  rec->HTTPReq.Uri = "/api/v1/items";
  rec->HTTPReq.Url = "/api/v1/items?page=2";
  return rec;
}

// The whole entry for a merged record: normalization seam, first phase,
// decision, merge seam, stage 2 with the second phase. No queue is
// installed, so nothing is retained.
void BM_EntryMergedRecord(benchmark::State& state) {
  SetUpChain();
  for (auto _ : state) {
    bool allow = trigger_controller_framework_msg_req(Record(PSrcInfo_PSourceType::MERGED_LOG, "bench-id"));
    benchmark::DoNotOptimize(allow);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryMergedRecord);

// What the intake's part costs: making and dropping the record that the
// entry consumes (subtract from the figure above for the entry alone).
void BM_RecordCreateAndDrop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Record(PSrcInfo_PSourceType::MERGED_LOG, "bench-id"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCreateAndDrop);

// The first phase and the decision alone, on one reused record.
void BM_FirstPhaseAndDecision(benchmark::State& state) {
  SetUpChain();
  auto rec = Record(PSrcInfo_PSourceType::MERGED_LOG, "bench-id");
  for (auto _ : state) {
    rec->ModuleRunList = 0;
    rec->TervolanAction = {};
    ModuleVotes votes = invokePhase1ADataHandlerModules(*rec);
    benchmark::DoNotOptimize(DecideFinalAction(rec.get(), &votes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstPhaseAndDecision);

// Request halves whose contexts are stored in the transaction table: a
// rolling set of ids, each found again by its later records.
void BM_FirstPhaseStoredContexts(benchmark::State& state) {
  SetUpChain();
  std::vector<NormalizedMsgPtr> recs;
  for (int i = 0; i < 4096; ++i) recs.push_back(Record(PSrcInfo_PSourceType::REQUEST_LOG, "req-" + std::to_string(i)));
  size_t i = 0;
  for (auto _ : state) {
    auto& rec = *recs[i++ & 4095];
    rec.ModuleRunList = 0;
    ModuleVotes votes = invokePhase1ADataHandlerModules(rec);
    benchmark::DoNotOptimize(DecideFinalAction(nullptr, &votes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstPhaseStoredContexts);

}  // namespace
}  // namespace dorrik
