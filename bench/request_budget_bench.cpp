// The cost of a request body's share of the listeners' budget: one take
// of a declared length and its release, as every HTTP/1 body with a
// Content-Length does, on the budget alone ("Budget") and under a
// connection's and its peer's ceilings ("Ceilings", what the listeners
// do). Threads stand for the I/O threads; Arg is the number of peers
// their connections come from (1: every connection from one address, the
// worst case for the peers' locks).
#include <benchmark/benchmark.h>

#include <string>

#include "core/http/request_budget.h"

namespace dorrik::http {
namespace {

RequestBudget g_budget(size_t{256} << 20);

void BM_TakeAndRelease_Budget(benchmark::State& state) {
  for (auto _ : state) {
    BudgetHold hold(&g_budget);
    benchmark::DoNotOptimize(hold.GrowTo(4096));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeAndRelease_Budget)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

void BM_TakeAndRelease_Ceilings(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  BudgetShare share(&g_budget, "10.0.0." + std::to_string(state.thread_index() % peers));
  for (auto _ : state) {
    BudgetHold hold(&share);
    benchmark::DoNotOptimize(hold.GrowTo(4096));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeAndRelease_Ceilings)->Arg(1)->Arg(64)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace dorrik::http
