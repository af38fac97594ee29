#include "intake/sniffer/sniffer_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/startup/processors.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_log_writer.h"
#include "intake/kong/kong_normalize.h"
#include "intake/sniffer/f5_sim.h"
#include "intake/sniffer/sniffer_relay_writer.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/upload/connector.h"

namespace dorrik {
namespace {

// Records waiting for a worker: a few batches per worker keep them busy.
constexpr size_t kPerWorkerBacklog = 64;

// A fixed set of workers, one per processor, running records through the
// pipeline from one bounded queue. The reader hands over a whole batch at
// once and a worker takes a whole batch, so the queue's lock and the
// wake-ups are paid once per batch, not once per record. Lives for the
// process.
class RecordPool {
 public:
  using Batch = std::vector<NormalizedMsgPtr>;

  RecordPool() : workers_(static_cast<size_t>(std::max(1, MaxProcs()))), capacity_(workers_ * kPerWorkerBacklog) {
    for (size_t i = 0; i < workers_; ++i) std::thread([this] { Run(); }).detach();
  }

  // Waits while the queue holds `capacity_` records or more; a batch is
  // taken whole (even one larger than the capacity, into an empty queue).
  void Submit(Batch batch) {
    if (batch.empty()) return;
    const size_t n = batch.size();
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queued_ == 0 || queued_ + n <= capacity_; });
    queue_.push_back(std::move(batch));
    queued_ += n;
    pending_ += n;
    not_empty_.notify_one();
  }

  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

 private:
  void Run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return !queue_.empty(); });
        batch = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= batch.size();
        not_full_.notify_one();
      }
      for (auto& rec : batch) {
        try {
          trigger_controller_framework_msg_req(std::move(rec));
        } catch (const std::exception& e) {
          // One record's fault must not end the worker or its batch.
          LError(nullptr, "TAP: processing of the message failed: ", e.what());
          Inc(TrafficStats.UnknownErrors);
        }
      }
      std::lock_guard lock(mu_);
      pending_ -= batch.size();
      if (pending_ == 0) idle_.notify_all();
    }
  }

  const size_t workers_;
  const size_t capacity_;  // in records
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_, idle_;
  std::deque<Batch> queue_;
  size_t queued_ = 0;   // records in `queue_`
  size_t pending_ = 0;  // records queued or running
};

std::once_flag g_pool_once;
std::atomic<RecordPool*> g_pool{nullptr};

RecordPool& Pool() {
  // Never destroyed: its workers outlive every static.
  std::call_once(g_pool_once, [] { g_pool.store(new RecordPool()); });
  return *g_pool.load();
}

void Relay(std::string bytes) {
  t_queue* q = SaasConnectorQueue();
  if (!q) return;
  if (q->enqueue_(kQueueMsgRelay, SnifferRelayBytes(std::move(bytes)), "")) WakeSaasConnectorTask();
}

}  // namespace

void processKongLogs(std::vector<kong_log>& logs, const SnifferOptions& o) {
  if (logs.empty()) return;
  if (!o.relay) {
    RecordPool::Batch batch;
    batch.reserve(logs.size());
    for (const auto& log : logs) {
      std::string err;
      auto rec = normalize_src_kong_mergedlog("sniffer", "", "", log, &err);
      if (!rec) {
        LError(nullptr, "TAP: normalization of the message failed");
        Inc(TrafficStats.UnknownErrors);
        continue;
      }
      batch.push_back(std::move(rec));
    }
    Pool().Submit(std::move(batch));
    return;
  }
  if (o.f5_simulation) {
    LTrace(nullptr, "F5 simulation mode, sending f5log type via relay");
    for (const auto& log : logs) {
      std::string bytes;
      try {
        bytes = EncodeF5Log(TestEncodeMergedLogToF5Format(log, o.f5_source_key));
      } catch (const std::exception& e) {
        LError(nullptr, "Marshalling f5 msg error:", e.what());
        continue;
      }
      Inc(QueueStats.SimEnqueueRelayMsg);
      Relay(std::move(bytes));
    }
    return;
  }
  std::string bytes;
  try {
    bytes = EncodeKongLogList(logs);
  } catch (const std::exception& e) {
    Inc(TrafficStats.TapJSONMarshalFail);
    LError(nullptr, "Unable to marshal into kong format, err:", e.what());
    return;
  }
  Inc(QueueStats.EnqueueRelayMsg);
  Relay(std::move(bytes));
}

void processRelayList(std::string list) {
  Inc(QueueStats.EnqueueRelayMsg);
  Relay(std::move(list));
}

bool WaitSnifferRecordsIdle(std::chrono::milliseconds limit) {
  RecordPool* pool = g_pool.load();
  return !pool || pool->WaitIdle(limit);
}

}  // namespace dorrik
