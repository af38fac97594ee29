#include "intake/syslog/cef_udp_listener.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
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

void DispatchDatagram(std::string_view data, const std::string& sender, std::string_view origin) {
  switch (ClassifyDatagram(data, !origin.empty())) {
    case SyslogFormat::LEEF: return handleLEEFMessage(data, sender);
    case SyslogFormat::FortiwebCEF: return handleFortiwebCEFMessage(data, sender);
    case SyslogFormat::SyslogJSON: return handleSyslogJSONMessage(data, sender, origin);
    case SyslogFormat::ASMCEF: return handleASMCefMessage(data, sender);
    case SyslogFormat::CEF: return handleCEFMessage(settings::TrimSpace(data), sender);
    case SyslogFormat::Drop: return;
  }
}

void handleCEFMessage(std::string_view text, const std::string& sender) {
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

void handleASMCefMessage(std::string_view datagram, const std::string& sender) {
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
                                   Dispatch dispatch)
    : workers_(std::max<size_t>(workers, 1)),
      capacity_(capacity),
      origin_(std::move(origin)),
      dispatch_(dispatch ? std::move(dispatch) : Dispatch(DispatchDatagram)) {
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

bool SyslogWorkerPool::Offer(cefWorkItem item) {
  size_t worker = dealt_++ % workers_;
  LTrace(nullptr, "CEF: Dispatching message to worker ", worker);
  Shard& s = *shards_[worker % shards_.size()];
  {
    std::unique_lock g(s.mu);
    auto& q = s.queues[worker / shards_.size()];
    if (q.size() < capacity_) {
      q.push_back(std::move(item));
      ++s.pending;
      const bool wake = s.waiting;
      s.waiting = false;
      g.unlock();
      if (wake) s.cv.notify_one();
      return true;
    }
  }
  LInfo(nullptr, "CEF: Worker queue full, dropping message from ", SenderText(item.remoteAddr));
  Inc(TrafficStats.CEFLogDropped);
  return false;
}

size_t SyslogWorkerPool::QueueLength(size_t worker) {
  Shard& s = *shards_[worker % shards_.size()];
  std::lock_guard g(s.mu);
  return s.queues[worker / shards_.size()].size();
}

void SyslogWorkerPool::Run(size_t shard) {
  Shard& s = *shards_[shard];
  std::unique_lock g(s.mu);
  for (;;) {
    while (s.pending == 0) {
      s.waiting = true;
      s.cv.wait(g);
    }
    while (s.queues[s.next].empty()) s.next = (s.next + 1) % s.queues.size();
    auto& q = s.queues[s.next];
    cefWorkItem item = std::move(q.front());
    q.pop_front();
    --s.pending;
    s.next = (s.next + 1) % s.queues.size();
    g.unlock();
    if (!item.data.empty()) dispatch_(item.data, SenderText(item.remoteAddr), origin_);
    item = cefWorkItem{};  // freed outside the lock
    g.lock();
  }
}

void init_cef_udp_listener(const CefUdpListenerOptions& options) {
  LError(nullptr, "CEF: Initializing UDP listener for CEF logs");
  startCEFUDPListener(options);
}

void startCEFUDPListener(const CefUdpListenerOptions& options) {
  const CefUdpSettings& s = options.udp;
  std::string address = s.ListenAddress + ":" + s.ListenPort;
  LError(nullptr, "CEF: Starting UDP listener on ", address, " with ", s.MaxWorkers, " workers");

  boost::asio::io_context io;
  udp::udp::socket socket(io);
  boost::system::error_code ec;
  {
    std::string host = s.ListenAddress;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    udp::udp::resolver resolver(io);
    auto results = resolver.resolve(host, s.ListenPort, udp::udp::resolver::passive, ec);
    if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
    if (!ec) {
      udp::udp::endpoint ep = results.begin()->endpoint();
      socket.open(ep.protocol(), ec);
      if (!ec) socket.bind(ep, ec);
    }
  }
  if (ec) {
    LError(nullptr, "CEF: Failed to start UDP listener: ", ec.message());
    return;
  }

  auto pool = std::make_shared<SyslogWorkerPool>(static_cast<size_t>(s.MaxWorkers),
                                                 static_cast<size_t>(s.QueueSize), options.syslog_origin);
  pool->Start();
  std::vector<char> buffer(static_cast<size_t>(s.BufferSize));
  for (;;) {
    udp::udp::endpoint sender;
    size_t n = socket.receive_from(boost::asio::buffer(buffer), sender, 0, ec);
    if (ec) {
      LError(nullptr, "CEF: Error reading from UDP: ", ec.message());
      // A lasting error (the socket gone bad) must not spin the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n == 0) {
      LError(nullptr, "CEF: Error reading from UDP, no data: ", "<nil>");
      continue;
    }
    pool->Offer(cefWorkItem{std::string(buffer.data(), n), sender});
  }
}

}  // namespace dorrik::syslog
