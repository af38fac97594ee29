// The log level from the policy tree.
//
// The logger starts at level error; on every global policy update the level
// is set again from "debug/log.yaml" under the policy's "localpolicydir",
// and the operator may set it at any time. The current configuration is an
// immutable record behind an atomic pointer, so a reader sees each text
// whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy/policy.h"

namespace dorrik {

struct LoggerYamlConfiguration {
  std::string Level;        // "level", as written ("error", "TRACE", ...)
  std::string ClearOnRead;  // "clear-on-read"
  std::string Interval;     // "interval", seconds in decimal
};

// The configuration in force; starts as "error", "yes", "30".
std::shared_ptr<const LoggerYamlConfiguration> GetLogConfiguration();
void ResetLogConfiguration();

// True when the configured level text is exactly "trace" (lower case): the
// switch for the heaviest data-path dumps. One relaxed load.
bool LogLevelTextIsTrace();

// Reads dir + "debug/log.yaml" (no slash is added). Nothing when the file
// cannot be read or is not valid YAML of the expected form (both logged).
std::optional<LoggerYamlConfiguration> getLogConf(std::string_view dir);

// Sets the logger's level from a level name (any case); on success the
// configuration's Level becomes the text as given. Returns the error text
// for a name that is not a level, changing nothing.
std::optional<std::string> debugSetLoggerLevel(std::string_view level);

// The debug module's global policy handler: applies the log file found
// under the global object's "localpolicydir". False when the policy has no
// such key.
bool debugPolicyUpdate(const SystemPolicyObject& global);

}  // namespace dorrik
