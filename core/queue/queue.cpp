#include "core/queue/queue.h"

#include <algorithm>
#include <chrono>

#include "core/log/log.h"
#include "core/queue/queue_limits.h"
#include "core/queue/record_returns.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_record.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

std::atomic<t_queue*> g_saas{nullptr};
std::atomic<t_queue*> g_log{nullptr};
std::atomic<t_queue*> g_pii{nullptr};

uint64_t Relaxed(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }
void Bump(std::atomic<uint64_t>& a, uint64_t n) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);  // under mu_
}
void Lower(std::atomic<uint64_t>& a, uint64_t n) {
  a.store(a.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);  // under mu_
}

}  // namespace

bool t_queue::Refused() {
  if (!SaasEnqueueEnabled) {
    Inc(QueueStats.MsgLostEnvMissing);
    return true;
  }
  if (undrained_.load(std::memory_order_relaxed)) {
    Inc(SaasStats.SaasQueingBypass);
    return true;
  }
  return false;
}

void t_queue::Push(EncodedQueueMsg&& m, bool stamp) {
  const uint32_t step = wake_step_.load(std::memory_order_relaxed);
  const uint64_t bound = QueueHoldingBytes();  // read before the lock, as the step is
  bool wake = false;
  // Culled for the byte bound; released after the lock. Empty, and so
  // never allocated, while the queue is within its bound.
  std::vector<EncodedQueueMsg> dropped;
  {
    std::lock_guard g(mu_);
    Bump(enqueue_count_, 1);
    if (stamp && stampSequence) {
      m.Sequence = Relaxed(seq_no_);
      Bump(seq_no_, 1);
    }
    if (bound == 0 || Relaxed(msg_bytes_) + Relaxed(held_bytes_) + m.Bytes <= bound ||
        MakeRoomLocked(m, bound, dropped)) {
      if (count_ == slots_.size()) GrowLocked();
      Bump(msg_bytes_, m.Bytes);
      slots_[(head_ + count_) % slots_.size()] = std::move(m);
      ++count_;
      msg_count_.fetch_add(1, std::memory_order_relaxed);
      wake = step != 0 && count_ % step == 0;
    }
  }
  if (!dropped.empty()) {
    const uint64_t n = dropped.size();
    dropped.clear();
    NoteCulled(n, n);
  }
  if (wake)
    if (auto* w = waker_.load(std::memory_order_acquire)) w();
}

bool t_queue::MakeRoomLocked(EncodedQueueMsg& m, uint64_t bound, std::vector<EncodedQueueMsg>& dropped) {
  bool fits = m.Bytes <= bound;
  if (!fits) {
    // Culling the queue would not make room: the older elements stay.
    dropped.push_back(std::move(m));
  } else {
    while (count_ != 0 && Relaxed(msg_bytes_) + Relaxed(held_bytes_) + m.Bytes > bound)
      dropped.push_back(PopOldestLocked());
    msg_count_.fetch_sub(dropped.size(), std::memory_order_relaxed);
    // What the consumers hold leaves no room even in an empty queue.
    if (Relaxed(msg_bytes_) + Relaxed(held_bytes_) + m.Bytes > bound) {
      dropped.push_back(std::move(m));
      fits = false;
    }
  }
  Bump(dequeue_count_, dropped.size());
  Bump(culled_count_, dropped.size());
  Bump(byte_culled_count_, dropped.size());
  return fits;
}

void t_queue::GrowLocked() {
  std::vector<EncodedQueueMsg> bigger(std::max<size_t>(16, slots_.size() * 2));
  for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  slots_.swap(bigger);
  head_ = 0;
}

EncodedQueueMsg t_queue::PopOldestLocked() {
  EncodedQueueMsg& slot = slots_[head_];
  EncodedQueueMsg m = std::move(slot);
  slot = EncodedQueueMsg{};  // nothing of the element stays behind in the ring
  head_ = (head_ + 1) % slots_.size();
  --count_;
  Lower(msg_bytes_, m.Bytes);
  return m;
}

bool t_queue::enqueueNormalizedMsg(std::shared_ptr<const NormalizedMsgInfo> record, uint64_t bytes) {
  if (Refused()) return false;
  EncodedQueueMsg m;
  m.msgType = kQueueMsgNormalized;
  m.normalizedMsg = std::move(record);
  m.Bytes = bytes;
  ReturnBox* box = ReturnBox::ForThisThread();
  m.maker = box;
  Push(std::move(m), true);
  Inc(QueueStats.EnqueueCountNormalizedMsg);
  box->LetGo();
  return true;
}

