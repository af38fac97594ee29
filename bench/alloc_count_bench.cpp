// The cost of the allocation counting layer (commands/alloc_counters.h):
// malloc/free pairs through the counted entry points against glibc's own
// (__libc_malloc/__libc_free), in the same run, on one and on four threads.
#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdlib.h>

#include "commands/alloc_counters.h"

extern "C" {
void* __libc_malloc(size_t) noexcept;
void __libc_free(void*) noexcept;
}

namespace {

// Through volatile pointers, so the compiler keeps every call.
void* (*volatile counted_malloc)(size_t) = malloc;
void (*volatile counted_free)(void*) = free;
void* (*volatile glibc_malloc)(size_t) = __libc_malloc;
void (*volatile glibc_free)(void*) = __libc_free;

void BM_CountedMallocFree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = counted_malloc(n);
    benchmark::DoNotOptimize(p);
    counted_free(p);
  }
  if (state.thread_index() == 0)
    state.counters["counting"] = dorrik::commands::AllocCountingActive() ? 1 : 0;
}

void BM_GlibcMallocFree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = glibc_malloc(n);
    benchmark::DoNotOptimize(p);
    glibc_free(p);
  }
}

BENCHMARK(BM_CountedMallocFree)->Arg(64)->Arg(4096)->Threads(1)->Threads(4);
BENCHMARK(BM_GlibcMallocFree)->Arg(64)->Arg(4096)->Threads(1)->Threads(4);

void BM_ReadCounters(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorrik::commands::ReadAllocCounters());
}
BENCHMARK(BM_ReadCounters);

}  // namespace
