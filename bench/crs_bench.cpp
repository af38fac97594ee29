// The whole Core Rule Set at blocking paranoia level 1, one transaction
// per iteration through every phase: a small GET, a 1 KiB form POST and a
// 4 KiB JSON POST, each answered with a small HTML page. items_per_second
// is transactions per second on one core; the load benchmark reports the
// resident memory the loaded instance adds.
//
// The threaded benchmarks (BM_Crs*Threads) run the same transactions on 1
// to 4 threads of one instance. Each thread is pinned to a CPU of its own,
// taken from the end of the process's set: under `taskset -c 4-7`, one
// thread runs on CPU 7, two on 7 and 6, four on 7 to 4. items_per_second
// is the total over the threads; scaling is the n-thread total over n
// times the 1-thread one, both from one run of the program, e.g.
//   taskset -c 4-7 crs_bench --benchmark_filter=Threads
// Unpinned, a lone thread may run on whichever CPU of the set is busiest
// (a CPU the machine's builds also used gave 224 µs a GET against 121-139
// on the free ones, in the same minute), and two threads may share a CPU
// for a while, so the 1-thread figure jumps between levels from run to
// run and the ratio means little. Pinned, every thread of a run does the
// same number of transactions, so a run is as fast as its slowest CPU:
// keep other work off the whole set, or read the counts up to the free
// CPUs only. The CPU time per transaction (the CPU column; summed over the
// threads) is the figure to compare for sharing between the threads: it
// grows with contended cache lines whatever else runs on the machine.
// Each run warms up first, so each thread's pooled transaction, its
// allocator arena and the pages it first touches are in place before
// timing starts. On this virtual machine the 1-thread figure of one binary
// still moves by up to 1.25x between runs on the same CPU, with or without
// address-space randomisation; compare builds alternately in one sitting.
#include <benchmark/benchmark.h>

#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "crs_exchanges.h"

namespace {

using namespace crs_exchanges;

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long first_load_bytes = 0;  // resident memory added by the first load

brackwin::WAF& Engine() {
  static std::shared_ptr<brackwin::WAF> waf = [] {
    const long before = ResidentBytes();
    auto w = Load();
    first_load_bytes = ResidentBytes() - before;
    return w;
  }();
  return *waf;
}

void Transactions(benchmark::State& state, Exchange (*make)()) {
  brackwin::WAF& waf = Engine();
  const Exchange x = make();
  // The benign traffic must not trip the rules, or this measures blocking.
  if (size_t m = Run(waf, x); m != 0) {
    state.SkipWithError(("benign request matched " + std::to_string(m) + " rules").c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Run(waf, x));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(x.body.size() + x.uri.size()));
}

void BM_CrsSmallGet(benchmark::State& s) { Transactions(s, SmallGet); }
void BM_CrsFormPost1KiB(benchmark::State& s) { Transactions(s, FormPost); }
void BM_CrsJsonPost4KiB(benchmark::State& s) { Transactions(s, JsonPost); }
BENCHMARK(BM_CrsSmallGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrsFormPost1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrsJsonPost4KiB)->Unit(benchmark::kMicrosecond);

// The CPUs the process may run on, read before any thread is pinned.
const std::vector<int> kAllowedCpus = AllowedCpus();

// Pins the calling thread to the n-th allowed CPU counted from the last
// (wrapping round) while it lives, then gives it back its earlier set:
// thread 0 is the program's main thread, which later benchmarks run on.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int n) {
    if (kAllowedCpus.empty() || pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(kAllowedCpus[kAllowedCpus.size() - 1 - static_cast<size_t>(n) % kAllowedCpus.size()], &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~PinnedToCpu() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
  }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// Transactions of one instance on several threads at once, each on its own
// CPU: anything the transactions contend for (locks, counts shared by the
// rules, cache lines written by more than one thread) shows as a 4-thread
// total that grows less than 4 times the 1-thread one.
void Pinned(benchmark::State& s, Exchange (*make)()) {
  PinnedToCpu pin(s.thread_index());
  Transactions(s, make);
}
void BM_CrsSmallGetThreads(benchmark::State& s) { Pinned(s, SmallGet); }
void BM_CrsFormPost1KiBThreads(benchmark::State& s) { Pinned(s, FormPost); }
void BM_CrsJsonPost4KiBThreads(benchmark::State& s) { Pinned(s, JsonPost); }
BENCHMARK(BM_CrsSmallGetThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(0.5)
    ->DenseThreadRange(1, 4)
    ->UseRealTime();
BENCHMARK(BM_CrsFormPost1KiBThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(0.5)
    ->DenseThreadRange(1, 4)
    ->UseRealTime();
BENCHMARK(BM_CrsJsonPost4KiBThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(0.5)
    ->DenseThreadRange(1, 4)
    ->UseRealTime();

// The same transactions with each thread on an instance of its own,
// loaded by that thread before its first run: the control for the
// threaded benchmarks above. Nothing of the engine is shared here, so what
// this loses from 1 to 4 threads is the machine's (shared caches, memory,
// cores slowing down together), and what the shared instance loses beyond
// it is the engine's. bench/crs_threads.sh 7 SmallGetPrivate runs it.
brackwin::WAF& PrivateEngine(int thread) {
  static std::shared_ptr<brackwin::WAF> engines[4];
  std::shared_ptr<brackwin::WAF>& e = engines[static_cast<size_t>(thread) % 4];
  if (!e) e = Load();
  return *e;
}

void PrivatePinned(benchmark::State& s, Exchange (*make)()) {
  PinnedToCpu pin(s.thread_index());
  brackwin::WAF& waf = PrivateEngine(s.thread_index());
  const Exchange x = make();
  if (size_t m = Run(waf, x); m != 0) {
    s.SkipWithError(("benign request matched " + std::to_string(m) + " rules").c_str());
    return;
  }
  for (auto _ : s) benchmark::DoNotOptimize(Run(waf, x));
  s.SetItemsProcessed(s.iterations());
}
void BM_CrsSmallGetPrivateThreads(benchmark::State& s) { PrivatePinned(s, SmallGet); }
void BM_CrsJsonPost4KiBPrivateThreads(benchmark::State& s) { PrivatePinned(s, JsonPost); }
BENCHMARK(BM_CrsSmallGetPrivateThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(0.5)
    ->DenseThreadRange(1, 4)
    ->UseRealTime();
BENCHMARK(BM_CrsJsonPost4KiBPrivateThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(0.5)
    ->DenseThreadRange(1, 4)
    ->UseRealTime();

// Loading the whole rule set, and the resident memory one loaded instance
// adds. Earlier instances stay alive, so no load reuses the memory of one
// before it; first_load_MiB also holds the process-wide tables.
void BM_CrsLoad(benchmark::State& state) {
  Engine();
  std::vector<std::shared_ptr<brackwin::WAF>> alive;
  long added = 0;
  size_t rules = 0;
  for (auto _ : state) {
    const long before = ResidentBytes();
    alive.push_back(Load());
    added += ResidentBytes() - before;
    rules = alive.back()->Instance().Rules.Count();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["first_load_MiB"] = static_cast<double>(first_load_bytes) / (1024.0 * 1024.0);
  state.counters["instance_MiB"] =
      static_cast<double>(added) / static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CrsLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
