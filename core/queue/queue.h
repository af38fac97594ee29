// The record queues between the producers of upload traffic and the
// connector tasks that send it.
//
// A queue is a FIFO under one mutex. Producers add elements with
// `enqueueNormalizedMsg` (records) or `enqueue_` (statistics, relay records,
// heartbeats). Connector tasks take elements off with `dequeue_bulk`, which
// first culls the oldest tenth of the holding cap when the queue is
// overloaded: the count of elements is bounded on the consumers' side.
//
// The bytes the elements hold are bounded on the producers' side: each
// element is weighed once, when it is added (a record by the weight its
// producer gives, ApproxHeldBytes; a payload by its length), and an element
// that takes the queue's total past the byte bound (MAX_SAAS_QUEUE_HOLDING_BYTES)
// culls the oldest until the total fits again. An element heavier than
// the whole bound is culled itself, at once, and the queue keeps what it
// held. What a consumer took with `dequeue_bulk(n, true)` still weighs
// against the bound until it gives it back with `Release`: a record being
// encoded or sent is held in memory as much as one waiting, so a slow or
// stuck destination cannot let fifty tasks hold batches beside a full
// queue. When the taken weight alone leaves no room, the newcomer is
// culled. Either way the elements are counted as culled, in
// CulledQueueMsgCount and in ByteCulledQueueMsgCount, and logged as the
// count culls are.
//
//   auto q = create_queue("SAAS_CONNECTOR_QUEUE");
//   q->stampSequence = true;                 // before any producer runs
//   q->enqueueNormalizedMsg(record, bytes);  // shared, read-only from here
//   auto bulk = q->dequeue_bulk(16);         // bulk.msgs.size() == bulk.taken
//
// Everything is refused (and counted in MsgLostEnvMissing) while
// SaasEnqueueEnabled is off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorrik {

struct NormalizedMsgInfo;  // record/normalized_msg_info.h
class ReturnBox;          // core/queue/record_returns.h

// Element types.
inline constexpr int kQueueMsgNormalized = 3;  // a traffic record
inline constexpr int kQueueMsgStats = 7;       // statistics JSON
inline constexpr int kQueueMsgRelay = 8;       // relay record JSON
inline constexpr int kQueueMsgRelayHB = 9;     // relay heartbeat

// One queue element, copied by value in and out.
struct EncodedQueueMsg {
  int msgType = 0;
  std::shared_ptr<const std::string> msg;                  // types 7 and 8
  std::shared_ptr<const NormalizedMsgInfo> normalizedMsg;  // type 3
  uint64_t Sequence = 0;  // type 3 on a stamping queue, else 0
  std::string App;
  // Type 3: the box of the thread that added the record, where a consumer
  // gives the record back once done with it (core/queue/record_returns.h).
  ReturnBox* maker = nullptr;
  // What the element weighs against the byte bound, noted when it was
  // added; the queue's byte total is the sum over its elements.
  uint64_t Bytes = 0;
};

// The share of the holding cap that one cull removes.
inline constexpr double QueueCullFraction = 0.1;

class t_queue {
 public:
  explicit t_queue(std::string name) : Name(std::move(name)) {}
  t_queue(const t_queue&) = delete;
  t_queue& operator=(const t_queue&) = delete;

  const std::string Name;
  // Number type-3 elements as they are added. Set by the creator before
  // any producer runs.
  bool stampSequence = false;

  // Adds a type-3 element weighing `bytes` (ApproxHeldBytes of the record;
  // 0 leaves it out of the byte bound); false when refused. Notes the
  // calling thread's return box with it, and lets go of the records given
  // back to that box. An element culled by the byte bound was added: true.
  bool enqueueNormalizedMsg(std::shared_ptr<const NormalizedMsgInfo> record, uint64_t bytes = 0);
  // Adds an element of any type with an optional payload, weighing the
  // payload's and the application's lengths; false when refused. Never
  // stamps.
  bool enqueue_(int msgType, std::shared_ptr<const std::string> payload, std::string app);

  struct Bulk {
    std::vector<EncodedQueueMsg> msgs;  // the elements taken, oldest first
    uint32_t taken = 0;                 // msgs.size()
    uint64_t left = 0;                  // MsgCount after the removal
    uint64_t bytes = 0;                 // the weights of the elements taken
  };
  // Culls when overloaded, then takes up to n elements in one lock hold.
  // A size of 0 is taken as 1. With `hold`, the weights taken stay counted
  // against the byte bound (HeldBytes) until given back with Release; the
  // caller then gives back every byte of bulk.bytes, element by element or
  // at once, however it is done with them.
  Bulk dequeue_bulk(uint32_t n, bool hold = false);
  // Gives back weight taken with dequeue_bulk(n, true).
  void Release(uint64_t bytes);
  // Drops up to n oldest elements (n == 0: all); answers how many.
  uint64_t dequeueFlush(uint64_t n);
  // Culls once when overloaded; true when it culled. The test and the cull
  // are one step under the lock: many consumers finding the queue over its
  // limit together cull it once.
  bool checkAndHandleQOverload();
  // Logs the culls and the given-up uploads (failedMsg) not yet logged
  // (error level, counts summed): at most once a second each unless `now`.
  // Both log themselves; the tick and the exit call this so that the last
  // ones are not left unsaid.
  void ReportCulls(bool now);
  // Over the policy's queue watermark, or (once a connector drains this
  // queue) at the holding cap.
  bool isQOverloaded() const;
  // Subjects the queue to the holding cap; called when a connector task
  // starts on it.
  void setCheckOverflow() { checkOverflow_.store(true, std::memory_order_relaxed); }
  // Calls `wake` (after letting go of the lock) each time an element added
  // brings the queue to a multiple of `step` elements: the connector tasks
  // draining the queue pause between drains, and this cuts one pause short
  // for every `step` elements that wait, instead of letting a pause's worth
  // of elements pile up for all tasks at once. A function pointer, so that
  // a connector may set it while producers run; step 0 or a null `wake`
  // wakes nothing.
  void setWaker(uint32_t step, void (*wake)()) {
    wake_step_.store(step, std::memory_order_relaxed);
    waker_.store(wake, std::memory_order_release);
  }
  // Counts one upload given up by a connector, of `count` elements (the
  // records of a batch, or 1), and logs it: at once when no such line was
  // written in the last second, else summed into the next one.
  void failedMsg(uint64_t count);
  // Refuses every element from now on, counted in SaasQueingBypass: for a
  // queue that no task will ever drain.
  void setUndrained() { undrained_.store(true, std::memory_order_relaxed); }

