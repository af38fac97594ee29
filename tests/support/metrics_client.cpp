// A client of Envoy's metrics service for tests: streams one
// StreamMetricsMessage per line of standard input (protobuf JSON) on one
// stream, closes its end, and prints "status=<code> <message>".
//
//   metrics_client 127.0.0.1:9005 < messages.jsonl
#include <iostream>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "envoy/service/metrics/v3/metrics_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: metrics_client host:port < messages.jsonl\n";
    return 2;
  }
  namespace metrics = envoy::service::metrics::v3;
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  auto stub = metrics::MetricsService::NewStub(channel);
  grpc::ClientContext ctx;
  metrics::StreamMetricsResponse response;
  auto writer = stub->StreamMetrics(&ctx, &response);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    metrics::StreamMetricsMessage m;
    auto st = google::protobuf::util::JsonStringToMessage(line, &m);
    if (!st.ok()) {
      std::cerr << "bad message: " << st.ToString() << "\n";
      return 2;
    }
    if (!writer->Write(m)) break;  // the server ended the call
  }
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  std::cout << "status=" << status.error_code() << " " << status.error_message() << std::endl;
  return 0;
}
