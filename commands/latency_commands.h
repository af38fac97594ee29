// "dp-latency", "dp-latency-raw" and "dp-latency-enable": the latency rings
// of the in-line authorizations and of the access-log entries.
#pragma once

namespace dorrik::commands {

void RegisterLatencyCommands();

}  // namespace dorrik::commands