bool t_queue::enqueue_(int msgType, std::shared_ptr<const std::string> payload, std::string app) {
  if (Refused()) return false;
  EncodedQueueMsg m;
  m.msgType = msgType;
  m.Bytes = (payload ? payload->size() : 0) + app.size();
  m.msg = std::move(payload);
  m.App = std::move(app);
  Push(std::move(m), false);
  return true;
}

bool t_queue::OverloadedAt(uint64_t n) const {
  const uint64_t w = QueueWatermark();
  const uint64_t c = QueueHoldingCap();
  if (w != 0 && w < c && n > w) return true;
  return checkOverflow_.load(std::memory_order_relaxed) && c != 0 && n >= c;
}

bool t_queue::isQOverloaded() const { return OverloadedAt(MsgCount()); }

bool t_queue::checkAndHandleQOverload() {
  if (!isQOverloaded()) return false;  // the common case takes no lock
  // A tenth of the cap, truncated; at least one element, so that a cap
  // below 10 does not empty the whole queue.
  auto share = std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(QueueHoldingCap()) * QueueCullFraction), 1);
  std::deque<EncodedQueueMsg> dropped;  // released after the lock
  {
    // The test is made again under the lock, so that consumers waking
    // together cull once between them and not once each.
    std::lock_guard g(mu_);
    if (!OverloadedAt(count_)) return false;
    DropOldestLocked(share, dropped);
  }
  NoteCulled(dropped.size());
  return true;
}

uint64_t t_queue::DropOldestLocked(uint64_t n, std::deque<EncodedQueueMsg>& dropped) {
  uint64_t count = 0;
  while (count_ != 0) {
    dropped.push_back(PopOldestLocked());
    if (++count == n) break;
  }
  msg_count_.fetch_sub(count, std::memory_order_relaxed);
  Bump(dequeue_count_, count);
  Bump(culled_count_, count);
  return count;
}

uint64_t t_queue::dequeueFlush(uint64_t n) {
  if (MsgCount() == 0) return 0;
  std::deque<EncodedQueueMsg> dropped;  // released after the lock
  uint64_t count = 0;
  {
    std::lock_guard g(mu_);
    count = DropOldestLocked(n, dropped);
  }
  NoteCulled(count);
  return count;
}

// Culled records are lost for good, so each cull is logged; a queue that
// keeps overflowing gets one line a second with the counts summed.
void t_queue::NoteCulled(uint64_t count, uint64_t by_bytes) {
  if (count == 0) return;
  // The byte culls first, so that a line that takes the culls takes them too.
  if (by_bytes != 0) unlogged_byte_culls_.fetch_add(by_bytes, std::memory_order_relaxed);
  unlogged_culls_.fetch_add(count, std::memory_order_release);
  ReportCulls(false);
}

void t_queue::ReportCulls(bool now) {
  ReportGivenUp(now);
  if (unlogged_culls_.load(std::memory_order_relaxed) == 0) return;
  uint64_t n = 0, by_bytes = 0;
  {
    std::lock_guard g(cull_log_mu_);
    auto t = std::chrono::steady_clock::now();
    if (!now && last_cull_log_ != std::chrono::steady_clock::time_point{} &&
        t - last_cull_log_ < std::chrono::seconds(1))
      return;
    n = unlogged_culls_.exchange(0, std::memory_order_acquire);
    if (n == 0) return;
    by_bytes = unlogged_byte_culls_.exchange(0, std::memory_order_relaxed);
    last_cull_log_ = t;
  }
  if (by_bytes == 0) {
    LError(nullptr, "QUEUE: ", Name, " overloaded, culled the oldest ", n, " elements; ", CulledQueueMsgCount(),
           " culled since start");
  } else {
    LError(nullptr, "QUEUE: ", Name, " overloaded, culled the oldest ", n, " elements (", by_bytes,
           " of them to keep within ", QueueHoldingBytes(), " bytes); ", CulledQueueMsgCount(),
           " culled since start");
  }
}

t_queue::Bulk t_queue::dequeue_bulk(uint32_t n, bool hold) {
  checkAndHandleQOverload();
  Bulk out;
  const uint64_t hint = MsgCount();
  if (hint == 0) return out;
  if (n == 0) n = 1;
  out.msgs.reserve(std::min<uint64_t>(n, hint));
  std::lock_guard g(mu_);
  while (count_ != 0 && out.msgs.size() < n) {
    out.msgs.push_back(PopOldestLocked());
    out.bytes += out.msgs.back().Bytes;
  }
  if (hold) held_bytes_.fetch_add(out.bytes, std::memory_order_relaxed);
  out.taken = static_cast<uint32_t>(out.msgs.size());
  out.left = msg_count_.fetch_sub(out.taken, std::memory_order_relaxed) - out.taken;
  Bump(dequeue_count_, out.taken);
  return out;
}

