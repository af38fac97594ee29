// Encoding one typical record (1 KiB request body, a response, a dozen
// headers) into its upload JSON: records per second per core, and the bytes
// the heap hands out per record. Then the gzip of whole batches of such
// records, which every upload pays at the default compression level: the
// floor under any record's cost on the upload side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/http/gzip.h"
#include "pipeline/upload/common_fields.h"
#include "pipeline/upload/encode.h"
#include "pipeline/upload/upload_record.h"

namespace {
std::atomic<uint64_t> g_bytes{0};
}

// The replacement allocator itself: its delete frees what its new took from
// malloc, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The record bench/kong_load.sh's log becomes: 1 KiB request and response
// bodies; `TypicalRecord` has a shorter response.
dorrik::NormalizedMsgPtr TypicalRecord(size_t response_body = 256) {
  using namespace dorrik;
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->ValidHTTPReq = r->ValidHTTPResp = true;
  r->Id = "6f1c2a90-3b7e-4d2a-9c1e-0a1b2c3d4e5f";
  r->Src_info.RemoteAddress = "10.1.2.3";
  r->DownstreamL3L4 = {"203.0.113.7", "10.0.0.5", PL3L4Headers_PL4Protocol::L4Proto_TCP, 51514, 443};
  r->L7Protocol = "HTTP 1.1";
  r->HTTPReq.Method = "POST";
  r->HTTPReq.RawUri = "/api/v1/orders";
  r->HTTPReq.Query = "expand=items";
  r->HTTPReq.Body = std::string(1024, 'a');
  r->HTTPReq.BodyLength = 1024;
  r->HTTPReq.CannonicalHeaders = {{"User-Agent", {"Mozilla/5.0"}}, {"Content-Type", {"application/json"}},
                                  {"Content-Length", {"1024"}},   {"Host", {"shop.example"}},
                                  {"Accept", {"application/json"}}, {"Accept-Encoding", {"gzip, br"}},
                                  {"X-Request-Id", {"6f1c2a90"}},  {"X-Forwarded-For", {"203.0.113.7"}},
                                  {"Authorization", {"Bearer abc.def.ghi"}}, {"Cookie", {"sid=1; theme=dark"}}};
  r->HTTPResp.ResponseCode = 201;
  r->HTTPResp.Body = std::string(response_body, 'b');
  r->HTTPResp.BodyLength = static_cast<int64_t>(response_body);
  r->HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}}, {"Content-Length", {"256"}},
                                   {"Server", {"nginx"}}, {"Date", {"Mon, 01 Jan 2024 00:00:00 GMT"}}};
  r->SendCompleteMsg = true;
  r->IdentifiedApp = "shop";
  PreEnqueuePopulateCommonData(*r);
  return r;
}

void BM_EncodeUploadRecord(benchmark::State& state) {
  auto rec = TypicalRecord();
  dorrik::SaasStatsType stats;
  std::string out;
  uint64_t bytes_before = g_bytes.load();
  for (auto _ : state) {
    auto e = dorrik::EncodeNormalizedData(stats, *rec, dorrik::RunContextType::RunContextSaas);
    out.clear();
    e->AppendJson(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["heap_bytes_per_record"] =
      static_cast<double>(g_bytes.load() - bytes_before) / static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeUploadRecord);

// The connector task's way: one upload record reused for every record and
// its JSON written into a reused text.
void BM_EncodeUploadRecordReused(benchmark::State& state) {
  auto rec = TypicalRecord();
  dorrik::SaasStatsType stats;
  dorrik::PEncodedNormalizedMsgInfo e;
  std::string out;
  uint64_t bytes_before = g_bytes.load();
  for (auto _ : state) {
    dorrik::EncodeNormalizedData(stats, *rec, dorrik::RunContextType::RunContextSaas, e);
    out.clear();
    e.AppendJson(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["heap_bytes_per_record"] =
      static_cast<double>(g_bytes.load() - bytes_before) / static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeUploadRecordReused);

// A record of short values and no bodies, as a CEF line from the syslog
// intake becomes (metadata only): the writing of many short members rather
// than of long bodies.
dorrik::NormalizedMsgPtr ShortFieldsRecord() {
  using namespace dorrik;
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  rec->ValidHTTPReq = rec->ValidHTTPResp = true;
  rec->Id = "cef-6f1c2a90-3b7e";
  rec->Src_info.RemoteAddress = "127.0.0.1";
  rec->DownstreamL3L4 = {"203.0.113.7", "10.0.0.5", PL3L4Headers_PL4Protocol::L4Proto_TCP, 51514, 443};
  rec->L7Protocol = "HTTP 1.1";
  rec->HTTPReq.Method = "GET";
  rec->HTTPReq.RawUri = "/api/v1/orders/42";
  rec->HTTPReq.Query = "expand=items";
  rec->HTTPReq.CannonicalHeaders = {{"User-Agent", {"Mozilla/5.0"}}, {"Host", {"shop.example"}},
                                    {"X-Forwarded-For", {"203.0.113.7"}}, {"X-Request-Id", {"6f1c2a90"}}};
  rec->HTTPResp.ResponseCode = 200;
  rec->HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}}};
  rec->HTTPReq.SessionMetaData = {{"cef_vendor", {"Imperva"}}, {"cef_product", {"WAF"}}, {"cef_version", {"1.0"}}};
  rec->IdentifiedApp = "shop";
  PreEnqueuePopulateCommonData(*rec);
  return rec;
}

void BM_EncodeShortFieldsRecordReused(benchmark::State& state) {
  using namespace dorrik;
  auto rec = ShortFieldsRecord();
  SaasStatsType stats;
  PEncodedNormalizedMsgInfo e;
  std::string out;
  for (auto _ : state) {
    EncodeNormalizedData(stats, *rec, RunContextType::RunContextSaas, e);
    out.clear();
    e.AppendJson(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeShortFieldsRecordReused);

// One batch of 16 records (the connector's full batch), written as the
// connector writes it and then compressed as it is sent: microseconds of
// gzip per record. Arg: the response body's length (1024 is the Kong load's
// record; -1 takes the CEF-shaped record of short fields instead).
void BM_GzipBatchOf16(benchmark::State& state) {
  auto rec = state.range(0) < 0 ? ShortFieldsRecord() : TypicalRecord(static_cast<size_t>(state.range(0)));
  dorrik::SaasStatsType stats;
  dorrik::PEncodedNormalizedMsgInfo e;
  dorrik::BatchText batch;
  std::string json;
  for (int i = 0; i < 16; ++i) {
    dorrik::EncodeNormalizedData(stats, *rec, dorrik::RunContextType::RunContextSaas, e);
    json.clear();
    e.AppendJson(json);
    batch.Add(json);
  }
  dorrik::PMsgHeader header{"v4", "2024-05-01 10:20:30.123", "shop", 1, "krn", "1"};
  const std::string_view body = batch.Finish(header);
  dorrik::http::GzipCompressor gz;
  size_t out = 0;
  for (auto _ : state) {
    auto z = gz.Compress(body);
    if (!z) state.SkipWithError("gzip failed");
    out = z ? z->size() : 0;
    benchmark::DoNotOptimize(z);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(16.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["us_per_record"] = benchmark::Counter(16.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["batch_bytes"] = static_cast<double>(body.size());
  state.counters["gzip_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_GzipBatchOf16)->Arg(256)->Arg(1024)->Arg(-1);

}  // namespace
