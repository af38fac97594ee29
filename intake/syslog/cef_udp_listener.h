// The UDP syslog intake: one receiving thread reads datagrams (one whole
// transaction each, in one of five formats) and deals them round robin to
// a fixed set of workers through bounded queues; a worker picks the parser
// by the datagram's first 100 bytes, builds a merged record and runs the
// pipeline. Nothing is ever sent back to the device. Runs in every mode.
//
// The receiver never waits: a datagram whose own worker's queue is full is
// dropped and counted in CEFLogDropped, even when other queues have room.
//
// A worker is a queue served in order, not a thread of its own: the
// workers are shared out over as many threads as the process has
// processors (worker w to thread w mod threads), and each thread serves
// its workers' queues in turn, one datagram at a time. The pipeline is
// work for a processor, so more threads than processors only add
// switches: a hundred threads dealt one datagram each in turn woke one for
// nearly every datagram. What one read of the socket brought is dealt
// with one lock and at most one wake-up a thread, and a thread takes what
// its queues hold (in the same turn, up to kTakeAtOnce) with one lock too.
//
// The queues are bounded in bytes as well, together: a datagram that would
// take them past CEF_UDP_QUEUE_BYTES is dropped as if its queue were full.
// The drops are logged at error level, summed once a second.
//
// The socket asks the kernel for a large receive buffer, so that a burst
// waits there while the readers (CEF_UDP_READERS threads, at most one a
// processor, each taking up to 32 datagrams a call) catch up; what the kernel still drops for want
// of room it reports with each datagram (SO_RXQ_OVFL), and that count goes
// into SyslogKernelDrops and a summed line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/log/summed_log_line.h"
#include "core/settings/env.h"
#include "intake/syslog/sender.h"

namespace dorrik::syslog {

struct CefUdpListenerOptions {
  CefUdpSettings udp;
  std::string syslog_origin;  // lower case; empty when not configured
};

// One received datagram on its way to a worker.
struct cefWorkItem {
  std::string data;  // exactly the received bytes
  boost::asio::ip::udp::endpoint remoteAddr;
};

enum class SyslogFormat { Drop, LEEF, FortiwebCEF, SyslogJSON, ASMCEF, CEF };

// The handler a datagram goes to, decided by its first 100 bytes: "LEEF:"
// at the start, then "|Fortinet|FortiWeb|", then any configured origin
// (JSON), then "ASM:CEF", else plain CEF unless the text is all blanks.
SyslogFormat ClassifyDatagram(std::string_view data, bool origin_set);

// Runs the datagram through its handler on the calling thread.
void DispatchDatagram(std::string_view data, const Sender& sender, std::string_view origin);

// The two CEF handlers (the other formats' handlers sit with their parsers).
// `text` is the datagram with surrounding blanks removed.
void handleCEFMessage(std::string_view text, const Sender& sender);
void handleASMCefMessage(std::string_view datagram, const Sender& sender);

// The workers and their queues.
class SyslogWorkerPool : public std::enable_shared_from_this<SyslogWorkerPool> {
 public:
  // What a worker does with a datagram: DispatchDatagram, or a test's own
  // (which is given the sender's text).
  using Dispatch = std::function<void(std::string_view data, const std::string& sender, std::string_view origin)>;

  // `threads` 0: one a processor (MaxProcs), never more than `workers`.
  // `byte_limit`: the datagram bytes all queues hold together.
  SyslogWorkerPool(size_t workers, size_t capacity, std::string origin, size_t threads = 0,
                   Dispatch dispatch = nullptr, size_t byte_limit = SIZE_MAX);

  // Starts the threads; they run for the life of the process.
  void Start();
  // Deals the datagram to the next worker in turn; a full queue, or one
  // the byte bound leaves no room in, drops it (logged and counted). The
  // turn advances either way. Any reader thread.
  bool Offer(cefWorkItem item);
  // Offer for each of `items` in order, with one lock and at most one
  // wake-up for each thread that gets any. Empties `items`; answers how
  // many were queued.
  size_t OfferAll(std::vector<cefWorkItem>& items);

  // The most datagrams a thread takes from its queues at once.
  static constexpr size_t kTakeAtOnce = 32;

  size_t Workers() const { return workers_; }
  size_t Threads() const { return shards_.size(); }
  size_t QueueLength(size_t worker);
  size_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

 private:
  // One thread's workers: worker w is queue w / threads of shard
  // w % threads. `pending` counts their datagrams; the thread takes from
  // the queue after the one it served last.
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::deque<cefWorkItem>> queues;
    size_t pending = 0;
    size_t next = 0;
    bool waiting = false;
  };
  void Run(size_t shard);
  static size_t Cost(const cefWorkItem& item);
  // Takes the item's bytes from the bound; false when they do not fit.
  bool Reserve(size_t cost);
  // Queues the item to `worker` of `s` (its lock held); false when the
  // queue is full.
  bool PushLocked(Shard& s, size_t worker, cefWorkItem& item);
  // Counts and logs a dropped item, its reserved bytes (if any) given back.
  void Dropped(const cefWorkItem& item, bool reserved);

  const size_t workers_;
  const size_t capacity_;
  const size_t byte_limit_;
  const std::string origin_;
  const Dispatch dispatch_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<uint64_t> dealt_{0};  // datagrams with data so far
  std::atomic<size_t> queued_bytes_{0};
  log::SummedLogLine full_line_{log::Level::Error, "CEF: Worker queue full, dropping message from "};
};

// The socket end of the intake.
class SyslogReceiver {
 public:
  SyslogReceiver() = default;
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // Binds the address, asks for the receive buffer and turns on the
  // kernel's drop count; the error text when the socket cannot be bound.
  bool Bind(const CefUdpSettings& settings, std::string* error);
  // The receive buffer the kernel granted, in bytes (as it reports it).
  int GrantedBufferBytes() const { return granted_; }
  uint16_t Port() const;

  // Blocks for one datagram, takes what else is waiting (up to 32) and
  // offers each to the pool. The calling thread's buffers are its own.
  void ReadBatch(SyslogWorkerPool& pool);
  // ReadBatch for ever.
  void Run(SyslogWorkerPool& pool);

 private:
  struct Buffers;
  void NoteKernelDrops(uint32_t socket_count);

  int fd_ = -1;
  int granted_ = 0;
  size_t slot_bytes_ = 0;
  std::atomic<uint32_t> kernel_seen_{0};  // the socket's drop count last read
  log::SummedLogLine kernel_line_{log::Level::Error,
                                  "CEF: the socket's receive buffer was full, datagrams dropped by the kernel",
                                  "datagrams"};
};

// The reader threads: CEF_UDP_READERS, at most one a processor. A reader
// more than the processors only takes the wake-ups of datagrams the others
// would have found waiting.
int64_t ReaderThreads(const CefUdpSettings& settings, int processors);

// Logs the start and runs the listener; called by the start-up on a task
// of its own.
void init_cef_udp_listener(const CefUdpListenerOptions& options);
// Binds the socket, starts the workers and receives for ever; returns only
// when the socket cannot be bound.
void startCEFUDPListener(const CefUdpListenerOptions& options);

}  // namespace dorrik::syslog
