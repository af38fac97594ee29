// The payload decryption call, the logging egress filter and the
// statistics collector, per record.
//
// BM_DecryptionCall: 16 tasks call our loopback fake of the decryption
// service through the module's pooled client; the counters give the
// call's latency percentiles (the latency the module adds to a record)
// and the connections the fake accepted (reuse: far fewer than calls).
// BM_LoggingEgressFilter: a record matched at the second of three entries
// by host and path. BM_StatsCollectorKnownApi: a known API with a JSON
// body of three names and two query keys, all known.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "pipeline/decryption/decryption.h"
#include "pipeline/logfilter/logging_egress_filter.h"
#include "pipeline/statscollector/stats_collector.h"
#include "record/normalized_msg_info.h"
#include "tests/support/fake_decryption.h"

namespace dorrik {
namespace {

testing::FakeDecryptionService& Fake() {
  static testing::FakeDecryptionService fake;
  return fake;
}

constexpr size_t kMaxSamples = 1 << 22;
std::vector<uint32_t> g_samples(kMaxSamples);  // call latencies in nanoseconds
std::atomic<size_t> g_next{0};

void BM_DecryptionCall(benchmark::State& state) {
  static uint64_t connections_before = 0;
  if (state.thread_index() == 0) {
    // Once: the pool lives across the benchmark's rounds, as in the daemon.
    static const bool started = [] {
      log::SetLevel(log::Level::Fatal);
      Fake().SetRecording(false);
      DecryptionSettings s;
      s.enabled = "true";
      s.server_url = Fake().Url();
      return initDecryption(s);
    }();
    (void)started;
    connections_before = Fake().Connections();
    g_next = 0;
  }
  const std::string body(512, 'e');
  std::string out, err;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!decryptPayloadAPI(body, "", out, err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    const size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) g_samples[i] = static_cast<uint32_t>(std::min<int64_t>(ns.count(), UINT32_MAX));
  }
  if (state.thread_index() == 0) {
    const size_t n = std::min(g_next.load(), kMaxSamples);
    std::vector<uint32_t> v(g_samples.begin(), g_samples.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
      state.counters["p50_us"] = v[n / 2] / 1000.0;
      state.counters["p99_us"] = v[n * 99 / 100] / 1000.0;
    }
    state.counters["calls"] = static_cast<double>(n);
    // New connections in this round (the first round opens the pool's).
    state.counters["connections"] = static_cast<double>(Fake().Connections() - connections_before);
  }
}
BENCHMARK(BM_DecryptionCall)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_LoggingEgressFilter(benchmark::State& state) {
  log::SetLevel(log::Level::Fatal);
  SystemPolicyObject g;
  g.AppName = "global";
  g.AppConfig = boost::json::parse(
                    R"({"logging-egress-filter":{"version":1,"action":"ModuleActionSkip","filters":[)"
                    R"({"host-regex":"^internal\\."},)"
                    R"({"host-regex":"^api\\.shop\\.example$","path-regex":["^/health","^/orders/[0-9]+$"]},)"
                    R"({"host-regex":"\\.corp$"}]}})")
                    .as_object();
  ResetLoggingEgressFilterForTest();
  loggingEgressFilterPolicyUpdate(g);
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.HTTPReq.CannonicalHeaders["Host"] = {"api.shop.example"};
  rec.HTTPReq.Uri = "/orders/12345";
  for (auto _ : state) {
    auto r = loggingEgressFilterDataHandler(rec);
    benchmark::DoNotOptimize(r.action);
  }
  if (loggingEgressFilterDataHandler(rec).action != ModuleAction::Skip) state.SkipWithError("no match");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggingEgressFilter);

void BM_StatsCollectorKnownApi(benchmark::State& state) {
  log::SetLevel(log::Level::Fatal);
  statsCollectorEnableAPIStats(true);
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.HTTPReq.Method = "POST";
  rec.HTTPReq.Uri = "/orders";
  rec.HTTPReq.Query = "page=2&sort=asc";
  rec.HTTPReq.Body = R"({"items":[{"id":1},{"id":2}],"note":null})";
  statsCollectorDataHandler(rec);  // the API and its names are known from here on
  for (auto _ : state) {
    auto r = statsCollectorDataHandler(rec);
    benchmark::DoNotOptimize(r.action);
  }
  state.SetItemsProcessed(state.iterations());
  statsCollectorEnableAPIStats(false);
}
BENCHMARK(BM_StatsCollectorKnownApi);

}  // namespace
}  // namespace dorrik
