// The OpenTelemetry trace receiver on OTLP_TRACE_PORT (9009).
//
// Instrumented applications export their spans here over either OTLP
// transport, both on the one port: the gRPC TraceService (an HTTP/2
// connection whose first request is "application/grpc" is handed to a
// grpc++ server) and POST "/v1/traces" with an OTLP/JSON body. Every span
// becomes one merged record that runs through the pipeline on the calling
// thread; the export is answered after its last span, always with success.
//
//   OtlpTraceOptions o;  o.address = ":9009";
//   otlp_trace_handler(o);   // serves for ever (a start-up task)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/exchange.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace dorrik {

using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse;

struct OtlpTraceOptions {
  std::string address = ":9009";
  // TLS on the shared port (plug-in TLS): waits for both files.
  bool tls = false;
  std::string cert_file = "/certs/server.crt";
  std::string key_file = "/certs/server.key";
};

// One receiver: the grpc++ server and the listener that hands it its
// connections. Destroying it stops both.
struct OtlpReceiver {
  std::unique_ptr<grpc::Server> grpc;
  http::Router router;  // "/v1/traces" only
  std::unique_ptr<http::Server> http;
  ~OtlpReceiver();
  void Stop();
};
// Answers null and `error` when the port cannot be bound or the
// credentials do not load.
std::unique_ptr<OtlpReceiver> StartOtlpReceiver(const OtlpTraceOptions& options, std::string* error);

// Listens, serves, and after serving ends starts again, for ever.
void otlp_trace_handler(const OtlpTraceOptions& options);

// Runs every span of the export through the pipeline, in order, on this
// thread. Never fails: dropped spans show only in counters and logs.
void ExportTraces(const ExportTraceServiceRequest& request);

// Runs the spans of an export request given on the wire, as ExportTraces
// does, parsing one span at a time (so a request of a million spans never
// exists parsed whole); false, with nothing run, when it does not parse.
// With trace logging on, the request is parsed whole for its dump.
bool ExportTraceWire(grpc::ByteBuffer* request);

// The gRPC service "TraceService": no state; grpc++ calls Export on its own
// threads with the request as it came, which ExportTraceWire reads. Each
// call takes its place in the receiver's GrpcCallGate and holds the
// request's size of the request budget while it runs.
class traceReceiverServer final : public grpc::Service {
 public:
  traceReceiverServer();
  grpc::Status Export(grpc::ServerContext* context, const grpc::ByteBuffer* request,
                      ExportTraceServiceResponse* response);
};

// OTLP/JSON under the standard protobuf mapping (a member outside the
// schema is an error), except that trace and span ids written as hex of
// their length, as OTLP's JSON encoding writes them, are read as hex.
bool DecodeOtlpJson(std::string_view body, ExportTraceServiceRequest* out, std::string* error);

// POST "/v1/traces" (answers on a worker thread). The decoded request
// holds a share of the request budget while its spans run; a body whose
// decoding finds no room is answered 503.
void handleOTLPHTTPJSON(const http::ExchangePtr& ex);

}  // namespace dorrik
