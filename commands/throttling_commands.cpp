/*
 * Lets an operator empty the alert throttling table or drop its expired entries on request; both
 * handlers make the call first and reply "Done" afterwards.
 */
#include "commands/throttling_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "pipeline/throttling/alert_throttling.h"

namespace dorrik::commands {

void RegisterThrottlingCommands() {
  RegisterCommand("dp-clear-throttling-table", [](const http::Request&, http::Response& rs) {
    clearDynamicTable();
    ReplyString(rs, 200, "Done");
  });
  RegisterCommand("dp-flush-throttling-table", [](const http::Request&, http::Response& rs) {
    flushExpiredEntries();
    ReplyString(rs, 200, "Done");
  });
}

}  // namespace dorrik::commands
