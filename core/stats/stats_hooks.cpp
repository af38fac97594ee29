/*
 * Keeps one process-wide set of statistics hooks behind a mutex. Registration merges hook by hook,
 * so several callers can each supply their part, and a reader gets a copy, which lets it call the
 * hooks without holding this lock.
 */
#include "core/stats/stats_hooks.h"

#include <mutex>

namespace dorrik {
namespace {

std::mutex g_mu;
StatsHooks g_hooks;

template <class F>
void Take(F& mine, F& theirs) {
  // An empty std::function tests false, so it cannot erase an earlier registration.
  if (theirs) mine = std::move(theirs);
}

}  // namespace

void RegisterStatsHooks(StatsHooks h) {
  std::lock_guard g(g_mu);
  Take(g_hooks.CreateSnifferSensorStats, h.CreateSnifferSensorStats);
  Take(g_hooks.SnifferStatsAccumulate, h.SnifferStatsAccumulate);
  Take(g_hooks.fill_sniffer_sensor_stats, h.fill_sniffer_sensor_stats);
  Take(g_hooks.FillSensorList, h.FillSensorList);
  Take(g_hooks.FillClearActionEnforcerStats, h.FillClearActionEnforcerStats);
  Take(g_hooks.FillParamModelStats, h.FillParamModelStats);
  Take(g_hooks.ClearParamModelStats, h.ClearParamModelStats);
  Take(g_hooks.DumpSnifferStats, h.DumpSnifferStats);
  Take(g_hooks.EnvoyMetricsText, h.EnvoyMetricsText);
}

StatsHooks GetStatsHooks() {
  std::lock_guard g(g_mu);
  return g_hooks;
}

void ClearStatsHooksForTest() {
  std::lock_guard g(g_mu);
  g_hooks = StatsHooks{};
}

}  // namespace dorrik
