// Operator commands of the periodic statistics and the sensors' own
// statistics: "dp-trigger-stats-stream" (the periodic step now),
// "dp-remotestatsdump" and "dp-remotestatsclear" (the NGINX, Envoy-metrics
// and sniffer statistics), "dp-training-state" (the training map).
#pragma once

namespace dorrik::commands {

void RegisterPeriodicStatsCommands();

}  // namespace dorrik::commands
