#include "intake/envoy/envoy_accesslog_handler.h"

#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "core/bypass/latency.h"
#include "core/http/grpc_server.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/startup/heap_trim.h"
#include "core/stats/stats_records.h"
#include "envoy/service/accesslog/v2/als.pb.h"
#include "envoy/service/accesslog/v3/als.pb.h"
#include "intake/decode/proto_list.h"
#include "intake/envoy/envoy_accesslog_normalize.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik {
namespace {

namespace v2 = envoy::service::accesslog::v2;
namespace v3 = envoy::service::accesslog::v3;

// What tells the two versions apart.
struct V2 {
  using Message = v2::StreamAccessLogsMessage;
  using Entry = envoy::data::accesslog::v2::HTTPAccessLogEntry;
  using TcpLogs = v2::StreamAccessLogsMessage::TCPAccessLogEntries;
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
  using Entry = envoy::data::accesslog::v3::HTTPAccessLogEntry;
  using TcpLogs = v3::StreamAccessLogsMessage::TCPAccessLogEntries;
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

http::GrpcCallGate& AccessLogGate() {
  static http::GrpcCallGate gate("init_envoy_access_log_upstream: ");
  return gate;
}

// Field numbers of the stream message and of its lists.
constexpr int kHttpLogs = 2;
constexpr int kTcpLogs = 3;
constexpr int kLogEntry = 1;

// The HTTP entries of one stream message, one at a time, without parsing
// the message whole: `each(entry)` sees every entry that the parsed message
// would hold, in order. The message is read twice: first to find that it
// parses (every entry and the TCP list included), and
// where the last TCP list stands, since of the oneof's two lists the one
// last on the wire is the message's; then for the entries. False when the
// message does not parse: no entry is handed out then.
template <class V, class F>
bool ForEachHttpEntry(grpc::ByteBuffer* frame, typename V::Entry* entry, F&& each) {
  using proto_list::Is;
  int field = 0;
  int last_tcp = 0;
  {
    typename V::TcpLogs tcp;
    grpc::ProtoBufferReader raw(frame);
    proto_list::CodedInputStream in(&raw);
    auto entries = [&](int number, google::protobuf::MessageLite* scratch) {
      return proto_list::Nested(in, [&] {
        return proto_list::WalkFields(in, [&](uint32_t tag) {
          return Is(tag, number) ? proto_list::ReadElement(in, scratch) : proto_list::Skip(in, tag);
        });
      });
    };
    const bool ok = proto_list::WalkFields(in, [&](uint32_t tag) {
      ++field;
      if (Is(tag, kHttpLogs)) return entries(kLogEntry, entry);
      if (Is(tag, kTcpLogs)) {
        last_tcp = field;
        return proto_list::ReadElement(in, &tcp);
      }
      return proto_list::Skip(in, tag);
    });
    if (!ok || !proto_list::AtEnd(in)) return false;
  }
  grpc::ProtoBufferReader raw(frame);
  proto_list::CodedInputStream in(&raw);
  field = 0;
  return proto_list::WalkFields(in, [&](uint32_t tag) {
    ++field;
    if (!Is(tag, kHttpLogs) || field < last_tcp) return proto_list::Skip(in, tag);
    return proto_list::Nested(in, [&] {
      return proto_list::WalkFields(in, [&](uint32_t t) {
        if (!Is(t, kLogEntry)) return proto_list::Skip(in, t);
        if (!proto_list::ReadElement(in, entry)) return false;
        each(*entry);
        return true;
      });
    });
  });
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
    http::GrpcCallGate::Call call(AccessLogGate());
    if (!call) return call.Refusal();
    LInfo(nullptr, V::kStarted);
    grpc::ByteBuffer frame;
    // One entry per stream, reused: its fields keep their storage.
    typename V::Entry entry;
    for (;;) {
      if (!reader->Read(&frame)) {
        if (CancelledSoon(*ctx)) {
          LError(nullptr, "StreamAccessLogs err: ", "the peer cancelled the stream");
          Inc(TrafficStats.AccessLogReceiveErrorGen);
          return grpc::Status(grpc::StatusCode::CANCELLED, "the peer cancelled the stream");
        }
        Inc(TrafficStats.AccessLogReceiveErrorEOF);
        LError(nullptr, "StreamAccessLogs err: ", "the peer ended the stream");
        return grpc::Status::OK;
      }
      // The frame stays in memory while its entries are processed.
      if (!call.Hold(frame.Length())) return call.Refusal();
      bool counted = false;
      auto handle = [&](const typename V::Entry& e) {
        if (!counted) {
          Inc(TrafficStats.AccessLogMessages);
          counted = true;
        }
        Inc(TrafficStats.AccessLogCounter);
        auto [proceed, start] = bypass::AccessLogStart();
        if (!proceed) return;
        bypass::LatencyBracket done(start, bypass::AccessLogDone);
        if constexpr (V::kTraceEntries) {
          if (log::Enabled(log::Level::Trace)) LTrace(nullptr, "Envoy stream access log\n ", MaskProtoForLog(e));
        }
        std::string err;
        if (NormalizedMsgPtr rec = V::Normalize(e, &err)) trigger_controller_framework_msg_req(std::move(rec));
      };
      const bool parsed = ForEachHttpEntry<V>(&frame, &entry, handle);
      if (!parsed) {
        LError(nullptr, "StreamAccessLogs err: ", "a message of the stream is not a well-formed access-log message");
        Inc(TrafficStats.AccessLogReceiveErrorGen);
        return grpc::Status(grpc::StatusCode::INTERNAL, "the message is not a well-formed access-log message");
      }
      if (!counted) Inc(TrafficStats.AccessLogMessages);
      const size_t bytes = frame.Length();
      frame.Clear();
      call.ReleaseHold();
      NoteLargeFree(bytes);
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
  // The services and the server outlive every listener made below: this
  // never returns. The port is a listener's, which hands each connection
  // to the server, so the connections count in its cap and in their
  // peer's share of it like those of every other port.
  auto server2 = MakeAccessLogServiceV2();
  auto server3 = MakeAccessLogServiceV3();
  std::unique_ptr<grpc::Server> server;
  for (;;) {
    std::string err;
    if (!server) {
      http::GrpcServerOptions g;
      g.services = {server2.get(), server3.get()};
      server = http::StartGrpcServer(std::move(g), &err);
    }
    http::ListenerOptions o = http::GrpcOnlyListener(address, "init_envoy_access_log_upstream: ", server.get());
    if (options.tls) {
      while (!FilesExist(options)) std::this_thread::sleep_for(options.retry_pause);
      LError(nullptr, "init_envoy_access_log_upstream: starting https/tls socket on ", address);
      o.tls = http::TlsOptions{options.cert_file, options.key_file, false, {}};
    }
    std::unique_ptr<http::Server> listener = server ? http::Server::Start(std::move(o), &err) : nullptr;
    if (!listener) {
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
    if (std::string why = listener->Wait(); !why.empty()) LError(nullptr, "init_envoy_access_log_upstream: ", why);
    LError(nullptr, "init_envoy_access_log_upstream: Stopping the accesslog grpc server\n");
    listener->Stop();
  }
}

}  // namespace dorrik
