// What the tick's transaction scan costs for each request half it lets go:
// in-line checks hold their request half in its transaction context, and
// when no response log follows, the scan deletes the idle context and sends
// the half on through stage 2 to the upload queue alone.
//
// The halves are held through the pipeline entry over the registry rows
// with neutral handlers, so stage 2 here is the chain's own part (the
// second-phase rows, the common fields, the queue hand-off); the upload
// queue is drained outside the timing, its records given back to the scan's
// thread as a connector does.
//
//   ninja -C <build> transaction_scan_bench && <build>/bench/transaction_scan_bench
//   valgrind --tool=callgrind --toggle-collect='*handleTransactionTimeouts*'
//     <build>/bench/transaction_scan_bench --benchmark_filter=Scan/10000 --benchmark_min_time=1x
//   (instructions per half let go: the total over the halves let go)
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/queue/record_returns.h"
#include "core/settings/run_mode.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/modules/registry.h"
#include "pipeline/policy/policy_distribution.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr int64_t kSec = 1'000'000'000;
int64_t g_now = 1000 * kSec;

void SetUp() {
  static bool done = [] {
    log::SetLevel(log::Level::Error);
    InitGlobalConfig();
    initModulesInfra();
    initAllModules();
    SystemPolicyMap none;
    updateModulesPolicy(true, none);
    SaasEnqueueEnabled = true;
    InstallQueue("SAAS_CONNECTOR_QUEUE", true);
    Transactions().SetClockForTest([] { return g_now; });
    Transactions().SetEntryTimeOut(2);
    Transactions().MarkScannedNow();
    return true;
  }();
  (void)done;
}

// An in-line check's request half as the gateway check makes it.
NormalizedMsgPtr Check(int i) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->Id = "5f0c8a3e-1b7d-4c2a-9e61-" + std::to_string(100000000000 + i);
  rec->IdentifiedApp = "bench-app";
  rec->ValidHTTPReq = true;
  rec->HTTPReq.Method = "GET";
  rec->HTTPReq.Uri = "/api/v1/items";
  rec->HTTPReq.Url = "/api/v1/items?page=2";
  rec->HTTPReq.Headers["Host"] = {"shop.example"};
  rec->HTTPReq.Headers["User-Agent"] = {"inline-load/1"};
  rec->HTTPReq.Headers["X-Request-Id"] = {rec->Id};
  rec->HTTPReq.CannonicalHeaders = rec->HTTPReq.Headers;
  return rec;
}

// One scan over `n` expired contexts, each holding a request half.
void BM_Scan(benchmark::State& state) {
  SetUp();
  const int n = static_cast<int>(state.range(0));
  t_queue* q = SaasConnectorQueue();
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) trigger_controller_framework_msg_req(Check(next++));
    g_now += 10 * kSec;
    state.ResumeTiming();
    Transactions().handleTransactionTimeouts();
    state.PauseTiming();
    if (Transactions().ActiveCount() != 0) state.SkipWithError("contexts left after the scan");
    ReturnBox::Spent spent;
    for (auto bulk = q->dequeue_bulk(16); bulk.taken; bulk = q->dequeue_bulk(16)) {
      for (auto& m : bulk.msgs) spent.emplace_back(m.maker, std::move(m.normalizedMsg));
      ReturnBox::GiveBack(spent);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Scan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dorrik
