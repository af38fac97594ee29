#include "intake/workers/log_worker_pool.h"

#include <array>
#include <atomic>
#include <charconv>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/io.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/startup/processors.h"
#include "core/sync/futex.h"
#include "core/sync/thread_name.h"
#include "core/stats/worker_queue_stats.h"
#include "intake/kong/kong_downstream_handler.h"

namespace dorrik {
namespace {

std::atomic<int> g_processing{0};  // tasks taken off a queue and not yet done
// Bytes of the tasks queued or being processed, and their budget.
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_byte_budget{uint64_t{256} << 20};

// One worker's queue. The worker sleeps on a futex of its own rather than a
// condition variable: glibc marks the mutex contended when a condition wait
// takes it back, so every wake-up also cost the worker a futex wake-up on its
// next unlock. A push wakes the worker only when it is asleep; a worker busy
// with an earlier task takes the next one without any system call.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  bool TryPush(logProcessTask&& t) {
    {
      std::lock_guard g(mu_);
      if (count_ >= capacity_) return false;
      if (count_ == slots_.size()) Grow();
      slots_[(head_ + count_) % slots_.size()] = std::move(t);
      ++count_;
    }
    // Sequentially consistent with the worker's store to sleeping_ and its
    // reload of seq_: either the worker sees this push's count or this push
    // sees the worker asleep.
    seq_.fetch_add(1);
    if (sleeping_.load()) FutexWake(seq_);
    return true;
  }
  logProcessTask Pop() {
    for (;;) {
      const uint32_t seen = seq_.load();
      {
        std::lock_guard g(mu_);
        if (count_ != 0) {
          logProcessTask& slot = slots_[head_];
          logProcessTask t = std::move(slot);
          slot = logProcessTask{};  // nothing of the task stays behind in the ring
          head_ = (head_ + 1) % slots_.size();
          --count_;
          g_processing.fetch_add(1);  // under the lock: never idle between pop and work
          return t;
        }
      }
      sleeping_.store(true);
      // A push after the look above changed seq_: the kernel then returns at once.
      if (seq_.load() == seen) FutexWait(seq_, seen);
      sleeping_.store(false, std::memory_order_relaxed);
    }
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return count_;
  }

 private:
  // Doubles the ring, up to the capacity, keeping the tasks in order.
  void Grow() {
    std::vector<logProcessTask> bigger(std::min(capacity_, std::max<size_t>(16, slots_.size() * 2)));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  const size_t capacity_;
  std::mutex mu_;
  // The queued tasks, oldest at head_: a ring whose slots are reused, so a
  // push allocates nothing once the ring has grown to the load's depth
  // (a deque of tasks this large allocated and freed a block per task).
  std::vector<logProcessTask> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::atomic<uint32_t> seq_{0};       // pushes so far (wraps)
  std::atomic<bool> sleeping_{false};  // the worker is in, or about to enter, FutexWait
};

// Each worker holds its own queue too, so a pool rebuilt by a test never
// destroys a queue a worker waits on; the list itself outlives the
// process's static destructors, as the detached workers do.
std::vector<std::shared_ptr<BoundedQueue>>& g_queues = *new std::vector<std::shared_ptr<BoundedQueue>>();
LogTaskProcessor g_processor = processLogData;
std::atomic<uint64_t> g_rotation{0};
std::atomic<uint64_t> g_next_work{0};  // OfferLogWork's turn

std::mutex g_flags_mu;
std::map<std::string, bool> g_bola, g_identity;
std::atomic<bool> g_global_bola{false}, g_global_identity{false};

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
const std::array<uint32_t, 256> kCrcTable = MakeCrcTable();


void Worker(int index, std::shared_ptr<BoundedQueue> queue) {
  for (;;) {
    logProcessTask t = queue->Pop();
    Inc(DataplaneWorkerQueueStats.PerWorker(index).DequeueCount);
    if (t.run) http::RunGuarded(t.run);  // logged as on the general pool; the worker goes on
    else if (g_processor) g_processor(t, index, t.hashMechanism);
    const uint64_t charged = t.charged_bytes;
    t = logProcessTask{};  // the body is freed before the budget says so
    g_bytes.fetch_sub(charged);
    g_processing.fetch_sub(1);
  }
}

void BuildPool(int n, size_t capacity, bool run, uint64_t queue_bytes) {
  g_queues.clear();
  g_bytes.store(0);
  g_byte_budget.store(queue_bytes);
  if (!DataplaneWorkerQueueStats.Exists()) DataplaneWorkerQueueStats.Init(static_cast<size_t>(n));
  // Every queue exists before the first worker reads the list: a worker
  // started while the list still grows would index into freed storage.
  for (int i = 0; i < n; ++i) g_queues.push_back(std::make_shared<BoundedQueue>(capacity));
  if (!run) return;
  for (int i = 0; i < n; ++i) {
    LError(nullptr, "Created log processor queue index:", i);
    std::thread([i, q = g_queues[i]] {
      SetThreadName("dk-logw", i);
      Worker(i, q);
    }).detach();
  }
}

// Resets a switch to whether any application is still marked.
bool AnyMarked(const std::map<std::string, bool>& m) {
  for (const auto& [k, v] : m)
    if (v) return true;
  return false;
}

}  // namespace

