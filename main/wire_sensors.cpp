/*
 * Registers the sensor commands and adds the sensor list and the Envoy metrics text to the
 * statistics hooks.
 */
#include "commands/sensor_commands.h"
#include "core/stats/envoy_metrics.h"
#include "core/stats/stats_hooks.h"
#include "main/wiring.h"
#include "pipeline/sensors/sensor_registry.h"

namespace dorrik {

void WireSensors(StartupSeams&) {
  StatsHooks hooks;
  hooks.FillSensorList = FillSensorList;
  hooks.EnvoyMetricsText = LastEnvoyMetricsText;
  RegisterStatsHooks(std::move(hooks));
  commands::RegisterSensorCommands();
}

}  // namespace dorrik
