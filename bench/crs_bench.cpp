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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "brackwin/waf.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCrs = fs::path(DORRIK_SHARED_DIR) / "crs";

// Engine settings as a production front end would run them.
const fs::path kSetup = fs::path(DORRIK_SOURCE_DIR) / "tests" / "support" / "modsecurity.conf";

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::shared_ptr<brackwin::WAF> Load() {
  auto cfg = brackwin::NewWAFConfig()->WithDirectivesFromFile(kSetup.string())->WithDirectivesFromFile(
      (kCrs / "crs-setup.conf.example").string());
  std::vector<std::string> rules;
  for (const auto& e : fs::directory_iterator(kCrs / "rules")) {
    if (e.path().extension() == ".conf") rules.push_back(e.path().string());
  }
  std::sort(rules.begin(), rules.end());
  for (const auto& r : rules) cfg = cfg->WithDirectivesFromFile(r);
  std::string err;
  auto waf = brackwin::NewWAF(cfg, &err);
  if (!waf) {
    std::fprintf(stderr, "loading the Core Rule Set failed: %s\n", err.c_str());
    std::abort();
  }
  return waf;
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

struct Exchange {
  std::string method, uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

const std::vector<std::pair<std::string, std::string>> kBrowser = {
    {"Host", "shop.example.com"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Cookie", "session=4f2a9c1e7b3d5a60; theme=dark"},
    {"Connection", "keep-alive"},
};

Exchange SmallGet() { return {"GET", "/catalog/item.php?id=42&lang=en", kBrowser, ""}; }

Exchange FormPost() {
  std::string body;
  const char* parts[] = {"name=Jane+Doe&", "email=jane.doe%40example.com&", "comment=Thanks+for+the+quick+delivery+",
                         "and+the+careful+packing&", "page=2&sort=asc&", "city=Springfield&zip=12345&"};
  for (size_t i = 0; body.size() < 1024; ++i) body += parts[i % 6];
  body.resize(1024);
  Exchange x{"POST", "/account/profile", kBrowser, body};
  x.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  x.headers.emplace_back("Content-Length", std::to_string(body.size()));
  return x;
}

Exchange JsonPost() {
  std::string body = "{\"order\":{\"id\":\"A-1042\",\"items\":[";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) +
            "\",\"title\":\"Blue cotton shirt size M\",\"qty\":" + std::to_string(1 + i % 3) + ",\"price\":19.99}";
  }
  body += "],\"note\":\"";
  while (body.size() < 4096 - 3) body += "x";
  body += "\"}}";
  Exchange x{"POST", "/api/v1/orders", kBrowser, body};
  x.headers.emplace_back("Content-Type", "application/json");
  x.headers.emplace_back("Content-Length", std::to_string(body.size()));
  return x;
}

const std::string kPage =
    "<html><head><title>Shop</title></head><body><h1>Thanks</h1><p>Your request was received.</p></body></html>";

// One transaction through all five phases; the number of rules that
// logged a match (the set-up rules match silently on every request).
size_t Run(brackwin::WAF& waf, const Exchange& x) {
  brackwin::Transaction* tx = waf.NewTransaction();
  tx->ProcessConnection("192.0.2.10", 51234, "192.0.2.1", 443);
  tx->ProcessURI(x.uri, x.method, "HTTP/1.1");
  for (const auto& [k, v] : x.headers) tx->AddRequestHeader(k, v);
  tx->ProcessRequestHeaders();
  if (!x.body.empty()) tx->WriteRequestBody(x.body);
  tx->ProcessRequestBody();
  tx->AddResponseHeader("Content-Type", "text/html; charset=utf-8");
  tx->AddResponseHeader("Content-Length", std::to_string(kPage.size()));
  tx->ProcessResponseHeaders(200, "HTTP/1.1");
  tx->WriteResponseBody(kPage);
  tx->ProcessResponseBody();
  tx->AuditEngine = brackwin::types::AuditEngineOff;
  tx->ProcessLogging();
  size_t matched = 0;
  for (const auto& m : tx->MatchedRules()) matched += m.Log() ? 1 : 0;
  tx->Close();
  return matched;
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
std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}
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
