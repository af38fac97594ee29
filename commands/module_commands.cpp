/*
 * Connects two pipeline modules to the command table: the handlers pass on JSON the modules
 * produce themselves and keep no state of their own.
 */
#include "commands/module_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "pipeline/logfilter/logging_egress_filter.h"
#include "pipeline/statscollector/stats_collector.h"

namespace dorrik::commands {

void RegisterApiStatsCommands() {
  RegisterCommand("dp-apistats",
                  [](const http::Request&, http::Response& rs) { ReplyJson(rs, 200, ApiStatsJson()); });
  RegisterCommand("dp-apistats-enable", [](const http::Request& rq, http::Response& rs) {
    // The collector's own function is the switch's callback, so the flag read from the request
    // reaches it directly.
    RunEnableSwitch(rq, rs, "dp-apistats-enable", statsCollectorEnableAPIStats);
  });
}

void RegisterLoggingEgressFilterCommand() {
  RegisterCommand("dp-logging-egress-filter", [](const http::Request&, http::Response& rs) {
    ReplyJson(rs, 200, LoggingEgressFilterConfigJson());
  });
}

}  // namespace dorrik::commands