void SetLogTaskProcessor(LogTaskProcessor fn) { g_processor = std::move(fn); }

void startLogProcessorWorkerPool(const LogWorkerPoolOptions& options) {
  int n = MaxProcs();
  if (n < 1) n = 1;
  int64_t q = options.queue_size;
  if (q < 1) q = 8192;  // a queue must hold at least one task
  int64_t bytes = options.queue_bytes;
  if (bytes < 1) bytes = int64_t{256} << 20;
  LError(nullptr, "LOG PROCESS WORKER COUNT:", n);
  LError(nullptr, "LOG PROCESS WORKER MAX QUEUE SIZE:", q);
  LError(nullptr, "LOG PROCESS WORKER MAX QUEUED BYTES:", bytes);
  BuildPool(n, static_cast<size_t>(q), true, static_cast<uint64_t>(bytes));
  std::string order;
  for (auto m : TrafficDistributionPriority()) order += (order.empty() ? "" : " ") + std::to_string(static_cast<int>(m));
  LError(nullptr, "Hash distribution priority order is ", "[" + order + "]");
}

void StartLogProcessorWorkerPoolForTest(int workers, size_t capacity, bool run, uint64_t queue_bytes) {
  BuildPool(workers, capacity, run, queue_bytes);
}

int LogWorkerCount() { return static_cast<int>(g_queues.size()); }

size_t LogWorkerQueueLength(int worker) { return g_queues.at(worker)->Size(); }

uint64_t LogWorkerBytesPending() { return g_bytes.load(); }

size_t LogWorkerTasksPending() {
  size_t n = static_cast<size_t>(std::max(0, g_processing.load()));
  for (auto& q : g_queues) n += q->Size();
  return n;
}

