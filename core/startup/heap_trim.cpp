#include "core/startup/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log/log.h"
#include "core/sync/thread_name.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORRIK_GLIBC_HEAP 0
#else
#define DORRIK_GLIBC_HEAP 1
#endif

namespace dorrik {
namespace {

// Lives for the whole process (never destroyed, so that a late free at
// exit finds it); its thread is detached.
class Trimmer {
 public:
  void Note(size_t bytes) {
    {
      std::lock_guard g(mu_);
      freed_ += bytes;
      last_ = std::chrono::steady_clock::now();
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_all();
  }

  void SetQuiet(std::chrono::milliseconds q) {
    std::lock_guard g(mu_);
    quiet_ = q;
  }

  std::atomic<uint64_t> trims{0};

 private:
  void Run() {
    SetThreadName("dk-heaptrim");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return freed_ >= kHeapTrimAfter; });
      // Wait for the quiet time after the last large free.
      const auto due = last_ + quiet_;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      const size_t freed = freed_;
      freed_ = 0;
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      if (DORRIK_GLIBC_HEAP) malloc_trim(0);
      trims.fetch_add(1, std::memory_order_relaxed);
      LDebug(nullptr, "heap trimmed after ", static_cast<uint64_t>(freed >> 20), " MiB of large payloads freed, in ",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
             " ms");
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  size_t freed_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::milliseconds quiet_{1000};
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

uint64_t HeapTrims() { return TheTrimmer().trims.load(std::memory_order_relaxed); }

void SetHeapTrimQuiet(std::chrono::milliseconds quiet) { TheTrimmer().SetQuiet(quiet); }

}  // namespace dorrik
