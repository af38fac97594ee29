// The commands of two pipeline modules: the statistics collector's per-API
// table ("dp-apistats", "dp-apistats-enable") and the logging egress
// filter's configuration in force ("dp-logging-egress-filter").
#pragma once

namespace dorrik::commands {

void RegisterApiStatsCommands();
void RegisterLoggingEgressFilterCommand();

}  // namespace dorrik::commands
