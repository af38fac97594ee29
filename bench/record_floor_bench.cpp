// Two parts of the floor under a record's cost (bench/record_floor.sh):
// the gzip of one upload batch at the level the upload uses, with the
// upload's own compressor, and a parse of one posted log into a JSON
// document. Both give items per second, an item being one record.
//
//   FLOOR_BATCH=batch.json FLOOR_LOG=log.json build/bench/record_floor_bench
//
// FLOOR_BATCH is an upload body as the cloud side receives it after
// inflating (its records are counted by their "LogVersion" members);
// FLOOR_LOG a log as a sensor posts it. Without them a batch of sixteen
// copies of a small record and a small log are used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "core/http/gzip.h"

namespace {

std::string ReadOr(const char* env, std::string fallback) {
  const char* path = std::getenv(env);
  if (!path || !*path) return fallback;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const std::string& Log() {
  static const std::string log = ReadOr(
      "FLOOR_LOG",
      R"({"request":{"uri":"/api/v1/orders","method":"POST","headers":{"host":"shop.example"},"body":"{}"},)"
      R"("response":{"status":200,"headers":{"content-type":"application/json"},"body":"{}"},)"
      R"("client_ip":"203.0.113.7","started_at":1700000000000})");
  return log;
}

const std::string& Batch() {
  static const std::string batch = [] {
    std::string b = R"({"Batch":[)";
    for (int i = 0; i < 16; ++i) b += std::string(i ? "," : "") + R"({"LogVersion":"1.0","Body":")" + Log().substr(0, 200) + R"("})";
    return ReadOr("FLOOR_BATCH", b + "]}");
  }();
  return batch;
}

void BM_GzipBatch(benchmark::State& state) {
  const std::string& batch = Batch();
  const size_t records = std::max<size_t>(1, Count(batch, "\"LogVersion\":"));
  dorrik::http::GzipCompressor gz;
  for (auto _ : state) {
    auto z = gz.Compress(batch);
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.counters["records"] = static_cast<double>(records);
  state.counters["bytes"] = static_cast<double>(batch.size());
}
BENCHMARK(BM_GzipBatch);

void BM_JsonParseLog(benchmark::State& state) {
  const std::string& log = Log();
  for (auto _ : state) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(log, ec);
    benchmark::DoNotOptimize(v);
    if (ec) state.SkipWithError("the log is not JSON");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(log.size());
}
BENCHMARK(BM_JsonParseLog);

}  // namespace
