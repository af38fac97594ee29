// The route tree and parameter retrieval on the record's hot path.
//
// FindRoute: a tree of 1,000 patterns (static, parameter, expression and
// catch-all), looked up with one reused context, over a mix of paths that
// hit each kind. ParamRetrieveData: a request header, and a body path in a
// 1 KiB JSON body. Each reports its heap allocations per operation in the
// "allocs" counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "record/normalized_msg_info.h"
#include "record/param/param_retrieve.h"
#include "record/route/tree.h"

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

// 250 of each kind, spread over 50 services.
void BuildTree(route::node& root, std::vector<std::string>& paths) {
  const route::Handler h = [] {};
  for (int i = 0; i < 250; ++i) {
    const std::string svc = "/api/v1/service" + std::to_string(i % 50);
    const std::string n = std::to_string(i);
    root.InsertRoute(route::mGET, svc + "/static/items" + n, h);
    root.InsertRoute(route::mGET, svc + "/users" + n + "/{user-id}/orders/{order-id}", h);
    root.InsertRoute(route::mGET, svc + "/accounts" + n + "/{account-id:[0-9]+}/detail", h);
    root.InsertRoute(route::mGET, svc + "/files" + n + "/*", h);
    if (i % 25 == 0) {
      paths.push_back(svc + "/static/items" + n);
      paths.push_back(svc + "/users" + n + "/u-1234567/orders/98765");
      paths.push_back(svc + "/accounts" + n + "/424242/detail");
      paths.push_back(svc + "/files" + n + "/a/b/c/report.pdf");
    }
  }
}

void BM_FindRoute(benchmark::State& state) {
  route::node root;
  std::vector<std::string> paths;
  BuildTree(root, paths);
  route::Context ctx;
  size_t i = 0, misses = 0;
  // Warm the context's lists and the expressions' caches.
  for (const auto& p : paths) {
    root.FindRoute(ctx, route::mGET, p);
    ctx.Reset();
  }
  const uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    ctx.Reset();
    route::FoundRoute f = root.FindRoute(ctx, route::mGET, paths[i]);
    misses += f.Node == nullptr;
    benchmark::DoNotOptimize(f);
    if (++i == paths.size()) i = 0;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - a0), benchmark::Counter::kAvgIterations);
  state.counters["misses"] = static_cast<double>(misses);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRoute);

std::string KiBody() {
  std::string b = R"({"first":"value-1","id":12345,"active":true,"ratio":0.25,)";
  b += R"("profile":{"name":"Jane Doe","tags":["a","b","c"],"address":{"city":"Oslo","zip":"0150"}},)";
  b += R"("items":[)";
  for (int i = 0; b.size() < 900; ++i) {
    if (i) b += ',';
    b += R"({"sku":"SKU-)" + std::to_string(i) + R"(","qty":)" + std::to_string(i % 7) + "}";
  }
  b += R"(],"account":{"owner":{"id":"ACC-0042"}}})";
  return b;
}

void RetrieveBench(benchmark::State& state, const char* path) {
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.HTTPReq.CannonicalHeaders = {{"Accept", {"*/*"}},
                                   {"Host", {"shop.example"}},
                                   {"User-Agent", {"bench/1.0"}},
                                   {"X-Api-Key", {"Key-0123456789abcdef-XYZ"}},
                                   {"X-Request-Id", {"r-1"}}};
  rec.HTTPReq.Body = KiBody();
  ParamCfgType param;
  std::tie(param.Location, param.Name) = GetParamNameAndLocationTypeFromPath(path);
  const ParamsExcludeValuesType excluded = {{"empty", {}}, {"nil", {}}, {"null", {}}, {"na", {}}};
  const uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    ParamRetrieveResult r = ParamRetrieveData(rec, param, true, excluded);
    if (r.ret != ParamRetType::Found || r.values.size() != 1) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - a0), benchmark::Counter::kAvgIterations);
}
void BM_RetrieveHeader(benchmark::State& state) { RetrieveBench(state, "Request.Header.x-api-key"); }
void BM_RetrieveBodyPath(benchmark::State& state) { RetrieveBench(state, "Request.Body.account.owner.id"); }
BENCHMARK(BM_RetrieveHeader);
BENCHMARK(BM_RetrieveBodyPath);

}  // namespace
}  // namespace dorrik
