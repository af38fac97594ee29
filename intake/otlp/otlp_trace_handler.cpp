/*
 * Takes OTLP trace exports in over gRPC and over HTTP/JSON on one listener and turns their spans
 * into pipeline records. A gRPC call arrives as raw bytes and goes through ExportTraceWire, while
 * a JSON body is decoded whole and goes through ExportTraces; both end in ExportSpan, which
 * parses, normalizes and hands over one span. Before that work starts, each transport reserves
 * room in the shared request budget and refuses the request when there is none. The outer loop
 * starts a receiver, waits for its listener to end, tears it down and starts again. Within a
 * receiver the gRPC server must exist before the listener and outlive it.
 */
#include "intake/otlp/otlp_trace_handler.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "core/bypass/latency.h"
#include "core/http/grpc_server.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/log/mask.h"
#include "core/startup/heap_trim.h"
#include "core/stats/stats_records.h"
#include "intake/decode/proto_list.h"
#include "intake/otlp/otlp_trace_event.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik {
namespace {

namespace trace = opentelemetry::proto::trace::v1;

constexpr const char* kLabel = "otlp_trace_handler: ";

// One gate for the whole process, built on first use, so calls are counted against the same gate
// even after the receiver has been restarted.
http::GrpcCallGate& TraceGate() {
  static http::GrpcCallGate gate(kLabel);
  return gate;
}

// What an OTLP/JSON body costs decoded, as a multiple of its length: the
// decoder's own copy and the parsed request, whose every span, attribute
// and text is an object of its own.
constexpr size_t kJsonDecodedCost = 8;

// Field numbers on the wire: the request's resource-span groups, a group's
// resource and scope-span groups, a scope group's scope and spans.
constexpr int kResourceSpans = 1;
// The numbers repeat from level to level: 1 is a group in the request, the resource in a group and
// the scope in a scope group. A tag therefore means something only inside the walk of its own
// level.
constexpr int kResource = 1;
constexpr int kScopeSpans = 2;
constexpr int kScope = 1;
constexpr int kSpans = 2;

// Value of one hex digit in either case ('a' and 'A' both give 10), or -1 for any other character.
// Base64 keeps the case of the sent text, so both cases must be accepted.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON mapping reads an id as base64. Hex text of an id's length (32
// digits for a trace id, 16 for a span id) decodes as base64 to 3/4 of its
// length, and that decoding is one to one: so an id of that decoded length
// whose base64 is hex digits throughout was sent as hex, and is read again
// as hex here.
void RereadHexId(std::string* id, size_t id_bytes) {
  // A trace id sent as 32 hex digits arrives here as 24 bytes (16 * 3 / 2), and a span id as 12.
  // An id that was true base64 has already come out as 16 or 8 bytes and leaves here unchanged, as
  // does an empty one.
  if (!id || id->size() != id_bytes * 3 / 2) return;
  std::string text;
  // Encoding again gives back the characters the client sent, since 24 and 12 bytes are whole
  // base64 groups and need no padding.
  AppendBase64(text, *id);
  if (text.size() != id_bytes * 2) return;
  std::string bytes(id_bytes, '\0');
  for (size_t i = 0; i < id_bytes; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    // The result is built in a separate string, so one character outside hex leaves the id exactly
    // as the JSON mapping read it.
    if (hi < 0 || lo < 0) return;
    // Two digits make one byte: "1b" gives 1 << 4 | 11, which is 0x1b.
    bytes[i] = static_cast<char>(hi << 4 | lo);
  }
  *id = std::move(bytes);
}

// Covers the ids of the spans and of their links. A second run would change nothing, because a
// converted id no longer has the length RereadHexId looks for.
void RereadHexIds(ExportTraceServiceRequest* rq) {
  for (auto& rs : *rq->mutable_resource_spans()) {
    for (auto& ss : *rs.mutable_scope_spans()) {
      for (auto& span : *ss.mutable_spans()) {
        RereadHexId(span.mutable_trace_id(), 16);
        RereadHexId(span.mutable_span_id(), 8);
        RereadHexId(span.mutable_parent_span_id(), 8);
        for (auto& link : *span.mutable_links()) {
          RereadHexId(link.mutable_trace_id(), 16);
          RereadHexId(link.mutable_span_id(), 8);
        }
      }
    }
  }
}

// The value is masked with its key at hand, so that header attributes and the like can be judged
// by name. An attribute without a value is passed as null and logged as "<unknown>".
void TraceAttribute(const char* key_label, const char* value_label,
                    const opentelemetry::proto::common::v1::KeyValue& kv) {
  std::string v;
  AppendText(v, formatAttributeValue(kv.has_value() ? &kv.value() : nullptr));
  LTrace(nullptr, key_label, kv.key(), value_label, MaskHeaderValue(kv.key(), v));
}

// The one path shared by both transports. A span that cannot be normalized is counted and logged,
// and the caller is not told, so the rest of the export goes on.
void ExportSpan(const trace::Span& span, const std::string& instance) {
  const bool tracing = log::Enabled(log::Level::Trace);
  if (tracing) {
    LTrace(nullptr, "Received span: Name: ", MaskText(span.name()), " TraceID: ", HexBytes(span.trace_id()),
           " SpanID: ", HexBytes(span.span_id()));
  }
  // A bypassed span is left here before it is counted or parsed, so OtlpTraceEventCount covers
  // only spans that were really worked on.
  auto [proceed, start] = bypass::AuthzStart();
  if (!proceed) return;
  // Declared ahead of the parsing so that its scope spans everything below, including the pipeline
  // run.
  bypass::LatencyBracket done(start, bypass::AuthzDone);
  if (tracing) {
    LTrace(nullptr, "Span Attributes:");
    for (const auto& kv : span.attributes()) TraceAttribute("Key: ", " Value: ", kv);
  }
  HttpTraceEvent ev = ParseSpanToHttpTraceEvent(span);
  // Must be set before normalizing: the span itself does not carry this name, and the record takes
  // it from the event.
  ev.SensorInstanceName = instance;
  if (tracing) LTracef(nullptr, "Parsed Event: %+v", ev);
  // Counted before the outcome is known, so a span that fails below shows in both counters. Two
  // spans with one lacking a target add 2 here and 1 to the failures.
  Inc(TrafficStats.OtlpTraceEventCount);
  std::string err;
  NormalizedMsgPtr rec = normalize_src_otlp_trace(&ev, &err);
  if (!rec) {
    LTrace(nullptr, "Error normalizing OTLP trace: ", err);
    Inc(TrafficStats.OtlpTraceMessageNormalizeFailed);
  } else {
    trigger_controller_framework_msg_req(std::move(rec));
  }
  if (tracing) {
    if (span.has_status()) {
      LTrace(nullptr, "Status: ", static_cast<int>(span.status().code()), " Message: ", MaskText(span.status().message()));
    } else {
      LTrace(nullptr, "Status: <nil>");
    }
  }
}

// The text gets a closing newline, so clients see "method not allowed\n"; callers pass it without
// one.
void WriteTextError(http::Response& rs, int status, const char* text) {
  rs.headers.Set("X-Content-Type-Options", "nosniff");
  rs.Set(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Runs on a worker thread. The order matters: method, then budget, then decoding, so a body that
// finds no room costs no parsing.
void HandleJson(http::Exchange& ex) {
  http::Request& rq = ex.request();
  http::Response& rs = ex.response();
  if (rq.method != "POST") {
    WriteTextError(rs, 405, "method not allowed");
    return;
  }
  // The serving layer has read the whole body (within its limit) before
  // the handler runs; what it could not read never reaches here.
  if (log::Enabled(log::Level::Trace)) {
    LTrace(nullptr, "handleOTLPHTTPJSON: received body bytes:", rq.body.size());
    LTrace(nullptr, "handleOTLPHTTPJSON: received raw body: ", MaskJson(rq.body));
  }
  // The body is the handler's now; it and its decoding hold their share of
  // the budget until the spans have run.
  http::BudgetHold hold(&http::SharedRequestBudget());
  // A body of 1,000 bytes asks for 8,000. The hold is a local, so the early returns below give the
  // room back as well.
  if (!hold.GrowTo(rq.body.size() * kJsonDecodedCost)) {
    http::SharedRequestBudget().NoteRefused(kLabel);
    WriteTextError(rs, 503, "server busy");
    return;
  }
  ExportTraceServiceRequest req;
  std::string err;
  if (!DecodeOtlpJson(rq.body, &req, &err)) {
    static log::SummedLogLine bad(log::Level::Error, "handleOTLPHTTPJSON: failed to decode OTLP JSON:");
    Inc(TrafficStats.OtlpTraceJSONUnmarshalFailed);
    // The parser's message may quote parts of the body, so it is masked before it is logged; the
    // client gets a fixed text instead.
    bad.Note(MaskText(err));
    WriteTextError(rs, 400, "invalid OTLP JSON payload");
    return;
  }
  LTrace(nullptr, "handleOTLPHTTPJSON: parsed resource spans:", req.resource_spans_size());
  ExportTraces(req);
  NoteLargeFree(hold.Held());  // the decoded request goes with this call
  rs.Set(200, "{}", "application/json");
}

}  // namespace

bool DecodeOtlpJson(std::string_view body, ExportTraceServiceRequest* out, std::string* error) {
  google::protobuf::util::JsonParseOptions opts;
  // A misspelt or foreign member makes the whole body fail rather than being dropped silently.
  opts.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(body.data(), body.size()), out, opts);
  if (!status.ok()) {
    *error = std::string(status.message());
    return false;
  }
  // Has to follow the JSON parse, since it works on what the base64 reading made of the ids.
  RereadHexIds(out);
  return true;
}

void ExportTraces(const ExportTraceServiceRequest& request) {
  if (log::Enabled(log::Level::Trace)) {
    std::string dump;
    auto status = google::protobuf::util::MessageToJsonString(request, &dump);
    if (!status.ok()) {
      // Only the dump is lost when this fails; the spans still run below.
      LError(nullptr, "OTLP Export: failed to marshal request for dump: ", std::string(status.message()));
    } else {
      LTrace(nullptr, "OTLP Export received payload: ", MaskJson(dump));
    }
  }
  for (const auto& rs : request.resource_spans()) {
    const auto* resource = rs.has_resource() ? &rs.resource() : nullptr;
    if (resource && log::Enabled(log::Level::Trace)) {
      for (const auto& kv : resource->attributes()) TraceAttribute("Resource attribute: Key: ", "Value: ", kv);
    }
    // Worked out once per group, because the spans of a group share its resource. A group without
    // a resource gets an empty name.
    const std::string instance = SensorInstanceName(resource);
    for (const auto& ss : rs.scope_spans()) {
      if (log::Enabled(log::Level::Trace)) {
        if (ss.has_scope()) {
          LTrace(nullptr, "Span Scope: ", ss.scope().name());
        } else {
          LTrace(nullptr, "Span Scope: <nil>");
        }
      }
      for (const auto& span : ss.spans()) ExportSpan(span, instance);
    }
  }
}

// Reads the same bytes twice: first to check that all of it parses and to collect the names, then
// to run the spans. Running spans in a single pass could leave half an export processed before a
// broken tail was found, or run spans before their resource was seen.
bool ExportTraceWire(grpc::ByteBuffer* request) {
  if (log::Enabled(log::Level::Trace)) {
    ExportTraceServiceRequest whole;
    // Deserialize empties the buffer it is given, so it works on a copy and the caller's buffer
    // stays whole.
    grpc::ByteBuffer copy(*request);
    if (!grpc::SerializationTraits<ExportTraceServiceRequest>::Deserialize(&copy, &whole).ok()) return false;
    ExportTraces(whole);
    return true;
  }
  using proto_list::Is;
  // First pass: the request parses (every span included), and each group's
  // sensor instance name, whose resource may stand anywhere in the group.
  std::vector<std::string> instances;
  {
    opentelemetry::proto::resource::v1::Resource resource;
    opentelemetry::proto::common::v1::InstrumentationScope scope;
    trace::Span span;
    grpc::ProtoBufferReader raw(request);
    proto_list::CodedInputStream in(&raw);
    const bool ok = proto_list::WalkFields(in, [&](uint32_t tag) {
      if (!Is(tag, kResourceSpans)) return proto_list::Skip(in, tag);
      // One object serves all groups, so it is cleared at the start of each; otherwise a group
      // could inherit attributes from the one before.
      resource.Clear();
      bool has_resource = false;
      const bool group = proto_list::Nested(in, [&] {
        return proto_list::WalkFields(in, [&](uint32_t t) {
          if (Is(t, kResource)) {
            has_resource = true;
            return proto_list::ReadElement(in, &resource, true);
          }
          if (!Is(t, kScopeSpans)) return proto_list::Skip(in, t);
          return proto_list::Nested(in, [&] {
            return proto_list::WalkFields(in, [&](uint32_t u) {
              if (Is(u, kScope)) return proto_list::ReadElement(in, &scope);
              // The span is parsed just to prove that it can be; the next one is read into the
              // same object.
              if (Is(u, kSpans)) return proto_list::ReadElement(in, &span);
              return proto_list::Skip(in, u);
            });
          });
        });
      });
      if (group) instances.push_back(SensorInstanceName(has_resource ? &resource : nullptr));
      return group;
    });
    // The walk must succeed and also reach the end of the input. Returning here is what guarantees
    // that no span ran for a request answered false.
    if (!ok || !proto_list::AtEnd(in)) return false;
  }
  trace::Span span;
  grpc::ProtoBufferReader raw(request);
  proto_list::CodedInputStream in(&raw);
  size_t group = 0;
  return proto_list::WalkFields(in, [&](uint32_t tag) {
    if (!Is(tag, kResourceSpans)) return proto_list::Skip(in, tag);
    // Both passes meet the groups in the same order and with the same tag test, so the running
    // index picks the name stored for this group.
    const std::string& instance = instances[group++];
    return proto_list::Nested(in, [&] {
      return proto_list::WalkFields(in, [&](uint32_t t) {
        if (!Is(t, kScopeSpans)) return proto_list::Skip(in, t);
        return proto_list::Nested(in, [&] {
          return proto_list::WalkFields(in, [&](uint32_t u) {
            if (!Is(u, kSpans)) return proto_list::Skip(in, u);
            if (!proto_list::ReadElement(in, &span)) return false;
            ExportSpan(span, instance);
            return true;
          });
        });
      });
    });
  });
}

// Registers Export by hand with ByteBuffer as the request type, so that grpc++ passes the bytes on
// unparsed. The generated service would build the whole request message first. The handler keeps
// this object's address, so the service must outlive the servers using it.
traceReceiverServer::traceReceiverServer() {
  using Handler = grpc::internal::RpcMethodHandler<traceReceiverServer, grpc::ByteBuffer, ExportTraceServiceResponse>;
  // grpc::Service takes ownership of the method and the method of its handler.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/opentelemetry.proto.collector.trace.v1.TraceService/Export", grpc::internal::RpcMethod::NORMAL_RPC,
      new Handler([](traceReceiverServer* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* rq,
                     ExportTraceServiceResponse* rs) { return self->Export(ctx, rq, rs); },
                  this)));
}

