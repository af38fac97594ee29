// Record queue throughput: 8 producers enqueue records while 50 connector
// consumers drain the queue with dequeue_bulk(16), as the cloud connector
// does. Reports records per second through the queue (enqueue + dequeue).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/queue/queue.h"
#include "core/queue/queue_limits.h"
#include "core/settings/run_mode.h"

namespace dorrik {
namespace {

constexpr int kProducers = 8;
constexpr int kConsumers = 50;
constexpr uint64_t kRecords = 400000;

void BM_EnqueueAndBulkDequeue(benchmark::State& state) {
  SaasEnqueueEnabled = true;
  SetQueueLimitsForTest(true, 0, 0);  // no culling: every record goes through
  const uint32_t bulk = static_cast<uint32_t>(state.range(0));
  // Records exist before they are queued; the queue only shares them.
  auto owner = std::make_shared<std::vector<uint64_t>>(kRecords);
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> records;
  records.reserve(kRecords);
  for (uint64_t i = 0; i < kRecords; ++i) {
    records.emplace_back(owner, reinterpret_cast<const NormalizedMsgInfo*>(&(*owner)[i]));
  }
  for (auto _ : state) {
    auto q = create_queue("SAAS_CONNECTOR_QUEUE");
    q->stampSequence = true;
    q->setCheckOverflow();
    std::atomic<int> producing{kProducers};
    std::atomic<uint64_t> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          bool done = producing.load(std::memory_order_acquire) == 0;
          auto b = q->dequeue_bulk(bulk);
          taken.fetch_add(b.taken, std::memory_order_relaxed);
          if (b.taken == 0) {
            if (done) return;
            std::this_thread::yield();
          }
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (uint64_t i = p; i < kRecords; i += kProducers) q->enqueueNormalizedMsg(records[i]);
        producing.fetch_sub(1, std::memory_order_release);
      });
    }
    for (auto& t : threads) t.join();
    if (taken.load() != kRecords) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  SetQueueLimitsForTest(false);
}
BENCHMARK(BM_EnqueueAndBulkDequeue)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dorrik