void t_queue::Release(uint64_t bytes) {
  if (bytes != 0) held_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void t_queue::failedMsg(uint64_t count) {
  send_msg_failed_.fetch_add(1, std::memory_order_relaxed);
  send_logs_failed_.fetch_add(count, std::memory_order_relaxed);
  // The elements first, so that a line that takes the upload takes them too.
  unlogged_failed_elements_.fetch_add(count, std::memory_order_relaxed);
  unlogged_failed_.fetch_add(1, std::memory_order_release);
  ReportGivenUp(false);
}

// Uploads given up are lost like culled elements: each is said, with what
// it held, and a destination that fails every send is summed once a second.
void t_queue::ReportGivenUp(bool now) {
  if (unlogged_failed_.load(std::memory_order_relaxed) == 0) return;
  uint64_t uploads = 0, elements = 0;
  {
    std::lock_guard g(cull_log_mu_);
    auto t = std::chrono::steady_clock::now();
    if (!now && last_failed_log_ != std::chrono::steady_clock::time_point{} &&
        t - last_failed_log_ < std::chrono::seconds(1))
      return;
    uploads = unlogged_failed_.exchange(0, std::memory_order_acquire);
    if (uploads == 0) return;
    elements = unlogged_failed_elements_.exchange(0, std::memory_order_relaxed);
    last_failed_log_ = t;
  }
  LError(nullptr, "QUEUE: ", Name, " dropped ", uploads, uploads == 1 ? " upload of " : " uploads of ", elements,
         " records after failed sends; ", SendMsgFailed(), " uploads of ", SendLogsFailed(),
         " records dropped since start");
}

uint64_t t_queue::EnqueueCount() const { return Relaxed(enqueue_count_); }
uint64_t t_queue::DequeueCount() const { return Relaxed(dequeue_count_); }
uint64_t t_queue::CulledQueueMsgCount() const { return Relaxed(culled_count_); }
uint64_t t_queue::ByteCulledQueueMsgCount() const { return Relaxed(byte_culled_count_); }
uint64_t t_queue::SeqNo() const { return Relaxed(seq_no_); }

void t_queue::AppendJson(std::string& out) const {
  stats::ObjectWriter w(out);
  if (!Name.empty()) w.Key("Name").append("\"").append(Name).append("\"");
  w.Number("MsgCount", MsgCount());
  w.Number("MsgBytes", MsgBytes());
  w.Number("HeldBytes", HeldBytes());
  w.Number("EnqueueCount", EnqueueCount());
  w.Number("DequeueCount", DequeueCount());
  w.Number("CulledQueueMsgCount", CulledQueueMsgCount());
  w.Number("ByteCulledQueueMsgCount", ByteCulledQueueMsgCount());
  // SendFailedCounter is never raised, and Phase2ModuleList never set: both
  // are always left out.
  w.Number("SendMsgFailed", SendMsgFailed());
  w.Number("SendLogsFailed", SendLogsFailed());
  w.Number("SeqNo", SeqNo());
  w.Close();
}

std::unique_ptr<t_queue> create_queue(std::string name) { return std::make_unique<t_queue>(std::move(name)); }

t_queue* SaasConnectorQueue() { return g_saas.load(std::memory_order_acquire); }
t_queue* LogConnectorQueue() { return g_log.load(std::memory_order_acquire); }
t_queue* PIIConnectorQueue() { return g_pii.load(std::memory_order_acquire); }

void ReportQueueCulls(bool now) {
  for (auto* slot : {&g_saas, &g_log, &g_pii})
    if (t_queue* q = slot->load(std::memory_order_acquire)) q->ReportCulls(now);
}

void InstallQueue(const std::string& name, bool sequence_stamping) {
  std::atomic<t_queue*>* slot = name == "SAAS_CONNECTOR_QUEUE"  ? &g_saas
                                : name == "LOG_CONNECTOR_QUEUE" ? &g_log
                                : name == "PII_CONNECTOR_QUEUE" ? &g_pii
                                                                : nullptr;
  if (slot == nullptr) {
    LError(nullptr, "create_queue: unknown queue ", name);
    return;
  }
  auto q = create_queue(name);
  q->stampSequence = sequence_stamping;
  if (slot == &g_saas && ControllerMode == ControllerModeType::DebugMirrored) q->setUndrained();
  // The queues live until the process ends; a second install (tests) keeps
  // the first queue alive for tasks that still hold it.
  static std::mutex installed_mu;
  // Never destroyed: detached connector threads may use a queue until exit.
  static auto* installed = new std::vector<std::unique_ptr<t_queue>>();
  std::lock_guard g(installed_mu);
  slot->store(q.get(), std::memory_order_release);
  installed->push_back(std::move(q));
}

}  // namespace dorrik
