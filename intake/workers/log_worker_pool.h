// The log-processor worker pool: one worker per processor, each with its
// own bounded queue, so posted logs are processed off the HTTP handlers and
// logs with the same key go to the same worker, in arrival order.
//
// Offering never blocks: a full queue drops the log and counts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/env.h"
#include "intake/kong/kong_log.h"

namespace dorrik {

// One queued log.
struct logProcessTask {
  std::string body;               // the posted body; empty for a pre-parsed log
  std::optional<kong_log> klog;   // parsed by the client-address distribution
  bool isKongLog = false;
  std::string sensor_queue_hash;
  std::string sensor_type;
  std::string sensor_cap;
  std::string remote_address;     // the post's peer, "host:port"
  uint64_t context = 0;           // latency start value
  int hashMechanism = 0;
  // What the task counts against the pool's byte budget; 0: its body and
  // the task itself (set on offer).
  uint64_t charged_bytes = 0;
  // A gateway route's own work (see OfferLogWork): run in place of the
  // task processor.
  std::function<void()> run;
};

// The pool's limits (MAX_LOG_WORKER_QUEUE_SIZE, MAX_LOG_WORKER_QUEUE_BYTES).
struct LogWorkerPoolOptions {
  int64_t queue_size = 8192;               // tasks per worker queue
  int64_t queue_bytes = int64_t{256} << 20;  // bytes of all queued tasks together
};

// What a worker runs for each task that brings no work of its own: the Kong
// intake's processLogData (intake/kong/kong_downstream_handler.h). Tests put
// their own in its place before the pool starts; nullptr drops those tasks
// unprocessed.
using LogTaskProcessor = std::function<void(logProcessTask& task, int worker, int mechanism)>;
void SetLogTaskProcessor(LogTaskProcessor fn);

void startLogProcessorWorkerPool(const LogWorkerPoolOptions& options);
// Tests: a pool of `workers` queues of `capacity`; `run` false builds the
// queues without worker threads, so tests can fill and inspect them.
void StartLogProcessorWorkerPoolForTest(int workers, size_t capacity, bool run,
                                        uint64_t queue_bytes = uint64_t{256} << 20);
int LogWorkerCount();
// Offers a task to a worker's queue without waiting; false when full
// (logged and counted), by its count of tasks or by the bytes all queues
// hold together: a flood of large posts cannot take memory without bound.
bool OfferLogTask(int worker, logProcessTask task);
size_t LogWorkerQueueLength(int worker);
// Offers the work of one post of another log route (the gateway logs), which
// brings its own body, to the workers in turn, on the same terms: never
// waits, and false when the queue is full (logged and counted). `bytes` is
// what the post holds while it waits, counted against the byte budget.
bool OfferLogWork(std::function<void()> work, uint64_t bytes);
// At exit: waits until every queue is empty and no worker is processing,
// for at most `limit`; answers whether the pool went idle.
bool WaitLogWorkersIdle(std::chrono::milliseconds limit);
// Tasks queued or being processed, over all workers.
size_t LogWorkerTasksPending();
// Tasks being processed now.
size_t LogWorkerTasksInHand();
// The logs the queued tasks hold: one for a parsed log or a gateway post,
// the members of a posted list, else one.
uint64_t LogWorkerRecordsQueued();
// Bytes those tasks count against the budget.
uint64_t LogWorkerBytesPending();

// CRC-32C of the text modulo the worker count.
uint32_t Crc32c(std::string_view data);
int hashStringToWorker(std::string_view text, int workers);

// The worker choice for one post: (worker, mechanism), or nullopt when the
// client-address distribution has queued the parsed logs itself.
struct LogPostFacts {
  std::string_view body;
  std::string_view queue_hash_header;  // "X-Qz-Queue-Hash"
  std::string_view remote_address;
  std::string sensor_queue_hash;
  std::string sensor_type;
  std::string sensor_cap;
  uint64_t context = 0;
};
std::optional<std::pair<int, int>> ChooseLogWorker(const LogPostFacts& post);

// One step of the walk down the distribution list, from place `from`: the
// first mechanism that takes a post with this queue hash header and peer,
// read without the body and without a counter or a line. The client-address
// mechanism always takes it here; only its parse of the body can fail, and
// then the walk goes on after it. Rotation is passed over while a BOLA or
// identity mark is set.
struct DistributionStep {
  std::optional<HashMechanism> taker;  // none: no mechanism from `from` on takes it
  size_t index = 0;                    // the taker's place; the list's size when none
  int64_t queue_hash = 0;              // the header's value, when the header takes it
  std::string_view sensor_address;     // the peer's host, when the peer takes it
  // A header present but not a non-negative decimal was passed over on the
  // way (ChooseLogWorker says so).
  bool header_passed_over = false;
};
DistributionStep NextDistributionStep(const HashMechanismList& priority, size_t from,
                                      std::string_view queue_hash_header, std::string_view remote_address);

// Whether ChooseLogWorker, given a post with this queue hash header and
// peer, would come to the client-address mechanism, which parses the whole
// body: only then is the post worth a worker's hop before it is queued.
// The mechanisms before it take such a post without reading its body.
bool ChoiceParsesBody(std::string_view queue_hash_header, std::string_view remote_address);

// The per-application marks that switch rotation off.
void setAppBolaFlag(const std::string& app);
void resetAppBolaFlag(const std::string& app);
void setAppIdentityFlag(const std::string& app);
void resetAppIdentityFlag(const std::string& app);

}  // namespace dorrik
