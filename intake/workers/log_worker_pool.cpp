#include "intake/workers/log_worker_pool.h"

#include <array>
#include <atomic>
#include <charconv>
#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/http/io.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"
#include "core/startup/processors.h"
#include "core/sync/adaptive_mutex.h"
#include "core/sync/batch_scheduling.h"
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
LogTaskProcessor g_processor = processLogData;

// One worker's queue: its tasks in arrival order, and whether a thread of
// the pool has it in hand (waiting in the run list or being served), so
// that one thread at a time serves it and its tasks run in queue order.
// Each queue has cache lines of its own: the I/O threads push to one while
// a worker pops from its neighbour, on another processor.
class alignas(64) TaskQueue {
 public:
  explicit TaskQueue(size_t capacity) : capacity_(capacity) {}
  // False when full. `schedule` comes back true when the queue had no
  // thread and now must be put on the run list by the caller.
  bool TryPush(logProcessTask&& t, bool& schedule) {
    std::lock_guard g(mu_);
    if (count_ >= capacity_) return false;
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(t);
    ++count_;
    schedule = !scheduled_;
    scheduled_ = true;
    return true;
  }
  // Takes the oldest task; false when the queue is empty, which also gives
  // the queue up: the next push schedules it again.
  bool TryPop(logProcessTask& out) {
    std::lock_guard g(mu_);
    if (count_ == 0) {
      scheduled_ = false;
      return false;
    }
    logProcessTask& slot = slots_[head_];
    out = std::move(slot);
    slot = logProcessTask{};  // nothing of the task stays behind in the ring
    head_ = (head_ + 1) % slots_.size();
    --count_;
    g_processing.fetch_add(1);  // under the lock: never idle between pop and work
    return true;
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return count_;
  }
  // Calls `f` with each queued task, oldest first, under the lock.
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < count_; ++i) f(static_cast<const logProcessTask&>(slots_[(head_ + i) % slots_.size()]));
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
  // Held for a push or a pop of the ring, a fraction of a microsecond,
  // by the I/O thread that queues and the thread that serves: spun on
  // briefly rather than slept on, as a sleep and its wake-up cost far more
  // than the section.
  AdaptiveMutex mu_;
  // The queued tasks, oldest at head_: a ring whose slots are reused, so a
  // push allocates nothing once the ring has grown to the load's depth
  // (a deque of tasks this large allocated and freed a block per task).
  std::vector<logProcessTask> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool scheduled_ = false;
};

