/*
 * Times the work of the intakes and turns the samples into operator JSON. A start call either
 * counts a bypass and tells the caller to stop, or hands out a start time; the matching done call
 * feeds it to that intake's ring if sampling is on. Writers and readers share the rings through
 * relaxed atomics alone, so a report taken under load is approximate.
 */
#include "core/bypass/latency.h"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/bypass/bypass.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::bypass {
namespace {

std::atomic<bool> g_latency_on{true};

}  // namespace

LatencyData& AuthzLatency() {
  static LatencyData ring("Authz");
  return ring;
}

LatencyData& AccessLatency() {
  static LatencyData ring("Access");
  return ring;
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void LatencyData::CompleteContext(uint64_t start_us) {
  uint64_t end = NowMicros();
  uint64_t latency = end >= start_us ? end - start_us : end - start_us + 1000000u;
  LTrace(nullptr, "Latency CompleteContext for: ", Name, " (", start_us, end, latency, ")");
  UpdateLatencyData(static_cast<int64_t>(latency));
}

void LatencyData::UpdateLatencyData(int64_t latency_us) {
  // fetch_add returns the old value, so the 1 is added again to get this sample's own number. From
  // kNoSample the sum wraps to 0: the first sample lands in slot 0, the 2049th (n = 2048) in slot
  // 0 again.
  uint32_t n = Index.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t slot = n % kLatencySlots;
  LTrace(nullptr, "Latency Update : ", Name, " (", slot, latency_us, ")");
  Data[slot].store(latency_us, std::memory_order_relaxed);
}

std::optional<std::vector<PercentileInfo>> LatencyData::GetPercentiles() const {
  uint32_t index = Index.load(std::memory_order_relaxed);
  if (index == kNoSample) return std::nullopt;
  // Until the ring has filled once, only the slots written since the last Reset count; the rest
  // hold zeros or forgotten samples.
  size_t n = index + 1u < kLatencySlots ? index + 1u : kLatencySlots;
  std::vector<int64_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = Data[i].load(std::memory_order_relaxed);
  std::sort(sorted.begin(), sorted.end());

  static constexpr std::pair<const char*, double> kFractions[] = {
      {"p99", 0.99}, {"p95", 0.95}, {"p90", 0.90}, {"p85", 0.85}};
  std::vector<PercentileInfo> out;
  out.reserve(4);
  for (const auto& [name, fraction] : kFractions) {
    // Truncates to a rank in ascending order: with 2048 samples p99 is sorted[2027] (2027.52),
    // with one sample every percentile is sorted[0].
    auto pos = static_cast<size_t>(fraction * static_cast<double>(n));
    out.push_back({name, sorted[std::min(pos, n - 1)]});
  }
  return out;
}

std::pair<bool, uint64_t> AuthzStart() {
  if (CheckBypassPoint(kAuthzBypass)) {
    Inc(TrafficStats.AuthzBypass);
    return {false, 0};
  }
  return {true, NowMicros()};
}

std::pair<bool, uint64_t> AccessLogStart() {
  if (CheckBypassPoint(kAccessLogBypass)) {
    Inc(TrafficStats.AccessLogBypass);
    return {false, 0};
  }
  return {true, NowMicros()};
}

bool LatencyCalculationEnabled() { return g_latency_on.load(std::memory_order_relaxed); }

void AuthzDone(uint64_t start_us) {
  // The switch is read at the end of the work, so a start taken while sampling was off still
  // counts if it is on by now.
  if (LatencyCalculationEnabled()) AuthzLatency().CompleteContext(start_us);
}

void AccessLogDone(uint64_t start_us) {
  if (LatencyCalculationEnabled()) AccessLatency().CompleteContext(start_us);
}

void EnableLatencyCalculation(bool on) {
  LError(nullptr, "EnableLatencyCalculation: ", on);
  g_latency_on.store(on, std::memory_order_relaxed);
  AuthzLatency().Reset();
  AccessLatency().Reset();
}

boost::json::value LatencyDataJson(const LatencyData& ring) {
  boost::json::array data;
  data.reserve(kLatencySlots);
  for (const auto& slot : ring.Data) data.emplace_back(slot.load(std::memory_order_relaxed));
  // TotalEntries is the raw Index: 0 after one sample, 4294967295 for an empty ring. Data lists
  // all slots in slot order, not by age.
  return boost::json::object{{"Name", ring.Name},
                             {"TotalEntries", ring.Index.load(std::memory_order_relaxed)},
                             {"Data", std::move(data)}};
}

boost::json::value LatencyPercentilesJson(const LatencyData& ring) {
  boost::json::object out{{"Name", ring.Name}};
  auto p = ring.GetPercentiles();
  if (!p) {
    out["Percentile"] = nullptr;
    return out;
  }
  boost::json::array list;
  for (const auto& info : *p) {
    boost::json::object o{{"Percentile", info.Percentile}};
    if (info.Value != 0) o["Value"] = info.Value;
    list.push_back(std::move(o));
  }
  out["Percentile"] = std::move(list);
  return out;
}

}  // namespace dorrik::bypass
