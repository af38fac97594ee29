// The statistics, process and logging commands: "dp-debugstats",
// "dp-debugstatsclear", "dp-status", "dp-softrestart", "dp-logconfig", the
// memory commands, file logging, latency and the debug samples.
#pragma once

#include <string>

namespace dorrik::commands {

void RegisterStatsCommands();

// The process status record that "dp-status" answers, as JSON text.
std::string DPSystemStatusJson();

// The directory that "dp-filelogging-enable" may write in, and its default
// file. Tests point it elsewhere.
inline constexpr const char* kDefaultLogFile = "/var/log/tervolan/dorrik.trace";
void SetLogDirectoryForTest(std::string dir);

// The path to open when `path` names a file inside the log directory, also
// after resolving "..", "." and symbolic links of the parts that exist:
// the resolved path itself, so that what is opened is what was checked.
// Empty when refused, and for any path holding a control byte (a NUL would
// end the path the system opens before the part that was checked).
std::string ResolveLogFilePath(const std::string& path);

}  // namespace dorrik::commands
