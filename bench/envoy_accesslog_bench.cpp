// The access-log entry normalizer alone: one v3 entry as Envoy sends it
// (addresses, times, a few headers, a 1 KiB "tervolan-body") to a record.
// Goal: 500,000 entries per second on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "envoy/data/accesslog/v3/accesslog.pb.h"
#include "intake/envoy/envoy_accesslog_normalize.h"

namespace {

// Builds the one entry both benchmarks below use. The body is base64-encoded by hand here, so the
// header value is valid base64 text with padding.
envoy::data::accesslog::v3::HTTPAccessLogEntry MakeEntry() {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body(1024, 'x');
  std::string b64;
  for (size_t i = 0; i < body.size(); i += 3) {
    // Each round packs up to three bytes into 24 bits and emits four characters. The unsigned cast
    // keeps a byte of 0x80 or more from sign-extending over its neighbours. "xxx" gives 0x787878,
    // so indices 30, 7, 33, 56 and "eHh4".
    uint32_t n = static_cast<unsigned char>(body[i]) << 16;
    if (i + 1 < body.size()) n |= static_cast<unsigned char>(body[i + 1]) << 8;
    if (i + 2 < body.size()) n |= static_cast<unsigned char>(body[i + 2]);
    b64 += abc[(n >> 18) & 63];
    b64 += abc[(n >> 12) & 63];
    // Padding stands in for missing input bytes: 1024 is 341 * 3 + 1, so the last round holds a
    // single 'x' and yields "eA==", for 1368 characters in all.
    b64 += i + 1 < body.size() ? abc[(n >> 6) & 63] : '=';
    b64 += i + 2 < body.size() ? abc[n & 63] : '=';
  }
  envoy::data::accesslog::v3::HTTPAccessLogEntry e;
  e.set_protocol_version(envoy::data::accesslog::v3::HTTPAccessLogEntry::HTTP2);
  auto* c = e.mutable_common_properties();
  c->mutable_downstream_remote_address()->mutable_socket_address()->set_address("203.0.113.7");
  c->mutable_downstream_remote_address()->mutable_socket_address()->set_port_value(40000);
  c->mutable_downstream_local_address()->mutable_socket_address()->set_address("10.0.0.1");
  c->mutable_downstream_local_address()->mutable_socket_address()->set_port_value(8080);
  c->mutable_start_time()->set_seconds(1700000000);
  // An offset from the start time, not a clock time: 2,500,000 ns is 2.5 ms.
  c->mutable_time_to_last_downstream_tx_byte()->set_nanos(2500000);
  auto* rq = e.mutable_request();
  rq->set_request_method(envoy::config::core::v3::POST);
  rq->set_path("/api/v1/orders/17?expand=items");
  rq->set_authority("shop.example");
  rq->set_user_agent("als-load");
  rq->set_request_id("0f8fad5b-d9cb-469f-a165-70867728950e");
  (*rq->mutable_request_headers())["content-type"] = "application/json";
  auto* rs = e.mutable_response();
  rs->mutable_response_code()->set_value(200);
  // The size before encoding, 1024, not the 1368 characters the header carries.
  rs->set_response_body_bytes(body.size());
  (*rs->mutable_response_headers())["content-type"] = "application/json";
  (*rs->mutable_response_headers())["tervolan-body"] = b64;
  return e;
}

void BM_NormalizeAccessLogEntryV3(benchmark::State& state) {
  // Built once outside the loop, so neither the base64 work nor the protobuf setters are timed.
  const auto entry = MakeEntry();
  std::string err;
  for (auto _ : state) {
    auto rec = dorrik::normalize_src_envoy_access_log_v3(&entry, &err);
    benchmark::DoNotOptimize(rec);
  }
  // One entry per iteration, so items_per_second reads directly as entries per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizeAccessLogEntryV3);

// The same with the message parse of the stream: what one entry costs
// between the frame and the pipeline.
void BM_ParseAndNormalizeAccessLogEntryV3(benchmark::State& state) {
  const std::string wire = MakeEntry().SerializeAsString();
  envoy::data::accesslog::v3::HTTPAccessLogEntry entry;
  std::string err;
  for (auto _ : state) {
    // ParseFromString clears the message first, so reusing one entry across iterations does not
    // pile up headers from earlier rounds.
    entry.ParseFromString(wire);
    auto rec = dorrik::normalize_src_envoy_access_log_v3(&entry, &err);
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndNormalizeAccessLogEntryV3);

}  // namespace
