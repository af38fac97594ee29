#include "core/http/stage_times.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace dorrik::http::detail {

namespace {

// Microsecond buckets to 2 ms, then 64 µs ones to about 66 ms, then one
// for everything longer.
constexpr int kFine = 2048;
constexpr int kCoarseWidth = 64;
constexpr int kBuckets = kFine + 1000 + 1;

int Bucket(int64_t us) {
  if (us < 0) us = 0;
  if (us < kFine) return static_cast<int>(us);
  int64_t b = kFine + (us - kFine) / kCoarseWidth;
  return static_cast<int>(b < kBuckets - 1 ? b : kBuckets - 1);
}
int64_t BucketFloor(int b) { return b < kFine ? b : kFine + int64_t{b - kFine} * kCoarseWidth; }

// The gaps: each stage's time since the one before, and the whole.
constexpr int kGaps = kStageCount;
const char* const kGapNames[kGaps] = {"read->parsed",   "parsed->queued", "queued->started",
                                      "started->done", "done->written",  "read->written"};

std::atomic<uint64_t> g_hist[kGaps][kBuckets];
std::atomic<uint64_t> g_max[kGaps];

struct Slow {
  int64_t wall_us;  // wall clock at the reply, µs since the epoch
  int64_t mono_ns;  // steady clock at the read
  int64_t gap_us[kGaps];
};
constexpr size_t kSlowKept = 8192;
constexpr int64_t kSlowNs = 1'000'000;
std::mutex g_slow_mu;
std::array<Slow, kSlowKept> g_slow;
uint64_t g_slow_count = 0;

void Dump() {
  for (int g = 0; g < kGaps; ++g) {
    uint64_t n = 0;
    for (int b = 0; b < kBuckets; ++b) n += g_hist[g][b].load(std::memory_order_relaxed);
    if (n == 0) continue;
    const double qs[] = {0.5, 0.9, 0.99, 0.999};
    int64_t at[4] = {};
    uint64_t seen = 0;
    int q = 0;
    for (int b = 0; b < kBuckets && q < 4; ++b) {
      seen += g_hist[g][b].load(std::memory_order_relaxed);
      while (q < 4 && seen > static_cast<uint64_t>(qs[q] * static_cast<double>(n))) at[q++] = BucketFloor(b);
    }
    std::fprintf(stderr, "stage-times %-16s n %llu p50 %lld p90 %lld p99 %lld p99.9 %lld max %llu us\n",
                 kGapNames[g], static_cast<unsigned long long>(n), static_cast<long long>(at[0]),
                 static_cast<long long>(at[1]), static_cast<long long>(at[2]), static_cast<long long>(at[3]),
                 static_cast<unsigned long long>(g_max[g].load()));
  }
  std::lock_guard lock(g_slow_mu);
  const size_t kept = g_slow_count < kSlowKept ? g_slow_count : kSlowKept;
  std::fprintf(stderr, "stage-times slow (over 1 ms): %llu, the last %zu follow: wall_us mono_ns gaps_us...\n",
               static_cast<unsigned long long>(g_slow_count), kept);
  for (size_t i = g_slow_count - kept; i < g_slow_count; ++i) {
    const Slow& s = g_slow[i % kSlowKept];
    std::fprintf(stderr, "stage-times slow %lld %lld", static_cast<long long>(s.wall_us),
                 static_cast<long long>(s.mono_ns));
    for (int64_t v : s.gap_us) std::fprintf(stderr, " %lld", static_cast<long long>(v));
    std::fprintf(stderr, "\n");
  }
  std::fflush(stderr);
}

std::atomic<uint64_t> g_recorded{0};

void Reset() {
  for (auto& h : g_hist)
    for (auto& b : h) b.store(0, std::memory_order_relaxed);
  for (auto& m : g_max) m.store(0, std::memory_order_relaxed);
  std::lock_guard lock(g_slow_mu);
  g_slow_count = 0;
}

// The process ends without running destructors, so the report is made
// when a burst of load ends: once no request was recorded for two seconds,
// what was recorded since the last report goes out and the counts restart.
void ReportAfterBursts() {
  uint64_t last = 0, reported = 0;
  int quiet = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = g_recorded.load(std::memory_order_relaxed);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    if (quiet >= 2 && now != reported) {
      Dump();
      Reset();
      reported = now;
    }
  }
}

}  // namespace

void RecordStages(StageTimes& t) {
  static const bool reporter = (std::thread(ReportAfterBursts).detach(), true);
  (void)reporter;
  g_recorded.fetch_add(1, std::memory_order_relaxed);
  t.at[kStageWritten] = StageNow();
  int64_t gap_us[kGaps];
  int64_t prev = t.at[kStageRead];
  for (int s = 1; s < kStageCount; ++s) {
    // A stage a request skipped (answered on the I/O thread) takes no time.
    const int64_t here = t.at[s] != 0 ? t.at[s] : prev;
    gap_us[s - 1] = (here - prev) / 1000;
    prev = here;
  }
  gap_us[kGaps - 1] = (t.at[kStageWritten] - t.at[kStageRead]) / 1000;
  for (int g = 0; g < kGaps; ++g) {
    g_hist[g][Bucket(gap_us[g])].fetch_add(1, std::memory_order_relaxed);
    uint64_t v = static_cast<uint64_t>(gap_us[g] < 0 ? 0 : gap_us[g]);
    uint64_t m = g_max[g].load(std::memory_order_relaxed);
    while (v > m && !g_max[g].compare_exchange_weak(m, v, std::memory_order_relaxed)) {
    }
  }
  if (t.at[kStageWritten] - t.at[kStageRead] >= kSlowNs) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::lock_guard lock(g_slow_mu);
    Slow& s = g_slow[g_slow_count++ % kSlowKept];
    s.wall_us = int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
    s.mono_ns = t.at[kStageRead];
    for (int g = 0; g < kGaps; ++g) s.gap_us[g] = gap_us[g];
  }
  t = StageTimes{};
}

}  // namespace dorrik::http::detail
