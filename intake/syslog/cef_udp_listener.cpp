#include "intake/syslog/cef_udp_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/queue/record_returns.h"
#include "core/settings/parse.h"
#include "core/startup/processors.h"
#include "core/sync/batch_scheduling.h"
#include "core/sync/thread_name.h"
#include "core/stats/stats_records.h"
#include "intake/syslog/asm_cef_parser.h"
#include "intake/syslog/cef_parser.h"
#include "intake/syslog/fortinet_syslog_handler.h"
#include "intake/syslog/fortiweb_cef_handler.h"
#include "intake/syslog/leef_handler.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik::syslog {
namespace udp = boost::asio::ip;

std::string SenderText(const udp::udp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

SyslogFormat ClassifyDatagram(std::string_view data, bool origin_set) {
  if (data.empty()) return SyslogFormat::Drop;
  std::string_view window = data.substr(0, 100);
  if (window.starts_with("LEEF:")) return SyslogFormat::LEEF;
  if (window.find("|Fortinet|FortiWeb|") != std::string_view::npos) return SyslogFormat::FortiwebCEF;
  if (origin_set) return SyslogFormat::SyslogJSON;
  if (window.find("ASM:CEF") != std::string_view::npos) return SyslogFormat::ASMCEF;
  return settings::TrimSpace(data).empty() ? SyslogFormat::Drop : SyslogFormat::CEF;
}

void DispatchDatagram(std::string_view data, const Sender& sender, std::string_view origin) {
  switch (ClassifyDatagram(data, !origin.empty())) {
    case SyslogFormat::LEEF: return handleLEEFMessage(data, sender);
    case SyslogFormat::FortiwebCEF: return handleFortiwebCEFMessage(data, sender);
    case SyslogFormat::SyslogJSON: return handleSyslogJSONMessage(data, sender, origin);
    case SyslogFormat::ASMCEF: return handleASMCefMessage(data, sender);
    case SyslogFormat::CEF: return handleCEFMessage(settings::TrimSpace(data), sender);
    case SyslogFormat::Drop: return;
  }
}

void handleCEFMessage(std::string_view text, const Sender& sender) {
  guard::ExceptionHandler("CEF_UDP_LISTENER", ExceptionStats.ACL, [&] {
    Inc(TrafficStats.CEFLogMessages);
    Inc(TrafficStats.DownstreamReqMessages);
    std::string err;
    auto rec = parseCEFAndNormalize(text, &err);
    if (!rec) {
      LError(nullptr, "CEF: Failed to parse and normalize CEF log: ", err, " from ", sender);
      Inc(TrafficStats.CEFLogParseFailed);
      return;
    }
    LTrace(rec, "CEF: Received and normalized log from ", sender);
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

void handleASMCefMessage(std::string_view datagram, const Sender& sender) {
  guard::ExceptionHandler("CEF_UDP_LISTENER", ExceptionStats.ACL, [&] {
    Inc(TrafficStats.CEFLogMessages);
    Inc(TrafficStats.DownstreamReqMessages);
    std::string err;
    auto rec = parseASMCEFAndNormalize(datagram, &err);
    if (!rec) {
      LError(nullptr, "ASM CEF: Failed to parse and normalize: ", err, " from ", sender);
      Inc(TrafficStats.CEFLogParseFailed);
      return;
    }
    LTrace(rec, "ASM CEF: Received and normalized log from ", sender);
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

SyslogWorkerPool::SyslogWorkerPool(size_t workers, size_t capacity, std::string origin, size_t threads,
                                   Dispatch dispatch, size_t byte_limit)
    : workers_(std::max<size_t>(workers, 1)),
      capacity_(capacity),
      byte_limit_(byte_limit),
      origin_(std::move(origin)),
      dispatch_(std::move(dispatch)) {
  if (threads == 0) threads = static_cast<size_t>(std::max(1, MaxProcs()));
  threads = std::min(threads, workers_);
  shards_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    auto s = std::make_unique<Shard>();
    s->queues.resize(workers_ / threads + (t < workers_ % threads ? 1 : 0));
    shards_.push_back(std::move(s));
  }
}

void SyslogWorkerPool::Start() {
  auto self = shared_from_this();
  for (size_t t = 0; t < shards_.size(); ++t)
    std::thread([self, t] {
      SetThreadName("dk-syslog", static_cast<long>(t));
      AskBatchScheduling();
      self->Run(t);
    }).detach();
}

// What a queued datagram holds of memory: its bytes and its bookkeeping.
size_t SyslogWorkerPool::Cost(const cefWorkItem& item) { return item.data.size() + sizeof(cefWorkItem); }

bool SyslogWorkerPool::Reserve(size_t cost) {
  // The bytes are taken before the queue is, so that readers racing for
  // the last room cannot pass the bound together.
  size_t used = queued_bytes_.load(std::memory_order_relaxed);
  while (cost <= byte_limit_ && used <= byte_limit_ - cost) {
    if (queued_bytes_.compare_exchange_weak(used, used + cost, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool SyslogWorkerPool::PushLocked(Shard& s, size_t worker, cefWorkItem& item) {
  auto& q = s.queues[worker / shards_.size()];
  if (q.size() >= capacity_) return false;
  q.push_back(std::move(item));
  ++s.pending;
  return true;
}

void SyslogWorkerPool::Dropped(const cefWorkItem& item, bool reserved) {
  if (reserved) queued_bytes_.fetch_sub(Cost(item), std::memory_order_relaxed);
  Inc(TrafficStats.CEFLogDropped);
  full_line_.Note(SenderText(item.remoteAddr));
}

bool SyslogWorkerPool::Offer(cefWorkItem item) {
  std::vector<cefWorkItem> one;
  one.push_back(std::move(item));
  return OfferAll(one) == 1;
}

size_t SyslogWorkerPool::OfferAll(std::vector<cefWorkItem>& items) {
  const size_t n = items.size();
  if (n == 0) return 0;
  const size_t first = dealt_.fetch_add(n, std::memory_order_relaxed);
  const size_t threads = shards_.size();
  // Each item's worker and whether its bytes fit, decided in order before
  // any lock is taken.
  struct Dealt {
    size_t worker;
    bool reserved;
    bool queued;
  };
  constexpr size_t kOnStack = 64;
  Dealt on_stack[kOnStack];
  std::vector<Dealt> more;  // for a caller that offers more than a read takes
  Dealt* d = on_stack;
  if (n > kOnStack) {
    more.resize(n);
    d = more.data();
  }
  for (size_t i = 0; i < n; ++i) {
    d[i] = {(first + i) % workers_, Reserve(Cost(items[i])), false};
    LTrace(nullptr, "CEF: Dispatching message to worker ", d[i].worker);
  }
  size_t queued = 0;
  // Each thread's lock is taken once, for all of its items.
  for (size_t t = 0; t < threads; ++t) {
    Shard& s = *shards_[t];
    std::unique_lock<std::mutex> g(s.mu, std::defer_lock);
    for (size_t i = 0; i < n; ++i) {
      if (!d[i].reserved || d[i].worker % threads != t) continue;
      if (!g.owns_lock()) g.lock();
      if (PushLocked(s, d[i].worker, items[i])) {
        d[i].queued = true;
        ++queued;
      }
    }
    if (!g.owns_lock()) continue;
    const bool wake = s.waiting;
    s.waiting = false;
    g.unlock();
    if (wake) s.cv.notify_one();
  }
  for (size_t i = 0; i < n; ++i)
    if (!d[i].queued) Dropped(items[i], d[i].reserved);
  items.clear();
  return queued;
}

size_t SyslogWorkerPool::QueueLength(size_t worker) {
  Shard& s = *shards_[worker % shards_.size()];
  std::lock_guard g(s.mu);
  return s.queues[worker / shards_.size()].size();
}

void SyslogWorkerPool::Run(size_t shard) {
  Shard& s = *shards_[shard];
  std::vector<cefWorkItem> taken;
  taken.reserve(kTakeAtOnce);
  ReturnBox* returns = ReturnBox::ForThisThread();
  std::unique_lock g(s.mu);
  for (;;) {
    if (s.pending == 0) {
      // The records the uploads gave back are let go of before the thread
      // sleeps: given back while it sleeps, they would find the box full
      // and be freed by the connector, away from the heap that made them.
      g.unlock();
      returns->LetGoAny();
      g.lock();
    }
    while (s.pending == 0) {
      s.waiting = true;
      s.cv.wait(g);
    }
    // The queues' turn goes on as if each datagram were taken alone.
    while (s.pending > 0 && taken.size() < kTakeAtOnce) {
      while (s.queues[s.next].empty()) s.next = (s.next + 1) % s.queues.size();
      auto& q = s.queues[s.next];
      taken.push_back(std::move(q.front()));
      q.pop_front();
      --s.pending;
      s.next = (s.next + 1) % s.queues.size();
    }
    g.unlock();
    size_t bytes = 0;
    for (const cefWorkItem& item : taken) bytes += Cost(item);
    queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    for (cefWorkItem& item : taken) {
      if (item.data.empty()) continue;
      if (dispatch_)
        dispatch_(item.data, SenderText(item.remoteAddr), origin_);
      else
        DispatchDatagram(item.data, Sender(item.remoteAddr), origin_);
      item.data = std::string();  // each datagram's bytes go once it is handled
    }
    taken.clear();  // freed outside the lock
    g.lock();
  }
}

namespace {

constexpr size_t kBatch = 32;
// No UDP datagram is longer: a larger slot would hold nothing more.
constexpr size_t kLargestDatagram = 65536;

log::SummedLogLine& EmptyDatagramLine() {
  static log::SummedLogLine line(log::Level::Error, "CEF: Error reading from UDP, no data: ");
  return line;
}
log::SummedLogLine& ReadErrorLine() {
  static log::SummedLogLine line(log::Level::Error, "CEF: Error reading from UDP: ");
  return line;
}

}  // namespace

// One reader's datagram slots, reused for every call.
struct SyslogReceiver::Buffers {
  explicit Buffers(size_t slot) : slot_bytes(slot), data(slot * kBatch) { items.reserve(kBatch); }
  size_t slot_bytes;
  std::vector<char> data;
  std::vector<cefWorkItem> items;  // what one call read, on its way to the pool
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  sockaddr_storage from[kBatch]{};
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))]{};
};

SyslogReceiver::~SyslogReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyslogReceiver::Bind(const CefUdpSettings& s, std::string* error) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  std::string host = s.ListenAddress;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  udp::udp::resolver resolver(io);
  auto results = resolver.resolve(host, s.ListenPort, udp::udp::resolver::passive, ec);
  if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
  if (ec) {
    *error = ec.message();
    return false;
  }
  udp::udp::endpoint ep = results.begin()->endpoint();
  int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Root may pass the system's cap on receive buffers; anyone else gets
  // at most net.core.rmem_max, and the line below says what was granted.
  const int want = static_cast<int>(std::min<int64_t>(s.SocketBufferBytes, INT_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int granted = 0;
  socklen_t len = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
    LError(nullptr, "CEF: the kernel's count of dropped datagrams is not available: ", std::strerror(errno));
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  granted_ = granted;
  slot_bytes_ = static_cast<size_t>(std::min<int64_t>(s.BufferSize, kLargestDatagram));
  // The kernel reports twice the size asked, keeping half for its own use.
  LError(nullptr, "CEF: UDP receive buffer: asked ", want, " bytes, the kernel granted ", granted,
         granted < want ? " (net.core.rmem_max caps it)" : "", "; ", s.Readers, " readers");
  return true;
}

uint16_t SyslogReceiver::Port() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// The count is the socket's own since it was opened, wrapping at 32 bits;
// readers may see the counts out of order, so only a later one adds.
void SyslogReceiver::NoteKernelDrops(uint32_t socket_count) {
  uint32_t seen = kernel_seen_.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t delta = socket_count - seen;
    if (delta == 0 || delta > (uint32_t{1} << 31)) return;
    if (kernel_seen_.compare_exchange_weak(seen, socket_count, std::memory_order_relaxed)) {
      Add(TrafficStats.SyslogKernelDrops, delta);
      kernel_line_.Note("", delta);
      return;
    }
  }
}

void SyslogReceiver::ReadBatch(SyslogWorkerPool& pool) {
  thread_local std::unique_ptr<Buffers> mine;
  if (!mine || mine->slot_bytes != slot_bytes_) mine = std::make_unique<Buffers>(slot_bytes_);
  Buffers& b = *mine;
  for (size_t i = 0; i < kBatch; ++i) {
    b.iov[i] = {b.data.data() + i * b.slot_bytes, b.slot_bytes};
    msghdr& h = b.msgs[i].msg_hdr;
    h.msg_name = &b.from[i];
    h.msg_namelen = sizeof b.from[i];
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i];
    h.msg_controllen = sizeof b.control[i];
    h.msg_flags = 0;
    b.msgs[i].msg_len = 0;
  }
  int n = ::recvmmsg(fd_, b.msgs, kBatch, MSG_WAITFORONE, nullptr);
  if (n < 0) {
    if (errno == EINTR) return;
    ReadErrorLine().Note(std::strerror(errno));
    // A lasting error (the socket gone bad) must not spin the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  uint32_t drops = 0;
  bool have_drops = false;
  for (int i = 0; i < n; ++i) {
    msghdr& h = b.msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        have_drops = true;
      }
    }
    const size_t len = b.msgs[i].msg_len;
    if (len == 0) {
      EmptyDatagramLine().Note("<nil>");
      continue;
    }
    cefWorkItem& item = b.items.emplace_back();
    item.data.assign(b.data.data() + i * b.slot_bytes, len);
    const socklen_t alen = std::min<socklen_t>(h.msg_namelen, static_cast<socklen_t>(item.remoteAddr.capacity()));
    std::memcpy(item.remoteAddr.data(), &b.from[i], alen);
    item.remoteAddr.resize(alen);
  }
  // The drops are noted before the datagrams that carried them are dealt.
  if (have_drops) NoteKernelDrops(drops);
  pool.OfferAll(b.items);
}

void SyslogReceiver::Run(SyslogWorkerPool& pool) {
  // Woken by a datagram while a worker or a connector task runs on its
  // processor, the reader waits for that one to sleep or end its slice
  // instead of taking the processor at once: the datagrams wait in the
  // socket's large buffer meanwhile and are read in fewer, fuller calls,
  // and the worker is woken once for all of them.
  AskBatchScheduling();
  for (;;) ReadBatch(pool);
}

void init_cef_udp_listener(const CefUdpListenerOptions& options) {
  LError(nullptr, "CEF: Initializing UDP listener for CEF logs");
  startCEFUDPListener(options);
}

int64_t ReaderThreads(const CefUdpSettings& s, int processors) {
  return std::clamp<int64_t>(s.Readers, 1, std::max(processors, 1));
}

void startCEFUDPListener(const CefUdpListenerOptions& options) {
  CefUdpSettings s = options.udp;
  s.Readers = ReaderThreads(s, MaxProcs());
  std::string address = s.ListenAddress + ":" + s.ListenPort;
  LError(nullptr, "CEF: Starting UDP listener on ", address, " with ", s.MaxWorkers, " workers");

  auto receiver = std::make_shared<SyslogReceiver>();
  std::string error;
  if (!receiver->Bind(s, &error)) {
    LError(nullptr, "CEF: Failed to start UDP listener: ", error);
    return;
  }
  auto pool = std::make_shared<SyslogWorkerPool>(static_cast<size_t>(s.MaxWorkers), static_cast<size_t>(s.QueueSize),
                                                 options.syslog_origin, 0, nullptr, static_cast<size_t>(s.QueueBytes));
  pool->Start();
  for (int64_t i = 1; i < s.Readers; ++i)
    std::thread([receiver, pool, i] {
      SetThreadName("dk-syslogrx", static_cast<long>(i));
      receiver->Run(*pool);
    }).detach();
  receiver->Run(*pool);
}

}  // namespace dorrik::syslog
