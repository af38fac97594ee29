#include "core/startup/heap_trim.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/sync/thread_name.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORRIK_GLIBC_HEAP 0
#else
#define DORRIK_GLIBC_HEAP 1
#endif

namespace dorrik {
namespace {

// The share of one processor below which the process counts as idle over
// a look.
constexpr double kIdleShare = 0.1;

// The process's resident bytes; 0 when they cannot be read.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages_total = 0, pages_resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages_total, &pages_resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<size_t>(pages_resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The processor time the process has used, all threads.
std::chrono::microseconds ProcessCpu() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::chrono::microseconds(0);
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return std::chrono::microseconds(us(ru.ru_utime) + us(ru.ru_stime));
}

// Lives for the whole process (never destroyed, so that a late free at
// exit finds it); its thread is detached.
class Trimmer {
 public:
  void Note(size_t bytes) {
    {
      std::lock_guard g(mu_);
      freed_ += bytes;
      last_ = std::chrono::steady_clock::now();
      StartLocked();
    }
    cv_.notify_all();
  }

  void Watch(std::chrono::milliseconds look, std::function<size_t()> resident) {
    {
      std::lock_guard g(mu_);
      watching_ = look.count() > 0;
      look_ = look;
      resident_ = resident ? std::move(resident) : std::function<size_t()>(ResidentBytes);
      mark_ = 0;
      previous_ = 0;
      next_look_ = std::chrono::steady_clock::now();
      if (watching_) StartLocked();
    }
    cv_.notify_all();
  }

  void SetQuiet(std::chrono::milliseconds q) {
    std::lock_guard g(mu_);
    quiet_ = q;
  }

  std::atomic<uint64_t> trims{0};

 private:
  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    SetThreadName("dk-heaptrim");
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (freed_ >= kHeapTrimAfter && now >= last_ + quiet_) {
        const size_t freed = freed_;
        Trim(lock, "after ", static_cast<uint64_t>(freed >> 20), " MiB of large payloads freed");
        continue;
      }
      if (watching_ && now >= next_look_) {
        next_look_ = now + look_;
        auto read = resident_;
        lock.unlock();
        const size_t rss = read();
        const auto cpu = ProcessCpu();
        lock.lock();
        const bool grown = mark_ != 0 && rss >= mark_ + kResidentGrowth;
        const bool still = rss <= previous_;
        // A daemon still at work would only fault the pages in again.
        const bool idle = cpu - previous_cpu_ < look_ * kIdleShare;
        previous_ = rss;
        previous_cpu_ = cpu;
        if (mark_ == 0 || rss < mark_) mark_ = rss;
        if (grown && still && idle) {
          Trim(lock, "at ", static_cast<uint64_t>(rss >> 20), " MiB resident");
          continue;
        }
      }
      auto until = std::chrono::steady_clock::time_point::max();
      if (watching_) until = next_look_;
      if (freed_ >= kHeapTrimAfter) until = std::min(until, last_ + quiet_);
      if (until == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, until);
      }
    }
  }

  // Called and left with `lock` held.
  template <typename... Why>
  void Trim(std::unique_lock<std::mutex>& lock, const Why&... why) {
    freed_ = 0;
    auto read = resident_;
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    if (DORRIK_GLIBC_HEAP) malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
    LDebug(nullptr, "heap trimmed ", why..., ", in ",
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
           " ms");
    const size_t after = read ? read() : 0;
    lock.lock();
    // What is still resident is the mark the next growth is measured from.
    if (watching_) {
      mark_ = after;
      previous_ = after;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  size_t freed_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::milliseconds quiet_{1000};
  bool watching_ = false;
  std::chrono::milliseconds look_{kResidentLook};
  std::function<size_t()> resident_;
  size_t mark_ = 0;      // resident bytes after the last trim, or the least seen since
  size_t previous_ = 0;  // resident bytes at the last look
  std::chrono::microseconds previous_cpu_{0};  // processor time then
  std::chrono::steady_clock::time_point next_look_{};
};

Trimmer& TheTrimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

void NoteLargeFree(size_t bytes) {
  if (bytes < kLargeFree) return;
  TheTrimmer().Note(bytes);
}

void StartHeapWatch() { TheTrimmer().Watch(kResidentLook, nullptr); }

void SetResidentWatch(std::chrono::milliseconds look, std::function<size_t()> resident) {
  TheTrimmer().Watch(look, std::move(resident));
}

uint64_t HeapTrims() { return TheTrimmer().trims.load(std::memory_order_relaxed); }

void SetHeapTrimQuiet(std::chrono::milliseconds quiet) { TheTrimmer().SetQuiet(quiet); }

}  // namespace dorrik
