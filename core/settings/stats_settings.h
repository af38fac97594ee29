// What the periodic statistics and the debug timer take from the
// environment, read once after ReadEnvVariables.
#pragma once

#include <cstdint>
#include <string>

namespace dorrik {

struct StatsSettings {
  bool Relay = false;                          // KRN_MODE relay
  std::string TenantId;                        // TENANT_ID
  std::string InternalKRNId;                   // INTERNAL_KRN_ID
  bool DisableClearControllerStatsOnSend = false;  // DISABLE_CLEAR_CONTROLLER_STATS_ON_SEND "true"
  int64_t HeartbeatIntervalSecs = 30;          // SNIFFER_SENSOR_HB_INTERVAL_SECS
  int64_t RelayStatsIntervalSecs = 60;         // SNIFFER_SENSOR_STATS_INTERVAL_SECS
  // Where relay mode writes the sensor logging mode.
  std::string SensorModeFile = "/tmp/sniffer-sensor-mode";
};

// From the settings that ReadEnvVariables read.
StatsSettings StatsSettingsFromEnv();

}  // namespace dorrik