// The worker queues and the threads that serve them. There are as many
// threads as queues, but a thread is not tied to a queue: a queue that
// gets work goes on a run list, and a thread that is already awake takes
// it when it is done with what it holds. A sleeping thread is woken only
// when no thread is awake to take it, or when the queue at the front of
// the list has waited longer than a hand-off: under a light load one or
// two threads serve every queue and a burst of posts costs one wake-up,
// where a thread per queue slept and was woken for nearly every post.
// Under load the list backs up and every thread wakes, as before.
//
// What the threads run is unchanged: each task runs with its own queue's
// index, one task of a queue at a time and in queue order (a queue is on
// the run list or in one thread's hands, never both, and the hand-over
// goes through the locks).
class WorkerPool {
 public:
  WorkerPool(int n, size_t capacity) : ready_(static_cast<size_t>(n)), ready_since_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) queues_.push_back(std::make_unique<TaskQueue>(capacity));
    for (int i = 0; i < n; ++i) threads_.push_back(std::make_unique<ThreadState>());
    parked_.reserve(static_cast<size_t>(n));
  }

  int size() const { return static_cast<int>(queues_.size()); }
  TaskQueue& queue(int i) { return *queues_[static_cast<size_t>(i)]; }

  bool Offer(int i, logProcessTask&& t) {
    bool schedule = false;
    if (!queue(i).TryPush(std::move(t), schedule)) return false;
    if (schedule) {
      Schedule(i);
    } else if (ready_count_.load(std::memory_order_relaxed) != 0) {
      // Queues wait on the run list: make sure no thread stuck in a long
      // task holds them up while another sleeps.
      ThreadState* wake;
      {
        std::lock_guard g(mu_);
        wake = WakeIfNeeded();
      }
      Wake(wake);
    }
    return true;
  }

  // The body of thread `self`.
  void logProcessorWorker(int self) {
    ThreadState& me = *threads_[static_cast<size_t>(self)];
    int q = Take(me);
    for (;;) {
      logProcessTask t;
      if (!queue(q).TryPop(t)) {  // given up: the next push schedules it again
        q = Take(me);
        continue;
      }
      me.busy_since_ns.store(NowNs(), std::memory_order_relaxed);
      Inc(DataplaneWorkerQueueStats.PerWorker(q).DequeueCount);
      if (t.run) http::RunGuarded(t.run);  // logged as on the general pool; the worker goes on
      else if (g_processor) g_processor(t, q, t.hashMechanism);
      const uint64_t charged = t.charged_bytes;
      t = logProcessTask{};  // the body is freed before the budget says so
      g_bytes.fetch_sub(charged);
      g_processing.fetch_sub(1);
      me.busy_since_ns.store(0, std::memory_order_relaxed);
      // Other queues wait: this one goes to the back of the list, so one
      // busy queue cannot hold the others up.
      if (ready_count_.load(std::memory_order_relaxed) != 0) q = Rotate(q);
    }
  }

 private:
  // How long a queue may wait on the list for a thread that is awake
  // before a sleeping one is woken for it: some thirty posts' time, so a
  // burst (a gateway's workers flushing their logs together) is served by
  // the threads already running, and a backlog is not. Waking a thread
  // costs the waker tens of microseconds on a virtual machine, more than
  // a post's processing: with a quarter of this, bursts of 32 posts woke
  // three threads each.
  static constexpr int64_t kHandOffNs = 1'000'000;
  // A task running longer than this no longer counts its thread as one
  // that will soon take a waiting queue.
  static constexpr int64_t kStalledNs = 1'000'000;
  static constexpr std::chrono::milliseconds kWatchPeriod{20};

  // A thread sleeps on a futex of its own rather than a condition
  // variable: glibc marks the mutex contended when a condition wait takes it
  // back, so every wake-up also cost a futex wake-up on the next unlock.
  struct alignas(64) ThreadState {  // written by its thread between tasks: a line of its own
    std::atomic<uint32_t> wake{0};           // set by the waker; slept on
    std::atomic<int64_t> busy_since_ns{0};   // the running task's start; 0 between tasks
    bool parked = false;                     // under mu_
  };

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void Schedule(int i) {
    ThreadState* wake;
    {
      std::lock_guard g(mu_);
      PushReady(i);
      wake = WakeIfNeeded();
    }
    Wake(wake);
  }

  // Puts `held` at the back of the run list and takes the front; wakes a
  // sleeping thread when the list has backed up.
  int Rotate(int held) {
    ThreadState* wake;
    int next;
    {
      std::lock_guard g(mu_);
      if (ready_n_ == 0) return held;
      PushReady(held);
      next = PopReady();
      wake = WakeIfNeeded();
    }
    Wake(wake);
    return next;
  }

  // The next queue to serve; sleeps while there is none.
  int Take(ThreadState& me) {
    std::unique_lock g(mu_);
    while (ready_n_ == 0) {
      me.parked = true;
      me.wake.store(0, std::memory_order_relaxed);
      parked_.push_back(&me);
      // While another thread is awake, WakeIfNeeded may count on it for a
      // waiting queue and it may then stay in a long task; one sleeping
      // thread looks again now and then, so such a queue waits a bounded time.
      const bool watch = watcher_ == nullptr && parked_.size() < threads_.size();
      if (watch) watcher_ = &me;
      g.unlock();
      // The waker takes this thread off parked_ and sets the word under
      // the lock, then wakes it after letting the lock go: a wake-up before
      // the sleep returns at once.
      if (watch) {
        FutexWaitFor(me.wake, 0, kWatchPeriod);
      } else {
        while (me.wake.load(std::memory_order_acquire) == 0) FutexWait(me.wake, 0);
      }
      g.lock();
      if (watcher_ == &me) watcher_ = nullptr;
      if (me.parked) {  // the watch ran out: still on parked_
        parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
        me.parked = false;
      }
    }
    return PopReady();
  }

  // Under mu_: picks the thread that went to sleep last (its caches are
  // the warmest) when no awake thread will take the waiting queues soon.
  // The pick is taken off parked_ here and woken by the caller (Wake) once
  // it has let mu_ go: woken under the lock, it found mu_ still held and
  // slept on it at once, and the unlock then cost a second wake-up.
  ThreadState* WakeIfNeeded() {
    if (parked_.empty() || ready_n_ == 0) return nullptr;
    const int64_t now = NowNs();
    bool available = false;
    for (auto& t : threads_) {
      if (t->parked) continue;
      const int64_t since = t->busy_since_ns.load(std::memory_order_relaxed);
      if (since == 0 || now - since <= kStalledNs) available = true;
    }
    if (available && now - ready_since_[ready_head_] <= kHandOffNs) return nullptr;
    ThreadState* t = parked_.back();
    parked_.pop_back();
    t->parked = false;
    t->wake.store(1, std::memory_order_release);
    return t;
  }
  // Not under mu_. The thread may have woken by itself meanwhile (its
  // watch ran out) and gone back to sleep: it then wakes spuriously, sees
  // its word unset and sleeps again.
  //
  // Offered from a handler on an I/O thread, the wake-up waits for the end
  // of what that thread's read brought (http::DeferToIoBatchEnd; a lend's
  // wait at most): woken at the first post, the thread ran at once on an
  // idle processor, took that post and slept again before the next, so a
  // read of a few posts cost a wake-up each. The thread is off parked_
  // already, so no other is woken for the queues meanwhile.
  static void Wake(ThreadState* t) {
    if (!t) return;
    if (http::DeferToIoBatchEnd(&WakeNow, t)) return;
    WakeNow(t);
  }
  static void WakeNow(void* t) { FutexWake(static_cast<ThreadState*>(t)->wake); }

  // Under mu_. Each queue is on the list at most once, so it never overflows.
  void PushReady(int i) {
    const size_t at = (ready_head_ + ready_n_) % ready_.size();
    ready_[at] = i;
    ready_since_[at] = NowNs();
    ++ready_n_;
    ready_count_.store(ready_n_, std::memory_order_relaxed);
  }
  int PopReady() {
    const int i = ready_[ready_head_];
    ready_head_ = (ready_head_ + 1) % ready_.size();
    --ready_n_;
    ready_count_.store(ready_n_, std::memory_order_relaxed);
    return i;
  }

  std::vector<std::unique_ptr<TaskQueue>> queues_;
  std::vector<std::unique_ptr<ThreadState>> threads_;
  // Short sections (the run list, the sleepers) taken by every I/O thread
  // that queues to an idle queue and by every worker between tasks: spun
  // on, like the queues' locks.
  AdaptiveMutex mu_;
  std::vector<int> ready_;  // the run list, a ring of queue indices
  std::vector<int64_t> ready_since_;  // when each went on it
  size_t ready_head_ = 0;
  size_t ready_n_ = 0;
  std::atomic<size_t> ready_count_{0};  // ready_n_, for a look without the lock
  std::vector<ThreadState*> parked_;    // sleeping threads, the last to sleep at the back
  ThreadState* watcher_ = nullptr;      // the one of them that sleeps with a time-out
};

