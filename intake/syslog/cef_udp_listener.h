// The UDP syslog intake: one receiving thread reads datagrams (one whole
// transaction each, in one of five formats) and deals them round robin to
// a fixed set of workers through bounded queues; a worker picks the parser
// by the datagram's first 100 bytes, builds a merged record and runs the
// pipeline. Nothing is ever sent back to the device. Runs in every mode.
//
// The receiver never waits: a datagram whose own worker's queue is full is
// dropped and counted in CEFLogDropped, even when other queues have room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/settings/env.h"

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

// "host:port", IPv6 hosts in brackets.
std::string SenderText(const boost::asio::ip::udp::endpoint& ep);

enum class SyslogFormat { Drop, LEEF, FortiwebCEF, SyslogJSON, ASMCEF, CEF };

// The handler a datagram goes to, decided by its first 100 bytes: "LEEF:"
// at the start, then "|Fortinet|FortiWeb|", then any configured origin
// (JSON), then "ASM:CEF", else plain CEF unless the text is all blanks.
SyslogFormat ClassifyDatagram(std::string_view data, bool origin_set);

// Runs the datagram through its handler on the calling thread.
void DispatchDatagram(std::string_view data, const std::string& sender, std::string_view origin);

// The two CEF handlers (the other formats' handlers sit with their parsers).
// `text` is the datagram with surrounding blanks removed.
void handleCEFMessage(std::string_view text, const std::string& sender);
void handleASMCefMessage(std::string_view datagram, const std::string& sender);

// The workers and their queues.
class SyslogWorkerPool : public std::enable_shared_from_this<SyslogWorkerPool> {
 public:
  SyslogWorkerPool(size_t workers, size_t capacity, std::string origin);

  // Starts one thread per worker; they run for the life of the process.
  void Start();
  // Deals the datagram to the next worker in turn; a full queue drops it
  // (logged and counted). The turn advances either way. Receiver only.
  bool Offer(cefWorkItem item);

  size_t Workers() const { return queues_.size(); }
  size_t QueueLength(size_t worker);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<cefWorkItem> items;
  };
  void Run(size_t worker);

  const size_t capacity_;
  const std::string origin_;
  std::vector<std::unique_ptr<Queue>> queues_;
  uint64_t dealt_ = 0;  // datagrams with data so far
};

// Logs the start and runs the listener; called by the start-up on a task
// of its own.
void init_cef_udp_listener(const CefUdpListenerOptions& options);
// Binds the socket, starts the workers and receives for ever; returns only
// when the socket cannot be bound.
void startCEFUDPListener(const CefUdpListenerOptions& options);

}  // namespace dorrik::syslog
