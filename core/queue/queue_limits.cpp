/*
 * Each getter answers from the live settings, or from fixed test values while one shared switch is
 * on; nothing is cached between calls.
 */
#include "core/queue/queue_limits.h"

#include <atomic>

#include "core/config/global_config.h"
#include "core/settings/env.h"

namespace dorrik {
namespace {

std::atomic<bool> g_test_active{false};
std::atomic<uint64_t> g_test_cap{0};
std::atomic<uint64_t> g_test_watermark{0};
std::atomic<uint64_t> g_test_bytes{0};

}  // namespace

uint64_t QueueHoldingCap() {
  // The switch decides, not the value: a test cap of 0 is returned as 0, without falling back to
  // the environment.
  if (g_test_active.load(std::memory_order_relaxed)) return g_test_cap.load(std::memory_order_relaxed);
  return Env.MaxSaasQueueHoldingCap;
}

uint64_t QueueWatermark() {
  if (g_test_active.load(std::memory_order_relaxed)) return g_test_watermark.load(std::memory_order_relaxed);
  auto cfg = GetGlobalConfig();
  // With no configuration in force, the watermark reads as off.
  return cfg ? cfg->QueueWatermark : 0;
}

uint64_t QueueHoldingBytes() {
  if (g_test_active.load(std::memory_order_relaxed)) return g_test_bytes.load(std::memory_order_relaxed);
  return Env.MaxSaasQueueHoldingBytes;
}

void SetQueueLimitsForTest(bool active, uint64_t cap, uint64_t watermark, uint64_t bytes) {
  // Relaxed stores order nothing between threads, so set limits before starting threads that read
  // them.
  g_test_cap.store(cap, std::memory_order_relaxed);
  g_test_bytes.store(bytes, std::memory_order_relaxed);
  g_test_watermark.store(watermark, std::memory_order_relaxed);
  g_test_active.store(active, std::memory_order_relaxed);
}

}  // namespace dorrik
