// The JSON path query over request bodies: a top-level member of a 1 KiB
// body (first and last member, so the cost of skipping what comes before
// shows), the last member of a 4 KiB body (bytes per second), and "a.#.id"
// over a list of 100 objects. Each reports its heap
// allocations per query in the "allocs" counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json/path_query.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Counting replacements of the global allocator; they pair malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace dorrik {
namespace {

// About 1 KiB: a few scalars, a nested object and a list, then "last".
std::string KiBody() {
  std::string b = R"({"first":"value-1","id":12345,"active":true,"ratio":0.25,)";
  b += R"("profile":{"name":"Jane \"JJ\" Doe","tags":["a","b","c"],"address":{"city":"Oslo","zip":"0150"}},)";
  b += R"("items":[)";
  for (int i = 0; b.size() < 900; ++i) {
    if (i) b += ',';
    b += R"({"sku":"SKU-)" + std::to_string(i) + R"(","qty":)" + std::to_string(i % 7) + "}";
  }
  b += R"(],"last":"the-end"})";
  return b;
}

void RunQuery(benchmark::State& state, const std::string& body, const char* path) {
  const uint64_t before = g_allocs.load();
  std::string scratch;
  for (auto _ : state) {
    JsonResult r = JsonGet(body, path);
    std::string_view text = r.TextView(scratch);
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_TopLevelFirstMember(benchmark::State& state) { RunQuery(state, KiBody(), "first"); }
void BM_TopLevelLastMember(benchmark::State& state) { RunQuery(state, KiBody(), "last"); }
void BM_NestedMember(benchmark::State& state) { RunQuery(state, KiBody(), "profile.address.city"); }

void BM_AllIdsOf100(benchmark::State& state) {
  std::string body = R"({"a":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) + R"("})";
  }
  body += "]}";
  RunQuery(state, body, "a.#.id");
}

// About 4 KiB, the value at its very end: the bytes scanned per second.
void BM_Scan4KiBToLastMember(benchmark::State& state) {
  std::string body = R"({"meta":{"request":"r-1","tags":["a","b"]},"records":[)";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) +
            R"(","email":"u)" + std::to_string(i) + R"(@example.com","active":true,"score":0.5})";
  }
  body += R"(],"error":{"code":404}})";
  RunQuery(state, body, "error.code");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_TopLevelFirstMember);
BENCHMARK(BM_Scan4KiBToLastMember);
BENCHMARK(BM_TopLevelLastMember);
BENCHMARK(BM_NestedMember);
BENCHMARK(BM_AllIdsOf100);

}  // namespace
}  // namespace dorrik
