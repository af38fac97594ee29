// Counters of the log-processor worker pool: the worker count and one row
// per worker. A reset replaces the rows by zero rows and keeps the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/stats/stats_records.h"

namespace dorrik {

class DataplaneWorkerQueueStatsType {
 public:
  std::atomic<int64_t> NumWorkers{0};

  // Called once by the worker pool when it is built; later calls are
  // ignored (the row count never changes while tasks hold rows).
  void Init(size_t workers);
  bool Exists() const { return rows_.load(std::memory_order_acquire) != nullptr; }

  // The live row of a worker; count on it at once, don't keep it. Only
  // valid after Init and for worker < NumWorkers.
  DataplanePerWorkerQueueStatsType& PerWorker(size_t worker) {
    return rows_.load(std::memory_order_acquire)[worker];
  }

  // Publishes zero rows; the replaced rows stay valid for late increments.
  void ReplaceRows();
  void AppendJson(std::string& out) const;

 private:
  std::mutex mu_;  // serialises Init and ReplaceRows
  size_t count_ = 0;
  std::unique_ptr<DataplanePerWorkerQueueStatsType[]> a_, b_;
  std::atomic<DataplanePerWorkerQueueStatsType*> rows_{nullptr};
};

inline DataplaneWorkerQueueStatsType DataplaneWorkerQueueStats;

}  // namespace dorrik
