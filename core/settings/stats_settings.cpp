/*
 * Takes a snapshot of the process-wide Env and ControllerMode, so both must be filled before the
 * call and later changes do not reach it.
 */
#include "core/settings/stats_settings.h"

#include "core/settings/env.h"
#include "core/settings/run_mode.h"

namespace dorrik {

StatsSettings StatsSettingsFromEnv() {
  // SensorModeFile is not assigned below and keeps its default.
  StatsSettings s;
  s.Relay = ControllerMode == ControllerModeType::Relay;
  s.TenantId = Env.TenantId;
  s.InternalKRNId = Env.InternalKRNId;
  s.DisableClearControllerStatsOnSend = Env.DisableClearControllerStatsOnSend;
  s.HeartbeatIntervalSecs = Env.SnifferHeartbeatIntervalSecs;
  s.RelayStatsIntervalSecs = Env.SnifferStatsIntervalSecs;
  return s;
}

}  // namespace dorrik
