#include "intake/envoy/metrics_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <grpcpp/grpcpp.h>

#include "core/http/grpc_server.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/envoy_metrics.h"
#include "core/stats/stats_records.h"
#include "envoy/service/metrics/v3/metrics_service.grpc.pb.h"

namespace dorrik {
namespace {

namespace metrics = envoy::service::metrics::v3;

class MetricsService final : public metrics::MetricsService::Service {
 public:
  grpc::Status StreamMetrics(grpc::ServerContext* context, grpc::ServerReader<metrics::StreamMetricsMessage>* reader,
                             metrics::StreamMetricsResponse*) override {
    auto message = std::make_shared<metrics::StreamMetricsMessage>();
    if (!reader->Read(message.get())) {
      // The stream ended, or broke, before its first message.
      if (context->IsCancelled()) {
        LError(nullptr, "Error occured : ", "the peer cancelled the stream");
        return grpc::Status(grpc::StatusCode::CANCELLED, "the peer cancelled the stream");
      }
      LError(nullptr, "Error occured : ", "the stream ended before its first message");
      return grpc::Status(grpc::StatusCode::UNKNOWN, "the stream ended before its first message");
    }
    Inc(TrafficStats.MetricMessages);
    SetLastEnvoyMetrics(std::move(message));
    return grpc::Status::OK;
  }
};

// Binds the port on every interface the way the server will, to tell a
// taken or bad port apart before the server starts; empty when it binds.
std::string ProbeListen(const std::string& port_text) {
  auto port = settings::ParseDecimal(port_text);
  if (!port || *port < 0 || *port > 65535) return "listen tcp :" + port_text + ": invalid port";
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(*port));
  std::string err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    err = "listen tcp :" + port_text + ": bind: " + reason;  // "address already in use"
  }
  ::close(fd);
  return err;
}

}  // namespace

std::unique_ptr<grpc::Service> MakeMetricsService() { return std::make_unique<MetricsService>(); }

void InitMetricService(const MetricServiceOptions& options) {
  std::string port;
  if (options.port) {
    port = *options.port;
  } else {
    LInfo(nullptr, "GRPC_METRICS_SERVER_PORT not available defaulting to 9005");
    port = "9005";
  }
  if (std::string err = ProbeListen(port); !err.empty()) {
    LErrorf(nullptr, "failed to listen: %v", err);
    return;
  }
  auto service = MakeMetricsService();
  http::GrpcServerOptions g;
  g.services = {service.get()};
  g.reflection = true;
  std::string err;
  std::unique_ptr<grpc::Server> server = http::StartGrpcServer(std::move(g), &err);
  if (!server) {
    LError(nullptr, "failed to serve: ", err);
    LInfo(nullptr, "Stopping the metric grpc server\n");
    return;
  }
  // The port is a listener's that hands every connection to the server, so
  // the connections count in its cap and their peer's share of it, and one
  // that never sends its preface is closed, like those of every other port.
  std::unique_ptr<http::Server> listener =
      http::Server::Start(http::GrpcOnlyListener(":" + port, "InitMetricService: ", server.get()), &err);
  if (!listener) {
    // The port was free a moment ago.
    LErrorf(nullptr, "failed to listen: %v", err);
    server->Shutdown();
    return;
  }
  LInfo(nullptr, "Metric Service listening on ", "[::]:", port);
  if (std::string why = listener->Wait(); !why.empty()) LError(nullptr, "failed to serve: ", why);
  LInfo(nullptr, "Stopping the metric grpc server\n");
  listener->Stop();
  // Graceful, but a stream left open does not hold the task for ever.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace dorrik