bool WaitLogWorkersIdle(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The queues first: a pop empties its queue and counts its task as in
  // hand under one lock, so once every queue reads empty, a task taken off
  // one shows in g_processing. Read the other way round, a task popped
  // between the two reads would be in neither.
  auto idle = [] {
    for (auto& q : g_queues)
      if (q->Size() != 0) return false;
    return g_processing.load() == 0;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (idle()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return idle();
}

bool OfferLogTask(int worker, logProcessTask task) {
  if (worker < 0 || worker >= LogWorkerCount()) return false;
  auto& stats = DataplaneWorkerQueueStats.PerWorker(worker);
  if (task.charged_bytes == 0) task.charged_bytes = task.body.size() + sizeof(logProcessTask);
  const uint64_t charged = task.charged_bytes;
  // Reserve first, so that posts arriving together cannot all pass a
  // budget that only one of them fits.
  const uint64_t before = g_bytes.fetch_add(charged);
  if (before + charged <= g_byte_budget.load(std::memory_order_relaxed) &&
      g_queues[worker]->TryPush(std::move(task))) {
    Inc(stats.EnqueueCount);
    return true;
  }
  g_bytes.fetch_sub(charged);
  LError(nullptr, "Log processor queue is full for worker ", worker, ", dropping message");
  Inc(stats.QueueFullCount);
  return false;
}

bool OfferLogWork(std::function<void()> work, uint64_t bytes) {
  const int n = LogWorkerCount();
  if (n < 1) return false;
  logProcessTask t;
  t.run = std::move(work);
  t.charged_bytes = bytes + sizeof(logProcessTask);
  return OfferLogTask(static_cast<int>(g_next_work.fetch_add(1, std::memory_order_relaxed) % static_cast<uint64_t>(n)),
                      std::move(t));
}

uint32_t Crc32c(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int hashStringToWorker(std::string_view text, int workers) {
  if (workers < 1) return 0;
  return static_cast<int>(Crc32c(text) % static_cast<uint32_t>(workers));
}

namespace {

// The client-address mechanism: parses the body and queues each log itself.
std::optional<std::string> perform_client_ip_hash_distribution(const LogPostFacts& post, int n) {
  auto task_for = [&](kong_log&& log) {
    logProcessTask t;
    t.klog = std::move(log);
    t.isKongLog = true;
    t.sensor_queue_hash = post.sensor_queue_hash;
    t.sensor_type = post.sensor_type;
    t.sensor_cap = post.sensor_cap;
    t.remote_address = std::string(post.remote_address);
    t.context = post.context;
    t.hashMechanism = 2;
    return t;
  };
  std::vector<kong_log> logs;
  std::string err;
  // Each parsed log holds about its share of the body.
  auto share = [&] { return post.body.size() / std::max<size_t>(logs.size(), 1) + sizeof(logProcessTask); };
  if (!post.body.empty() && post.body[0] == '[') {
    LTrace(nullptr, "perform_client_ip_hash_distribution: Processing array of logs");
    if (!ParseKongLogsAt(KongParseSite::ClientIpList, post.body, logs, &err)) return err;
    if (logs.empty()) {
      LError(nullptr, "No logs found");
      return std::string("No logs found");
    }
    if (logs[0].Client_ip.empty()) {
      LError(nullptr, "ClientIP not found in the first log");
      return std::string("ClientIP not found in the first log");
    }
    for (auto& log : logs) {
      int w = hashStringToWorker(log.Client_ip, n);
      LTrace(nullptr, "ClientIP", log.Client_ip, " hashing to worker ", w);
      auto t = task_for(std::move(log));
      t.charged_bytes = share();
      OfferLogTask(w, std::move(t));
    }
    return std::nullopt;
  }
  LTrace(nullptr, "perform_client_ip_hash_distribution: Processing single log");
  if (!ParseKongLogsAt(KongParseSite::ClientIpSingle, post.body, logs, &err)) return err;
  LTrace(nullptr, "perform_client_ip_hash_distribution: ClientIP ", logs[0].Client_ip);
  if (logs[0].Client_ip.empty()) {
    LError(nullptr, "ClientIP not found in the log");
    return std::string("ClientIP not found in the log");
  }
  int w = hashStringToWorker(logs[0].Client_ip, n);
  LTrace(nullptr, "Enqueuing log with client ip ", logs[0].Client_ip, " to worker ", w);
  auto t = task_for(std::move(logs[0]));
  t.charged_bytes = share();
  OfferLogTask(w, std::move(t));
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> ChooseLogWorker(const LogPostFacts& post) {
  int n = LogWorkerCount();
  for (HashMechanism m : TrafficDistributionPriority()) {
    switch (m) {
      case HashMechanism::QueueHashHeader: {
        if (post.queue_hash_header.empty()) break;
        LTrace(nullptr, "Using queue hash header for distribution: ", post.queue_hash_header);
        int64_t v = 0;
        auto r = std::from_chars(post.queue_hash_header.data(),
                                 post.queue_hash_header.data() + post.queue_hash_header.size(), v);
        if (r.ec != std::errc() || r.ptr != post.queue_hash_header.data() + post.queue_hash_header.size()) {
          LError(nullptr, "Failed to convert queue hash header to integer, err: ", "strconv.Atoi: parsing \"",
                 post.queue_hash_header, "\": invalid syntax");
          break;
        }
        if (v < 0) {
          LError(nullptr, "Negative queue hash header passed over: ", v);
          break;
        }
        Inc(TrafficStats.QueueHashHeaderDistributionCount);
        return std::make_pair(static_cast<int>(v % n), 0);
      }
      case HashMechanism::SensorIpAddr: {
        std::string_view addr = post.remote_address.substr(0, post.remote_address.find(':'));
        if (addr.empty()) break;
        LTrace(nullptr, "Using sensor ip addr for distribution: ", addr);
        Inc(TrafficStats.SensorIPAddrDistributionCount);
        return std::make_pair(hashStringToWorker(addr, n), 1);
      }
      case HashMechanism::ClientIpAddr: {
        LTrace(nullptr, "Using client ip addr for distribution");
        if (auto err = perform_client_ip_hash_distribution(post, n)) {
          LError(nullptr, "Failed to perform client ip hash distribution, err: ", *err);
          Inc(TrafficStats.MergedLogClientIPHashDistributionFailed);
          break;
        }
        LTrace(nullptr, "Successfully pushed the logs to the queue based on client IP address");
        Inc(TrafficStats.ClientIPAddrDistributionCount);
        return std::nullopt;
      }
      case HashMechanism::RoundRobin: {
        if (g_global_bola.load() || g_global_identity.load()) break;
        uint64_t c = g_rotation.fetch_add(1, std::memory_order_relaxed);
        Inc(TrafficStats.RoundRobinDistributionCount);
        return std::make_pair(static_cast<int>(c % static_cast<uint64_t>(n)), 3);
      }
    }
  }
  LTrace(nullptr, "No hash matched for distribution");
  Inc(TrafficStats.NoHashMatchedDistributionCount);
  return std::make_pair(0, 0);
}

void setAppBolaFlag(const std::string& app) {
  std::lock_guard g(g_flags_mu);
  g_bola[app] = true;
  LTrace(nullptr, "Setting BOLA flag for app:", app);
  if (!g_global_bola.exchange(true)) LTrace(nullptr, "Setting global BOLA flag");
}

void resetAppBolaFlag(const std::string& app) {
  std::lock_guard g(g_flags_mu);
  g_bola[app] = false;
  LTrace(nullptr, "Resetting BOLA flag for app:", app);
  bool any = AnyMarked(g_bola);
  g_global_bola.store(any);
  if (!any) LTrace(nullptr, "Resetting global BOLA flag");
}

void setAppIdentityFlag(const std::string& app) {
  std::lock_guard g(g_flags_mu);
  g_identity[app] = true;
  LTrace(nullptr, "Setting Identity flag for app:", app);
  if (!g_global_identity.exchange(true)) LTrace(nullptr, "Setting global Identity flag");
}

void resetAppIdentityFlag(const std::string& app) {
  std::lock_guard g(g_flags_mu);
  g_identity[app] = false;
  LTrace(nullptr, "Resetting Identity flag for app:", app);
  bool any = AnyMarked(g_identity);
  g_global_identity.store(any);
  if (!any) LTrace(nullptr, "Resetting global Identity flag");
}

}  // namespace dorrik
