#include "intake/syslog/cef_udp_listener.h"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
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

SyslogWorkerPool::SyslogWorkerPool(size_t workers, size_t capacity, std::string origin)
    : capacity_(capacity), origin_(std::move(origin)) {
  queues_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) queues_.push_back(std::make_unique<Queue>());
}

void SyslogWorkerPool::Start() {
  auto self = shared_from_this();
  for (size_t i = 0; i < queues_.size(); ++i) std::thread([self, i] { self->Run(i); }).detach();
}

bool SyslogWorkerPool::Offer(cefWorkItem item) {
  size_t worker = dealt_++ % queues_.size();
  LTrace(nullptr, "CEF: Dispatching message to worker ", worker);
  Queue& q = *queues_[worker];
  {
    std::lock_guard g(q.mu);
    if (q.items.size() < capacity_) {
      q.items.push_back(std::move(item));
      q.cv.notify_one();
      return true;
    }
  }
  LInfo(nullptr, "CEF: Worker queue full, dropping message from ", SenderText(item.remoteAddr));
  Inc(TrafficStats.CEFLogDropped);
  return false;
}

size_t SyslogWorkerPool::QueueLength(size_t worker) {
  std::lock_guard g(queues_[worker]->mu);
  return queues_[worker]->items.size();
}

void SyslogWorkerPool::Run(size_t worker) {
  Queue& q = *queues_[worker];
  for (;;) {
    cefWorkItem item;
    {
      std::unique_lock g(q.mu);
      q.cv.wait(g, [&] { return !q.items.empty(); });
      item = std::move(q.items.front());
      q.items.pop_front();
    }
    if (item.data.empty()) continue;
    DispatchDatagram(item.data, SenderText(item.remoteAddr), origin_);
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
