// A grpc++ server for the listeners: on a port of its own, or without one
// for connections that an HTTP listener hands over (ListenerOptions::grpc).
//
//   GrpcServerOptions g;
//   g.services = {&trace_service};
//   auto server = StartGrpcServer(std::move(g), &err);   // hand-over only
//   ListenerOptions o;  o.h2c = true;  o.grpc = server.get();  ...
//
// Every server gets the limits of GrpcLimits: a connection without calls
// is closed after its idle time, one that never finishes its handshake
// after the handshake time, a silent peer is found by keepalive pings, a
// connection carries a bounded number of streams, and the sync server's
// threads are capped a little above the calls a service admits (GrpcCallGate
// below), so that the gate, not the thread pool, refuses the call past it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/request_budget.h"
#include "core/http/server.h"

namespace grpc {
class Server;
class Service;
class Status;
}  // namespace grpc

namespace dorrik::http {

struct GrpcLimits {
  // No call on the connection for this long: the server closes it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // No HTTP/2 settings from the client within this time: closed.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // The server pings a connection silent for `keepalive_time` and closes
  // it when no answer comes within `keepalive_timeout`.
  std::chrono::milliseconds keepalive_time{std::chrono::seconds(60)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
  int max_concurrent_streams = 100;  // per connection
  // Calls each service runs at once (GrpcCallGate); the server's threads
  // are capped at this plus a few spares for grpc++'s own pollers and the
  // refusals.
  int max_calls = 1024;
};

// The limits every server started from now on takes unless its options
// say otherwise; the start-up sets them from the settings.
void SetDefaultGrpcLimits(const GrpcLimits& limits);
GrpcLimits DefaultGrpcLimits();

struct GrpcServerOptions {
  std::vector<grpc::Service*> services;  // not owned; must outlive the server
  bool reflection = false;               // register the server reflection service
  std::string address;                   // "host:port"; empty: hand-over only
  std::optional<TlsOptions> tls;         // credentials for `address`
  int max_receive_bytes = 32 << 20;
  // Off: the port is not shared with another socket that asks for
  // SO_REUSEPORT, so a second process on the same port fails to start.
  bool reuse_port = true;
  std::optional<GrpcLimits> limits;  // unset: DefaultGrpcLimits()
};

// Answers null (and `error`) when the server cannot start: a port that
// cannot be bound, unreadable credentials.
std::unique_ptr<grpc::Server> StartGrpcServer(GrpcServerOptions options, std::string* error);

// The options of a port that serves nothing but `server` (started hand-over
// only): neither HTTP/1 nor h2c, every HTTP/2 connection handed to the
// server once its preface is in. Its connections so count in the
// listener's cap and their peer's share of it, and one that sends no
// preface (or finishes no TLS handshake) is closed at the header time-out,
// like those of every other port. Add `tls` for a TLS port.
//
//   auto listener = Server::Start(GrpcOnlyListener(":9003", "label: ", server.get()), &err);
ListenerOptions GrpcOnlyListener(std::string address, std::string label, grpc::Server* server);

// Admits the calls of one gRPC service and the messages they carry: at
// most DefaultGrpcLimits().max_calls calls at once, and a message only
// while the request budget (request_budget.h) has room for the memory it
// takes until it is processed (the caller says how much: its size on the
// wire, more for a decoder that expands it). A refused
// call is answered RESOURCE_EXHAUSTED; each refusal is counted (Refused(),
// and TrafficStats.GrpcCallsRefused) and logged at error level, at most one
// line a second with the count since the last.
//
//   static GrpcCallGate gate("otlp_trace_handler: ");
//   GrpcCallGate::Call call(gate);
//   if (!call) return call.Refusal();
//   if (!call.Hold(bytes)) return call.Refusal();   // budget full
//   ...                                             // parse and process
//   call.ReleaseHold();                             // the next message
//
// Thread-safe; a Call belongs to the thread that runs the call.
class GrpcCallGate {
 public:
  explicit GrpcCallGate(std::string label, RequestBudget* budget = nullptr);
  GrpcCallGate(const GrpcCallGate&) = delete;
  GrpcCallGate& operator=(const GrpcCallGate&) = delete;

  class Call {
   public:
    explicit Call(GrpcCallGate& gate);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return admitted_; }
    // Holds `bytes` of the budget for the message at hand (what the call
    // held before included); false, counted and logged, when it has no room.
    bool Hold(size_t bytes);
    void ReleaseHold() { hold_.Release(); }
    // The status that refuses the call, after a failed admission or Hold.
    grpc::Status Refusal() const;

   private:
    GrpcCallGate& gate_;
    BudgetHold hold_;
    bool admitted_ = false;
    bool over_budget_ = false;
  };

  size_t Running() const { return running_.load(std::memory_order_relaxed); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void NoteRefused(const char* why);

  const std::string label_;
  RequestBudget* const budget_;
  std::atomic<size_t> running_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unlogged_{0};
  std::mutex log_mu_;
  std::chrono::steady_clock::time_point last_log_{};
};

}  // namespace dorrik::http
