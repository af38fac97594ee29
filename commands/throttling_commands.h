// Operator commands of alert throttling: "dp-clear-throttling-table"
// empties the counter table, "dp-flush-throttling-table" deletes the idle
// counters now.
#pragma once

namespace dorrik::commands {

void RegisterThrottlingCommands();

}  // namespace dorrik::commands