  // Counters, readable without the lock.
  uint64_t MsgCount() const { return msg_count_.load(std::memory_order_relaxed); }
  // The weights of the elements held now.
  uint64_t MsgBytes() const { return msg_bytes_.load(std::memory_order_relaxed); }
  // The weights taken by consumers and not yet given back.
  uint64_t HeldBytes() const { return held_bytes_.load(std::memory_order_relaxed); }
  uint64_t EnqueueCount() const;
  uint64_t DequeueCount() const;
  uint64_t CulledQueueMsgCount() const;
  // The part of CulledQueueMsgCount culled by the byte bound.
  uint64_t ByteCulledQueueMsgCount() const;
  uint64_t SeqNo() const;
  uint64_t SendMsgFailed() const { return send_msg_failed_.load(std::memory_order_relaxed); }
  uint64_t SendLogsFailed() const { return send_logs_failed_.load(std::memory_order_relaxed); }

  // The queue as the debug statistics show it; zero values left out.
  void AppendJson(std::string& out) const;

 private:
  bool Refused();
  void Push(EncodedQueueMsg&& m, bool stamp);
  // Culls for the byte bound when `m` would take the queue past it: `m`
  // itself when it outweighs the bound alone (answers false: not to be
  // added), else the oldest until `m` fits. The culled go to `dropped`.
  // mu_ held.
  bool MakeRoomLocked(EncodedQueueMsg& m, uint64_t bound, std::vector<EncodedQueueMsg>& dropped);
  bool OverloadedAt(uint64_t length) const;
  uint64_t DropOldestLocked(uint64_t n, std::deque<EncodedQueueMsg>& dropped);  // mu_ held
  void NoteCulled(uint64_t count, uint64_t by_bytes = 0);
  void ReportGivenUp(bool now);
  // The ring's oldest element, moved out; its slot is left empty. mu_ held,
  // count_ > 0.
  EncodedQueueMsg PopOldestLocked();
  // Doubles the ring, keeping the elements in order. mu_ held.
  void GrowLocked();

  mutable std::mutex mu_;
  // The queued elements, oldest at head_, in a ring whose slots are reused:
  // adding and taking allocate and free nothing under the lock once the
  // ring has grown to the queue's depth (a deque allocated a block on the
  // producer's side and freed it on the consumer's, both under mu_). It
  // keeps the largest size it grew to, which the holding cap bounds once a
  // connector drains the queue. Guarded by mu_.
  std::vector<EncodedQueueMsg> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::atomic<uint64_t> msg_count_{0};  // changed under mu_, read without it
  std::atomic<uint64_t> msg_bytes_{0};  // the same
  std::atomic<uint64_t> held_bytes_{0};  // changed with atomic steps, under mu_ or not
  std::atomic<bool> checkOverflow_{false};
  std::atomic<bool> undrained_{false};
  std::atomic<uint32_t> wake_step_{0};
  std::atomic<void (*)()> waker_{nullptr};
  // Guarded by mu_; atomics only so that the dump can read them unlocked.
  std::atomic<uint64_t> enqueue_count_{0};
  std::atomic<uint64_t> dequeue_count_{0};
  std::atomic<uint64_t> culled_count_{0};
  std::atomic<uint64_t> byte_culled_count_{0};
  std::atomic<uint64_t> seq_no_{1};
  std::atomic<uint64_t> send_msg_failed_{0};
  std::atomic<uint64_t> send_logs_failed_{0};
  // Culls not logged yet, and when the last cull line was written.
  std::atomic<uint64_t> unlogged_culls_{0};
  std::atomic<uint64_t> unlogged_byte_culls_{0};  // the part of those for the byte bound
  std::mutex cull_log_mu_;
  std::chrono::steady_clock::time_point last_cull_log_;  // guarded by cull_log_mu_
  // Given-up uploads and their elements not logged yet, and when the last
  // such line was written.
  std::atomic<uint64_t> unlogged_failed_{0};
  std::atomic<uint64_t> unlogged_failed_elements_{0};
  std::chrono::steady_clock::time_point last_failed_log_;  // guarded by cull_log_mu_
};

// A new empty queue: cap off, SeqNo 1, no stamping.
std::unique_ptr<t_queue> create_queue(std::string name);

// The process's queues, published once at start-up by InstallQueue; null
// before that (and in tests that don't install them).
t_queue* SaasConnectorQueue();
t_queue* LogConnectorQueue();
t_queue* PIIConnectorQueue();

// The start-up step: creates the queue of that name with its stamping
// switch and publishes it. In debug-mirrored mode no connector drains the
// cloud queue, so it refuses everything instead of growing without bound.
void InstallQueue(const std::string& name, bool sequence_stamping);

// ReportCulls on every installed queue.
void ReportQueueCulls(bool now);

}  // namespace dorrik