grpc::Status traceReceiverServer::Export(grpc::ServerContext*, const grpc::ByteBuffer* request,
                                         ExportTraceServiceResponse*) {
  // Lives until the method returns, so the place in the gate and the bytes held below are kept
  // while the spans run.
  http::GrpcCallGate::Call call(TraceGate());
  if (!call) return call.Refusal();
  // The request stays in memory, on the wire, while its spans run.
  if (!call.Hold(request->Length())) return call.Refusal();
  grpc::ByteBuffer wire(*request);  // shares the slices
  const bool parsed = ExportTraceWire(&wire);
  NoteLargeFree(request->Length());  // freed once the answer is out
  if (!parsed) {
    static log::SummedLogLine bad(log::Level::Error, "otlp_trace_handler: export does not parse, answered INTERNAL");
    Inc(TrafficStats.OtlpTraceMessageUnmarshalFailed);
    bad.Note();
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
  }
  return grpc::Status::OK;
}

void handleOTLPHTTPJSON(const http::ExchangePtr& ex) {
  // The pipeline blocks: off the I/O thread.
  http::RunOnWorker(ex, HandleJson);
}

OtlpReceiver::~OtlpReceiver() { Stop(); }

// The listener goes first, because it holds a plain pointer to the gRPC server and feeds it
// connections. Calls still running then have five seconds before they are cancelled. Both pointers
// end up null, so calling this again, as the destructor does, has no effect.
void OtlpReceiver::Stop() {
  if (http) http->Stop();
  http.reset();
  if (grpc) grpc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc.reset();
}

