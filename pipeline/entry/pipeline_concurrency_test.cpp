// Records of many tasks run the entry while the main loop ticks and reloads:
// no lost record, no deadlock, and (under ThreadSanitizer) no race.
#include <gtest/gtest.h>

#include <thread>

#include "core/config/global_config.h"
#include "core/queue/queue.h"
#include "core/stats/merge_stats.h"
#include "core/settings/run_mode.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/modules/registry_testing.h"

namespace dorrik {
namespace {

TEST(PipelineConcurrency, HalvesTicksAndReloadsTogether) {
  ResetSeamsForTest();
  ClearModuleSlotsForTest();
  InitGlobalConfig();
  testing::StartRegistry();
  Transactions().SetFlushWaitSec(0);
  Transactions().SetEntryTimeOut(0);
  SaasEnqueueEnabled = true;
  testing::InstallEmptyQueues();
  stats_detail::g_merge_stats.Replace();

  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<bool> done{false};
  std::atomic<int64_t> fake_now{0};
  Transactions().SetClockForTest([&fake_now] { return fake_now.load(); });
  std::thread main_loop([&] {
    int n = 0;
    while (!done.load()) {
      defaultTimerFired();
      if (++n % 10 == 0) {
        SystemPolicyMap reload{{"global", testing::PolicyObject("global", {})}, {"app1", testing::PolicyObject("app1", {})}};
        updateModulesPolicy(false, reload);
      }
      // Every context is at least one second idle for the next scan.
      fake_now.fetch_add(3'000'000'000);
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Two tasks share each transaction id: its halves meet in the table.
        const std::string id = "tx-" + std::to_string((t / 2) * kPerThread + i);
        auto src = t % 2 ? PSrcInfo_PSourceType::RESPONSE_LOG : PSrcInfo_PSourceType::REQUEST_LOG;
        trigger_controller_framework_msg_req(testing::MakeRecord(id, src));
      }
    });
  }
  for (auto& th : tasks) th.join();
  done.store(true);
  main_loop.join();

  // Halves still held are released by the next scan; then every half is
  // on the queue, alone or inside the record it merged into.
  fake_now.fetch_add(10'000'000'000);
  defaultTimerFired();
  const uint64_t merged = RequestResponseMergeStats().Merged.load();
  EXPECT_EQ(SaasConnectorQueue()->MsgCount() + merged, uint64_t{kThreads * kPerThread});
  Transactions().SetClockForTest(nullptr);
  Transactions().Reset();
  SaasEnqueueEnabled = false;
  ResetSeamsForTest();
}

}  // namespace
}  // namespace dorrik
