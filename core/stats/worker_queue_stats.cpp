/*
 * Keeps two arrays of per-worker rows and publishes one of them through rows_. Init allocates
 * both, ReplaceRows clears the idle one and swaps it in, and AppendJson prints whichever is
 * current without taking the mutex.
 */
#include "core/stats/worker_queue_stats.h"

namespace dorrik {

void DataplaneWorkerQueueStatsType::Init(size_t workers) {
  std::lock_guard g(mu_);
  if (rows_.load(std::memory_order_relaxed) != nullptr) return;
  count_ = workers;
  a_ = std::make_unique<DataplanePerWorkerQueueStatsType[]>(workers);
  b_ = std::make_unique<DataplanePerWorkerQueueStatsType[]>(workers);
  NumWorkers.store(static_cast<int64_t>(workers), std::memory_order_relaxed);
  // Stored last with release: a reader that loads a non-null pointer with acquire also sees count_
  // and the arrays.
  rows_.store(a_.get(), std::memory_order_release);
}

void DataplaneWorkerQueueStatsType::ReplaceRows() {
  std::lock_guard g(mu_);
  auto* cur = rows_.load(std::memory_order_relaxed);
  if (cur == nullptr) return;
  auto* next = cur == a_.get() ? b_.get() : a_.get();
  for (size_t i = 0; i < count_; ++i) next[i].Clear();
  // Published only after clearing, so readers of the new pointer don't meet the old totals.
  rows_.store(next, std::memory_order_release);
}

void DataplaneWorkerQueueStatsType::AppendJson(std::string& out) const {
  stats::ObjectWriter w(out);
  w.Number("NumWorkers", NumWorkers.load(std::memory_order_relaxed));
  const auto* rows = rows_.load(std::memory_order_acquire);
  if (rows != nullptr && count_ > 0) {
    std::string& o = w.Key("PerWorker");
    o.push_back('[');
    for (size_t i = 0; i < count_; ++i) {
      if (i) o.push_back(',');
      rows[i].AppendJson(o);
    }
    o.push_back(']');
  }
  w.Close();
}

}  // namespace dorrik