std::unique_ptr<OtlpReceiver> StartOtlpReceiver(const OtlpTraceOptions& options, std::string* error) {
  // Static so that it outlives every receiver; having no state, it can serve each new one in turn.
  static traceReceiverServer service;
  auto r = std::make_unique<OtlpReceiver>();
  http::GrpcServerOptions go;
  go.services = {&service};
  r->grpc = http::StartGrpcServer(std::move(go), error);
  if (!r->grpc) return nullptr;
  // Requests with other methods reach HandleJson too, which answers them 405 itself. The route is
  // in place before the listener starts.
  r->router.Add("", "/v1/traces", handleOTLPHTTPJSON);
  http::ListenerOptions lo;
  lo.address = options.address;
  lo.label = kLabel;
  lo.h2c = true;
  lo.grpc = r->grpc.get();
  lo.router = &r->router;
  if (options.tls) {
    http::TlsOptions t;
    t.cert_file = options.cert_file;
    t.key_file = options.key_file;
    lo.tls = std::move(t);
  }
  r->http = http::Server::Start(std::move(lo), error);
  // Dropping the receiver here runs its destructor, which shuts down the gRPC server started
  // above.
  if (!r->http) return nullptr;
  return r;
}

void otlp_trace_handler(const OtlpTraceOptions& options) {
  // Any short pause serves between attempts; a second keeps a port that
  // stays taken from filling the log.
  const auto pause = std::chrono::seconds(1);
  for (;;) {
    if (options.tls) {
      // Both files must be readable before a start is tried. The check is made again on each
      // round, so files that vanish during a restart are waited for too.
      while (access(options.cert_file.c_str(), R_OK) != 0 || access(options.key_file.c_str(), R_OK) != 0) {
        std::this_thread::sleep_for(pause);
      }
    }
    std::string err;
    auto receiver = StartOtlpReceiver(options, &err);
    if (!receiver) {
      // A match at position 0 means the error starts with "tls:", which separates credential
      // trouble from a port that cannot be bound.
      if (err.rfind("tls:", 0) == 0) {
        LError(nullptr, "otlp_trace_handler: failed to load TLS creds:", err);
      } else {
        LError(nullptr, "otlp_trace_handler: Failed to listen:", err);
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    LInfo(nullptr,
          options.tls ? "otlp_trace_handler: starting gRPC+HTTP/JSON server with TLS on:"
                      : "otlp_trace_handler: starting gRPC+HTTP/JSON server on:",
          options.address);
    // Blocks for as long as the listener serves, then gives the reason it ended.
    err = receiver->http->Wait();
    LError(nullptr, "otlp_trace_handler: mux stopped:", err);
    // Tears the old receiver down before the pause, so its port is free again when the next round
    // tries to bind it.
    receiver.reset();
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace dorrik
