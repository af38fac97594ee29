// How the rule set's transactions scale from 1 to 4 threads, with the
// 1-thread and 4-thread runs a fraction of a second apart. The host's
// cores change speed from minute to minute (a 1-thread rate moves by up to
// 2x between runs of crs_bench a few seconds apart), so the ratio of two
// separate runs says more about the host than about the engine. This
// program loads the rule set once, keeps four worker threads pinned to the
// last four CPUs of its set, and alternates short phases: one worker
// alone, then all four, each on the shared instance, and the same again
// with every worker on an instance of its own (the control: nothing of the
// engine is shared there). Each pair of phases gives a ratio, the 4-thread
// rate over 4 times the 1-thread one, and a CPU ratio, the 1-thread CPU
// time per transaction over the 4-thread one; the medians over the cycles
// are the figures to read.
//
//   flock /tmp/bench.lock taskset -c 4-7 build/bench/crs_scaling [get|json] [cycles] [phase_ms]
//
// defaults: get, 40 cycles, 250 ms phases.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "crs_exchanges.h"

namespace {

using namespace crs_exchanges;

constexpr int kWorkers = 4;

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Phase {
  int active = 0;         // workers 0 .. active-1 run
  bool private_ = false;  // each on its own instance
  uint64_t generation = 0;
};

class Workers {
 public:
  Workers(brackwin::WAF& shared, const Exchange& x, const std::vector<int>& cpus) : shared_(shared), x_(x) {
    for (int i = 0; i < kWorkers; ++i) {
      int cpu = cpus.empty() ? -1 : cpus[cpus.size() - 1 - static_cast<size_t>(i) % cpus.size()];
      threads_.emplace_back([this, i, cpu] { Run(i, cpu); });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return loaded_ == kWorkers; });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      ++phase_.generation;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Transactions per second and CPU seconds per transaction of one phase.
  std::pair<double, double> RunPhase(int active, bool private_, std::chrono::milliseconds length) {
    {
      std::lock_guard lock(mu_);
      phase_.active = active;
      phase_.private_ = private_;
      ++phase_.generation;
      stop_.store(false);
      done_ = 0;
      count_ = 0;
      cpu_ = 0;
    }
    cv_.notify_all();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    stop_.store(true);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == active; });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {static_cast<double>(count_) / secs, count_ ? cpu_ / static_cast<double>(count_) : 0};
  }

 private:
  void Run(int index, int cpu) {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    // Loaded here, so its memory comes from this thread's own arena.
    std::shared_ptr<brackwin::WAF> own = Load();
    for (int i = 0; i < 50; ++i) {
      Once(shared_, x_);
      Once(*own, x_);
    }
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      ++loaded_;
    }
    cv_.notify_all();
    for (;;) {
      Phase p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return phase_.generation != seen; });
        seen = phase_.generation;
        if (quit_) return;
        p = phase_;
      }
      if (index >= p.active) continue;
      brackwin::WAF& waf = p.private_ ? *own : shared_;
      const double cpu0 = ThreadCpuSeconds();
      uint64_t n = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        Once(waf, x_);
        ++n;
      }
      const double cpu = ThreadCpuSeconds() - cpu0;
      {
        std::lock_guard lock(mu_);
        count_ += n;
        cpu_ += cpu;
        ++done_;
      }
      cv_.notify_all();
    }
  }
  static void Once(brackwin::WAF& waf, const Exchange& x) { crs_exchanges::Run(waf, x); }

  brackwin::WAF& shared_;
  const Exchange& x_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_;
  std::atomic<bool> stop_{false};
  int loaded_ = 0, done_ = 0;
  uint64_t count_ = 0;
  double cpu_ = 0;
  bool quit_ = false;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string payload = argc > 1 ? argv[1] : "get";
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 40;
  const int phase_ms = argc > 3 ? std::atoi(argv[3]) : 250;
  Exchange (*make)() = payload == "get" ? SmallGet : payload == "json" ? JsonPost : nullptr;
  if (make == nullptr || cycles < 1 || phase_ms < 1) {
    std::fprintf(stderr, "usage: crs_scaling [get|json] [cycles] [phase_ms]\n");
    return 2;
  }
  const std::vector<int> cpus = AllowedCpus();
  std::shared_ptr<brackwin::WAF> shared = Load();
  const Exchange x = make();
  if (size_t m = crs_exchanges::Run(*shared, x); m != 0) {
    std::fprintf(stderr, "benign request matched %zu rules\n", m);
    return 1;
  }
  Workers workers(*shared, x, cpus);
  const auto length = std::chrono::milliseconds(phase_ms);
  struct Figures {
    std::vector<double> ratio, cpu_ratio, one, four;
  } figures[2];  // shared, private
  std::printf("%5s %8s %9s %9s %6s %9s\n", "cycle", "instance", "1T/s", "4T/s", "ratio", "cpu ratio");
  for (int c = 0; c <= cycles; ++c) {
    for (int k = 0; k < 2; ++k) {
      // Alternate which goes first, within the pair and between the kinds.
      const bool priv = (k == 1) != (c % 2 == 1);
      std::pair<double, double> one, four;
      if (c % 2) {
        four = workers.RunPhase(4, priv, length);
        one = workers.RunPhase(1, priv, length);
      } else {
        one = workers.RunPhase(1, priv, length);
        four = workers.RunPhase(4, priv, length);
      }
      if (c == 0) continue;  // warm-up
      const double ratio = four.first / (4 * one.first), cpu_ratio = one.second / four.second;
      Figures& f = figures[priv ? 1 : 0];
      f.ratio.push_back(ratio);
      f.cpu_ratio.push_back(cpu_ratio);
      f.one.push_back(one.first);
      f.four.push_back(four.first);
      std::printf("%5d %8s %9.0f %9.0f %6.3f %9.3f\n", c, priv ? "private" : "shared", one.first, four.first, ratio,
                  cpu_ratio);
    }
  }
  for (int k = 0; k < 2; ++k) {
    const Figures& f = figures[k];
    std::printf("%s: median ratio %.3f, median cpu ratio %.3f, median 1T/s %.0f, 4T/s %.0f over %d cycles\n",
                k ? "private" : "shared", Median(f.ratio), Median(f.cpu_ratio), Median(f.one), Median(f.four),
                cycles);
  }
  return 0;
}
