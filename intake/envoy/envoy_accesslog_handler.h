// Envoy's access-log service on GRPC_LOG_SERVER_PORT (9003): proxies
// stream their HTTP access logs here, v2 or v3 of Envoy's published
// "AccessLogService", both on one gRPC server. Each HTTP entry becomes a
// response record (envoy_accesslog_normalize.h) and goes to the pipeline;
// Envoy's request id pairs it there with the ext_authz check on 9002.
//
// Threads: grpc++ runs each stream on a thread of its own; the entries of
// one stream are handled one after another on it. A stream that fails (a
// cancel, a frame that does not parse, a message over the receive cap)
// ends alone; the server and other streams go on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace grpc {
class Service;
}

namespace dorrik {

struct AccessLogServerOptions {
  std::optional<std::string> port;  // unset: 9003, with an info line
  bool tls = false;                 // serve TLS with the pair below
  std::string cert_file = "/certs/server.crt";
  std::string key_file = "/certs/server.key";
  // Pause before a new listen, and between looks for the TLS files.
  std::chrono::milliseconds retry_pause{1000};
};

// Serves for ever (the start-up runs it as a task).
void init_envoy_access_log_upstream(const AccessLogServerOptions& options);

// The v2 and v3 services (`StreamAccessLogs`), for a server of one's own.
std::unique_ptr<grpc::Service> MakeAccessLogServiceV2();
std::unique_ptr<grpc::Service> MakeAccessLogServiceV3();

}  // namespace dorrik
