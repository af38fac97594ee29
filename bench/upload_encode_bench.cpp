// Encoding one typical record (1 KiB request body, a response, a dozen
// headers) into its upload JSON: records per second per core, and the bytes
// the heap hands out per record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pipeline/upload/common_fields.h"
#include "pipeline/upload/encode.h"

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

dorrik::NormalizedMsgPtr TypicalRecord() {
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
  r->HTTPResp.Body = std::string(256, 'b');
  r->HTTPResp.BodyLength = 256;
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

}  // namespace
