/*
 * Builds grpc++ servers with bounded connections and threads, and decides for each call whether it
 * may run. The default limits live behind a mutex for whoever starts a server, and their call
 * limit is mirrored in an atomic that the gates read on each call. A call first takes one of the
 * gate's places, then holds request budget for its message; its destructor returns both. Both
 * kinds of refusal pass through one counter and a rate-limited log line. Limits set after a server
 * has started reach the gates, but not that server's thread cap.
 */
#include "core/http/grpc_server.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

namespace {

// Threads of a sync server beyond the calls it runs: its pollers, and the
// threads that answer the calls refused past the limit. With only a few, a
// burst of calls finds every spare thread busy refusing and grpc++ answers
// the rest RESOURCE_EXHAUSTED itself, before the gate, so that they go
// uncounted; idle spares end, so the margin costs no thread at rest.
constexpr int kSpareThreads = 32;

std::mutex limits_mu;
// Callers hold `limits_mu` while they use the reference, since the object behind it can be
// replaced at any time.
GrpcLimits& Limits() {
  static GrpcLimits limits;
  return limits;
}
std::atomic<int> max_calls{GrpcLimits{}.max_calls};

// Channel arguments are ints: 0 ms becomes 1, and 30 days (2,592,000,000 ms) becomes 2,147,483,647
// instead of wrapping negative.
int Millis(std::chrono::milliseconds ms) {
  return static_cast<int>(std::clamp<int64_t>(ms.count(), 1, INT32_MAX));
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

void SetDefaultGrpcLimits(const GrpcLimits& limits) {
  std::lock_guard g(limits_mu);
  Limits() = limits;
  max_calls.store(std::max(1, limits.max_calls), std::memory_order_relaxed);
}

GrpcLimits DefaultGrpcLimits() {
  std::lock_guard g(limits_mu);
  return Limits();
}

// A null `budget` means the shared one. The log puts `label` straight before "gRPC ", so it brings
// its own separator.
GrpcCallGate::GrpcCallGate(std::string label, RequestBudget* budget)
    : label_(std::move(label)), budget_(budget ? budget : &SharedRequestBudget()) {}

GrpcCallGate::Call::Call(GrpcCallGate& gate) : gate_(gate), hold_(gate.budget_) {
  const size_t limit = static_cast<size_t>(max_calls.load(std::memory_order_relaxed));
  size_t running = gate_.running_.load(std::memory_order_relaxed);
  // A failed exchange reloads `running`, so the limit is tested again before each try and racing
  // calls cannot pass it together. With a limit of 1024, a call that sees 1023 takes the last
  // place and one that sees 1024 is refused.
  do {
    if (running >= limit) {
      gate_.NoteRefused("calls at their limit of ");
      return;
    }
  } while (!gate_.running_.compare_exchange_weak(running, running + 1, std::memory_order_relaxed));
  admitted_ = true;
}

GrpcCallGate::Call::~Call() {
  hold_.Release();
  // A refused call never raised the count; lowering it here would wrap the unsigned counter at
  // zero and block later calls.
  if (admitted_) gate_.running_.fetch_sub(1, std::memory_order_relaxed);
}

bool GrpcCallGate::Call::Hold(size_t bytes) {
  if (hold_.GrowTo(bytes)) return true;
  over_budget_ = true;
  gate_.budget_->NoteRefused(gate_.label_);
  gate_.NoteRefused("messages over the request budget of ");
  return false;
}

grpc::Status GrpcCallGate::Call::Refusal() const {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      over_budget_ ? "server busy: no room for the message" : "server busy: too many calls");
}

void GrpcCallGate::NoteRefused(const char* why) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  Inc(TrafficStats.GrpcCallsRefused);
  // Counted before the time check, so refusals inside the quiet second are reported by the next
  // line that gets through.
  unlogged_.fetch_add(1, std::memory_order_relaxed);
  uint64_t n = 0;
  {
    std::lock_guard g(log_mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_log_ != std::chrono::steady_clock::time_point{} && now - last_log_ < std::chrono::seconds(1)) return;
    n = unlogged_.exchange(0, std::memory_order_relaxed);
    last_log_ = now;
  }
  // Zero when another thread's line already included this refusal. The line is written outside the
  // lock, so other refused calls don't wait for the log.
  if (n == 0) return;
  // The first letter of `why` picks the number and unit to print: "calls" gets the call limit,
  // anything else the budget in bytes. A new reason has to fit this.
  const bool calls = why[0] == 'c';
  LError(nullptr, label_, "gRPC ", why,
         calls ? static_cast<uint64_t>(max_calls.load(std::memory_order_relaxed)) : static_cast<uint64_t>(budget_->Limit()),
         calls ? "" : " bytes", ", refused ", n, " with RESOURCE_EXHAUSTED; ", Refused(), " refused since start");
}

std::unique_ptr<grpc::Server> StartGrpcServer(GrpcServerOptions options, std::string* error) {
  if (options.reflection) {
    // The plugin registers for the whole process, hence once, and before the builder below is
    // constructed, which is when builders pick up plugins.
    static std::once_flag once;
    std::call_once(once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  }
  const GrpcLimits limits = options.limits ? *options.limits : DefaultGrpcLimits();
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(options.max_receive_bytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(limits.idle_timeout));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, Millis(limits.handshake_timeout));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(limits.keepalive_time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(limits.keepalive_timeout));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, std::max(1, limits.max_concurrent_streams));
  grpc::ResourceQuota quota("dorrik-grpc");
  // With the default limits this is 1024 + 32 = 1056 threads.
  quota.SetMaxThreads(std::max(1, limits.max_calls) + kSpareThreads);
  builder.SetResourceQuota(quota);
  if (!options.reuse_port) builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  if (!options.address.empty()) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (options.tls) {
      grpc::SslServerCredentialsOptions ssl;
      grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
      if (!ReadFile(options.tls->key_file, &pair.private_key) ||
          !ReadFile(options.tls->cert_file, &pair.cert_chain)) {
        if (error) *error = "grpc: cannot read " + options.tls->cert_file + " or " + options.tls->key_file;
        return nullptr;
      }
      ssl.pem_key_cert_pairs.push_back(std::move(pair));
      if (options.tls->require_client_cert) {
        ReadFile(options.tls->ca_file, &ssl.pem_root_certs);
        ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      }
      creds = grpc::SslServerCredentials(ssl);
    }
    // grpc wants an explicit host: ":9005" means every interface.
    std::string address = options.address;
    if (!address.empty() && address[0] == ':') address = "[::]" + address;
    builder.AddListeningPort(address, creds, &bound_port);
  }
  for (grpc::Service* s : options.services) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // `BuildAndStart` fills in `bound_port`. Zero means a failed bind only if an address was asked
  // for; a hand-over server has no port.
  if (!server || (!options.address.empty() && bound_port == 0)) {
    if (error) *error = "grpc: failed to start server on " + options.address;
    return nullptr;
  }
  return server;
}

ListenerOptions GrpcOnlyListener(std::string address, std::string label, grpc::Server* server) {
  ListenerOptions o;
  o.address = std::move(address);
  o.label = std::move(label);
  o.http1 = false;
  o.h2c = false;
  o.grpc = server;
  return o;
}

}  // namespace dorrik::http