// The current pool. Its threads hold it too, so a pool rebuilt by a test
// never destroys what a thread waits on; the pointer itself outlives the
// process's static destructors, as the detached threads do.
std::shared_ptr<WorkerPool>& g_pool = *new std::shared_ptr<WorkerPool>();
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


void BuildPool(int n, size_t capacity, bool run, uint64_t queue_bytes) {
  g_bytes.store(0);
  g_byte_budget.store(queue_bytes);
  if (!DataplaneWorkerQueueStats.Exists()) DataplaneWorkerQueueStats.Init(static_cast<size_t>(n));
  // Every queue exists before the first thread starts.
  auto pool = std::make_shared<WorkerPool>(n, capacity);
  g_pool = pool;
  if (!run) return;
  for (int i = 0; i < n; ++i) LError(nullptr, "Created log processor queue index:", i);
  for (int i = 0; i < n; ++i) {
    std::thread([i, pool] {
      SetThreadName("dk-logw", i);
      AskBatchScheduling();
      pool->logProcessorWorker(i);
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

int LogWorkerCount() { return g_pool ? g_pool->size() : 0; }

size_t LogWorkerQueueLength(int worker) {
  if (worker < 0 || worker >= LogWorkerCount()) throw std::out_of_range("log worker index");
  return g_pool->queue(worker).Size();
}

uint64_t LogWorkerBytesPending() { return g_bytes.load(); }

namespace {

// The logs a posted body holds: the members of a JSON list, else one. A
// scan for the list's top-level commas, outside strings, without parsing.
uint64_t LogsInBody(std::string_view body) {
  size_t at = body.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return 0;
  if (body[at] != '[') return 1;
  uint64_t commas = 0;
  int depth = 0;
  bool in_string = false, escaped = false, any = false;
  for (size_t i = at; i < body.size(); ++i) {
    const char ch = body[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case '"': in_string = true; any = true; break;
      case '[': case '{':
        if (depth++ > 0) any = true;
        break;
      case ']': case '}':
        if (--depth == 0) return any ? commas + 1 : 0;
        break;
      case ',':
        if (depth == 1) ++commas;
        break;
      case ' ': case '\t': case '\r': case '\n': break;
      default: any = true;
    }
  }
  return any ? commas + 1 : 0;  // cut short: what it holds so far
}

}  // namespace

uint64_t LogWorkerRecordsQueued() {
  uint64_t n = 0;
  for (int i = 0; i < LogWorkerCount(); ++i)
    g_pool->queue(i).ForEach([&](const logProcessTask& t) { n += t.run || t.klog ? 1 : LogsInBody(t.body); });
  return n;
}

size_t LogWorkerTasksInHand() { return static_cast<size_t>(std::max(0, g_processing.load())); }

size_t LogWorkerTasksPending() {
  size_t n = static_cast<size_t>(std::max(0, g_processing.load()));
  for (int i = 0; i < LogWorkerCount(); ++i) n += g_pool->queue(i).Size();
  return n;
}

bool WaitLogWorkersIdle(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The queues first: a pop empties its queue and counts its task as in
  // hand under one lock, so once every queue reads empty, a task taken off
  // one shows in g_processing. Read the other way round, a task popped
  // between the two reads would be in neither.
  auto idle = [] {
    for (int i = 0; i < LogWorkerCount(); ++i)
      if (g_pool->queue(i).Size() != 0) return false;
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
      g_pool->Offer(worker, std::move(task))) {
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

DistributionStep NextDistributionStep(const HashMechanismList& priority, size_t from,
                                      std::string_view queue_hash_header, std::string_view remote_address) {
  DistributionStep step;
  for (size_t i = from; i < priority.size(); ++i) {
    switch (priority[i]) {
      case HashMechanism::QueueHashHeader: {
        if (queue_hash_header.empty()) break;
        auto parsed = settings::ParseDecimal(queue_hash_header, nullptr, settings::PlusSign::Refused);
        if (parsed && *parsed >= 0) {
          step.index = i;
          step.taker = HashMechanism::QueueHashHeader;
          step.queue_hash = *parsed;
          return step;
        }
        step.header_passed_over = true;
        break;
      }
      case HashMechanism::SensorIpAddr: {
        std::string_view addr = remote_address.substr(0, remote_address.find(':'));
        if (addr.empty()) break;
        step.index = i;
        step.taker = HashMechanism::SensorIpAddr;
        step.sensor_address = addr;
        return step;
      }
      case HashMechanism::ClientIpAddr:
        step.index = i;
        step.taker = HashMechanism::ClientIpAddr;
        return step;
      case HashMechanism::RoundRobin:
        if (g_global_bola.load() || g_global_identity.load()) break;
        step.index = i;
        step.taker = HashMechanism::RoundRobin;
        return step;
    }
  }
  step.index = priority.size();
  return step;
}

std::optional<std::pair<int, int>> ChooseLogWorker(const LogPostFacts& post) {
  const int n = LogWorkerCount();
  const HashMechanismList priority = TrafficDistributionPriority();
  for (size_t from = 0; from < priority.size();) {
    const DistributionStep step = NextDistributionStep(priority, from, post.queue_hash_header, post.remote_address);
    if (step.header_passed_over) {
      // Said as it is passed over; parsed again only for the reason.
      LTrace(nullptr, "Using queue hash header for distribution: ", post.queue_hash_header);
      std::string err;
      auto parsed = settings::ParseDecimal(post.queue_hash_header, &err, settings::PlusSign::Refused);
      if (!parsed)
        LError(nullptr, "Failed to convert queue hash header to integer, err: ", err);
      else
        LError(nullptr, "Negative queue hash header passed over: ", *parsed);
    }
    if (!step.taker) break;
    switch (*step.taker) {
      case HashMechanism::QueueHashHeader:
        LTrace(nullptr, "Using queue hash header for distribution: ", post.queue_hash_header);
        Inc(TrafficStats.QueueHashHeaderDistributionCount);
        return std::make_pair(static_cast<int>(step.queue_hash % n), 0);
      case HashMechanism::SensorIpAddr:
        LTrace(nullptr, "Using sensor ip addr for distribution: ", step.sensor_address);
        Inc(TrafficStats.SensorIPAddrDistributionCount);
        return std::make_pair(hashStringToWorker(step.sensor_address, n), 1);
      case HashMechanism::ClientIpAddr:
        LTrace(nullptr, "Using client ip addr for distribution");
        if (auto err = perform_client_ip_hash_distribution(post, n)) {
          LError(nullptr, "Failed to perform client ip hash distribution, err: ", *err);
          Inc(TrafficStats.MergedLogClientIPHashDistributionFailed);
          break;  // the mechanisms after it are tried
        }
        LTrace(nullptr, "Successfully pushed the logs to the queue based on client IP address");
        Inc(TrafficStats.ClientIPAddrDistributionCount);
        return std::nullopt;
      case HashMechanism::RoundRobin: {
        uint64_t c = g_rotation.fetch_add(1, std::memory_order_relaxed);
        Inc(TrafficStats.RoundRobinDistributionCount);
        return std::make_pair(static_cast<int>(c % static_cast<uint64_t>(n)), 3);
      }
    }
    from = step.index + 1;
  }
  LTrace(nullptr, "No hash matched for distribution");
  Inc(TrafficStats.NoHashMatchedDistributionCount);
  return std::make_pair(0, 0);
}

bool ChoiceParsesBody(std::string_view queue_hash_header, std::string_view remote_address) {
  return NextDistributionStep(TrafficDistributionPriority(), 0, queue_hash_header, remote_address).taker ==
         HashMechanism::ClientIpAddr;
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
