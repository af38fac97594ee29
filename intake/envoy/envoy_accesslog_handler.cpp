#include "intake/envoy/envoy_accesslog_handler.h"

#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "core/bypass/latency.h"
#include "core/http/grpc_server.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "envoy/service/accesslog/v2/als.pb.h"
#include "envoy/service/accesslog/v3/als.pb.h"
#include "intake/envoy/envoy_accesslog_normalize.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik {
namespace {

namespace v2 = envoy::service::accesslog::v2;
namespace v3 = envoy::service::accesslog::v3;

// What tells the two versions apart.
struct V2 {
  using Message = v2::StreamAccessLogsMessage;
  using Response = v2::StreamAccessLogsResponse;
  static constexpr const char* kMethod = "/envoy.service.accesslog.v2.AccessLogService/StreamAccessLogs";
  static constexpr const char* kStarted = "access log server: Started stream v2";
  static constexpr bool kTraceEntries = false;
  static NormalizedMsgPtr Normalize(const envoy::data::accesslog::v2::HTTPAccessLogEntry& e, std::string* err) {
    return normalize_src_envoy_access_log_v2(&e, err);
  }
};

struct V3 {
  using Message = v3::StreamAccessLogsMessage;
  using Response = v3::StreamAccessLogsResponse;
  static constexpr const char* kMethod = "/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs";
  static constexpr const char* kStarted = "access log server: Started stream v3";
  static constexpr bool kTraceEntries = true;
  static NormalizedMsgPtr Normalize(const envoy::data::accesslog::v3::HTTPAccessLogEntry& e, std::string* err) {
    return normalize_src_envoy_access_log_v3(&e, err);
  }
};

// A read fails both at the peer's end of stream and when the call is
// cancelled (by the peer, or by gRPC for a message over the receive cap);
// the cancel may become visible a moment after the failed read. A clean
// end cannot turn into a cancel while we wait: the peer awaits our status.
bool CancelledSoon(grpc::ServerContext& ctx) {
  for (int i = 0; i < 20; ++i) {
    if (ctx.IsCancelled()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ctx.IsCancelled();
}

// The service reads raw frames and parses them itself, so that a frame
// which does not parse is told apart from the peer's end of stream: the
// former is a receive error, the latter a clean end.
template <class V>
class AccessLogService final : public grpc::Service {
 public:
  AccessLogService() {
    using Handler = grpc::internal::ClientStreamingHandler<AccessLogService, grpc::ByteBuffer, typename V::Response>;
    // grpc::Service takes ownership of the method and the method of its handler.
    AddMethod(new grpc::internal::RpcServiceMethod(
        V::kMethod, grpc::internal::RpcMethod::CLIENT_STREAMING,
        new Handler(
            [](AccessLogService* self, grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
               typename V::Response*) { return self->StreamAccessLogs(ctx, reader); },
            this)));
  }

 private:
  grpc::Status StreamAccessLogs(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader) {
    LInfo(nullptr, V::kStarted);
    grpc::ByteBuffer frame;
    // One message per stream, reused: its entries keep their storage.
    typename V::Message msg;
    for (;;) {
      if (!reader->Read(&frame)) {
        if (CancelledSoon(*ctx)) {
          LError(nullptr, "StreamAccessLogs err: ", "rpc error: code = Canceled desc = context canceled");
          Inc(TrafficStats.AccessLogReceiveErrorGen);
          return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
        }
        Inc(TrafficStats.AccessLogReceiveErrorEOF);
        LError(nullptr, "StreamAccessLogs err: ", "EOF");
        return grpc::Status::OK;
      }
      grpc::Status parsed = grpc::SerializationTraits<typename V::Message>::Deserialize(&frame, &msg);
      if (!parsed.ok()) {
        LError(nullptr, "StreamAccessLogs err: ", "rpc error: code = Internal desc = grpc: failed to unmarshal the received message");
        Inc(TrafficStats.AccessLogReceiveErrorGen);
        return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message");
      }
      Inc(TrafficStats.AccessLogMessages);
      if (!msg.has_http_logs()) continue;  // TCP entries are not ours
      for (const auto& entry : msg.http_logs().log_entry()) {
        Inc(TrafficStats.AccessLogCounter);
        auto [proceed, start] = bypass::AccessLogStart();
        if (!proceed) continue;
        bypass::LatencyBracket done(start, bypass::AccessLogDone);
        if constexpr (V::kTraceEntries) {
          if (log::Enabled(log::Level::Trace)) LTrace(nullptr, "Envoy stream access log\n ", MaskProtoForLog(entry));
        }
        std::string err;
        if (NormalizedMsgPtr rec = V::Normalize(entry, &err)) trigger_controller_framework_msg_req(std::move(rec));
      }
    }
  }
};

bool FilesExist(const AccessLogServerOptions& o) {
  std::error_code ec;
  return std::filesystem::exists(o.cert_file, ec) && std::filesystem::exists(o.key_file, ec);
}

}  // namespace

std::unique_ptr<grpc::Service> MakeAccessLogServiceV2() { return std::make_unique<AccessLogService<V2>>(); }
std::unique_ptr<grpc::Service> MakeAccessLogServiceV3() { return std::make_unique<AccessLogService<V3>>(); }

void init_envoy_access_log_upstream(const AccessLogServerOptions& options) {
  std::string address;
  if (options.port) {
    address = ":" + *options.port;
  } else {
    LInfo(nullptr, "init_envoy_access_log_upstream: service port not available defaulting to 9003");
    address = ":9003";
  }
  // The services outlive every server made below: this never returns.
  auto server2 = MakeAccessLogServiceV2();
  auto server3 = MakeAccessLogServiceV3();
  for (;;) {
    http::GrpcServerOptions g;
    g.address = address;
    g.services = {server2.get(), server3.get()};
    if (options.tls) {
      while (!FilesExist(options)) std::this_thread::sleep_for(options.retry_pause);
      LError(nullptr, "init_envoy_access_log_upstream: starting https/tls socket on ", address);
      g.tls = http::TlsOptions{options.cert_file, options.key_file, false, {}};
    }
    std::string err;
    std::unique_ptr<grpc::Server> server = http::StartGrpcServer(std::move(g), &err);
    if (!server) {
      if (options.tls) {
        LError(nullptr, "init_envoy_access_log_upstream: unable to start https server or locate crt/key file: " +
                            options.cert_file + ": " + options.key_file + ": err: " + err + "...Trying again");
      } else {
        LError(nullptr, "init_envoy_access_log_upstream: access log server: Failed to start ..trying again");
      }
      std::this_thread::sleep_for(options.retry_pause);
      continue;
    }
    LError(nullptr, "init_envoy_access_log_upstream: starting gRPC server on:", address);
    server->Wait();
    LError(nullptr, "init_envoy_access_log_upstream: Stopping the accesslog grpc server\n");
    server->Shutdown();
  }
}

}  // namespace dorrik
