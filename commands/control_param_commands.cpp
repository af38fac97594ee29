/*
 * Answers the counter command by letting the statistics object append its own JSON straight into
 * the reply text, with the handler adding just the enclosing object around it.
 */
#include "commands/control_param_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/stats/stats_records.h"

namespace dorrik::commands {
namespace {

void ControlParamStatsCommand(const http::Request&, http::Response& rs) {
  std::string out = "{\"controlParamsGlobalStats\":";
  ControlParamStats.AppendJson(out);
  out += '}';
  ReplyJson(rs, 200, out);
}

}  // namespace

void RegisterControlParamCommands() { RegisterCommand("dp-controlparamstats", ControlParamStatsCommand); }

}  // namespace dorrik::commands
