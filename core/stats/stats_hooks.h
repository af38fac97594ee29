// What the periodic statistics need of layers above core: the sniffer
// intake's statistics, the sensor registry, the action enforcer's per-key
// statistics and the parameter models. main registers them at start-up
// (RegisterStatsHooks); a hook nobody registered contributes nothing, so a
// message simply lacks that part.
//
// Every hook runs on the task that runs the periodic statistics (the main
// loop's tick or the command service), one run at a time.
#pragma once

#include <functional>
#include <string>

#include "core/stats/stats_header.h"

namespace dorrik {

class JsonWriter;

struct StatsHooks {
  // Relay mode: builds, serialises and queues the relay sensor statistics,
  // in place of every other periodic statistics work.
  std::function<void()> CreateSnifferSensorStats;
  // Other modes, once per period before the messages are built: rebuilds
  // the sniffer totals from the per-sensor statistics.
  std::function<void()> SnifferStatsAccumulate;
  // The default application's message: its "SensorStats" becomes the
  // sniffer totals (left empty when there are none).
  std::function<void(StatsHeader& msg)> fill_sniffer_sensor_stats;
  // The default application's message: moves the sensors seen into its
  // "SensorList" and empties the registry.
  std::function<void(StatsHeader& msg)> FillSensorList;
  // Each application's message: "UserStats" and "IPStats" of the
  // application's action-enforcer object, read and zeroed.
  std::function<void(const std::string& app, StatsHeader& msg)> FillClearActionEnforcerStats;
  // Each application's message: "IdentityParamAPI", "ControlParam" and
  // "ResponseParam" of the three parameter models.
  std::function<void(const std::string& app, StatsHeader& msg)> FillParamModelStats;
  // After the application's message was serialised: the three models'
  // counters of the application back to zero.
  std::function<void(const std::string& app)> ClearParamModelStats;
  // "dp-remotestatsdump": writes the members "sniffer" (per-sensor) and
  // "sniffer_acc" (the totals) into the open object.
  std::function<void(JsonWriter& w)> DumpSnifferStats;
  // "dp-remotestatsdump": the text form of the last Envoy metrics message.
  std::function<std::string()> EnvoyMetricsText;
};

// Each filled hook replaces the one registered before; empty ones leave it
// alone. Called by main before the start-up runs.
void RegisterStatsHooks(StatsHooks hooks);

// A copy of the hooks registered so far.
StatsHooks GetStatsHooks();

// Tests: forget every registration.
void ClearStatsHooksForTest();

}  // namespace dorrik
