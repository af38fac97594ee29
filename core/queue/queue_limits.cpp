#include "core/queue/queue_limits.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace dorrik {
namespace {

std::atomic<uint64_t (*)()> g_watermark_reader{nullptr};
std::atomic<bool> g_test_active{false};
std::atomic<uint64_t> g_test_cap{0};
std::atomic<uint64_t> g_test_watermark{0};

// Until the environment settings keep the cap, read it here, once.
uint64_t CapFromEnvironment() {
  static const uint64_t cap = [] {
    const char* v = std::getenv("MAX_SAAS_QUEUE_HOLDING_CAP");
    if (v == nullptr) return uint64_t{16384};
    std::string_view s(v);
    uint64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty() ? n : uint64_t{16384};
  }();
  return cap;
}

}  // namespace

uint64_t QueueHoldingCap() {
  if (g_test_active.load(std::memory_order_relaxed)) return g_test_cap.load(std::memory_order_relaxed);
  return CapFromEnvironment();
}

uint64_t QueueWatermark() {
  if (g_test_active.load(std::memory_order_relaxed)) return g_test_watermark.load(std::memory_order_relaxed);
  auto* reader = g_watermark_reader.load(std::memory_order_acquire);
  return reader ? reader() : 0;
}

void SetQueueWatermarkReader(uint64_t (*reader)()) { g_watermark_reader.store(reader, std::memory_order_release); }

void SetQueueLimitsForTest(bool active, uint64_t cap, uint64_t watermark) {
  g_test_cap.store(cap, std::memory_order_relaxed);
  g_test_watermark.store(watermark, std::memory_order_relaxed);
  g_test_active.store(active, std::memory_order_relaxed);
}

}  // namespace dorrik
