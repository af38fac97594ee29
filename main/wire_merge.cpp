/*
 * Registers the merge commands; no start-up slot is filled here.
 */
#include "commands/merge_commands.h"
#include "main/wiring.h"

namespace dorrik {

void WireMerge(StartupSeams& /*seams*/) { commands::RegisterMergeCommands(); }

}  // namespace dorrik
