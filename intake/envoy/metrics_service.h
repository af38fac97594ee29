// The Envoy metrics sink: a peer for Envoy deployments configured to push
// their own metrics to a gRPC metrics service
// ("envoy.service.metrics.v3.MetricsService").
//
//   InitMetricService({Env.EnvoyMetricsServicePort});   // its own task
//
// Each stream's first message is counted (MetricMessages) and kept as the
// last metrics message for the remote statistics dump; the call then ends
// with success, and Envoy opens a new stream for its next push. Nothing
// else is done with the metrics. Reflection is on.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace grpc {
class Service;
}

namespace dorrik {

struct MetricServiceOptions {
  std::optional<std::string> port;  // ENVOY_METRICS_SERVICE_PORT; default 9005
};

// Serves until the server stops. A port that cannot be bound logs
// "failed to listen: " and returns at once; the process goes on.
void InitMetricService(const MetricServiceOptions& options);

// The service object with its StreamMetrics handler (tests).
std::unique_ptr<grpc::Service> MakeMetricsService();

}  // namespace dorrik
