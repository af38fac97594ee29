// "dp-exceptions" and "dp-toggle-exception-handling": the task failures the
// exception guard stopped, and its on/off switch.
#pragma once

namespace dorrik::commands {

// Attaches both handlers to their rows of the command table; once only.
void RegisterExceptionCommands();

}  // namespace dorrik::commands
