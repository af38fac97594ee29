// Operator commands of the personal-data rule caches: show the static
// cache of every application (or one API's entry of each), show the per-API
// statistics, and clear both until the next policy update.
#pragma once

namespace dorrik::commands {

void RegisterPIICommands();

}  // namespace dorrik::commands
