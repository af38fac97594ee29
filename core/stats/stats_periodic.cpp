/*
 * Builds the statistics messages and puts their JSON on the cloud queue. Both the periodic step
 * and the single-application call take g_run_mu, fetch a copy of the hooks and go through
 * BuildAndSend. That fills a StatsHeader from the settings, the hooks and, for the default
 * application, the debug dump, then serialises it, resets counters and enqueues the text.
 */
#include "core/stats/stats_periodic.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/queue/queue.h"
#include "core/stats/debug_info.h"
#include "core/stats/nginx_stats.h"
#include "core/stats/stats_header.h"
#include "core/stats/stats_hooks.h"

namespace dorrik {
namespace {

StatsSettings g_settings;
std::atomic<uint64_t> g_sequence{0};
// The tick and the operator's command take turns.
std::mutex g_run_mu;

void BuildAndSend(const std::string& app, const StatsHooks& hooks) {
  StatsHeader msg;
  // fetch_add returns the old value, so adding 1 numbers the first message 1 and keeps
  // StatsSequence equal to the last number handed out.
  msg.Sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  msg.requestTime = std::chrono::system_clock::now();
  msg.TenantId = g_settings.TenantId;
  msg.InternalKRNID = g_settings.InternalKRNId;
  msg.Application = app;

  const bool is_default = app == GetGlobalConfig()->DefaultAppName;
  bool carries_records = false;
  if (is_default) {
    fill_nginx_stats(msg);
    if (hooks.fill_sniffer_sensor_stats) hooks.fill_sniffer_sensor_stats(msg);
    if (hooks.FillSensorList) hooks.FillSensorList(msg);
    DebugDataResult dump = EncodeDebugData();
    // If the dump fails, carries_records stays false, so the records are not cleared and their
    // counts remain for a later message.
    if (dump.error.empty()) {
      msg.DataPathStats = std::move(dump.text);
      carries_records = true;
    }
  }
  if (hooks.FillClearActionEnforcerStats) hooks.FillClearActionEnforcerStats(app, msg);
  if (hooks.FillParamModelStats) hooks.FillParamModelStats(app, msg);

  // The text must be complete before the resets below, which zero the counters it was built from.
  auto json = std::make_shared<const std::string>(msg.Json());
  if (hooks.ClearParamModelStats) hooks.ClearParamModelStats(app);
  // Only the message that carries the records resets them: a reset after
  // another application's message would drop counts that no message shows.
  if (carries_records && !g_settings.DisableClearControllerStatsOnSend) ClearDebugStats();
  t_queue* q = SaasConnectorQueue();
  if (!q) {
    LError(nullptr, "CreateSendStatsMsg: no cloud queue, statistics of app:", app, " dropped");
    return;
  }
  q->enqueue_(kQueueMsgStats, std::move(json), app);
}

}  // namespace

void InitStatsPeriodic(StatsSettings settings) { g_settings = std::move(settings); }
const StatsSettings& StatsPeriodicSettings() { return g_settings; }

uint64_t StatsSequence() { return g_sequence.load(std::memory_order_relaxed); }

void CreateSendStatsMsg(const std::string& app) {
  std::lock_guard g(g_run_mu);
  BuildAndSend(app, GetStatsHooks());
}

void StatsPeriodic() {
  std::lock_guard g(g_run_mu);
  StatsHooks hooks = GetStatsHooks();
  if (g_settings.Relay) {
    if (hooks.CreateSnifferSensorStats) hooks.CreateSnifferSensorStats();
    return;
  }
  // Totals are rebuilt before the loop because the default application's message reads them.
  accumulate_nginx_stats();
  if (hooks.SnifferStatsAccumulate) hooks.SnifferStatsAccumulate();
  for (const std::string& app : GetPolicyAppList()) {
    if (app == "global" || app == "app_domain_config") continue;
    BuildAndSend(app, hooks);
  }
}

}  // namespace dorrik
