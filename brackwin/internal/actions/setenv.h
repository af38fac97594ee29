// The engine's own environment, written by the setenv action.
//
// setenv never writes the process environment: that environment is shared
// by every thread (writing it while others read it is a data race) and is
// inherited by every child process, so request data set through it would
// travel into programs the daemon starts. The engine keeps its own view
// instead; the transaction's ENV collection gets the value too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwin::actions {

// The last value setenv stored under `name`, if any.
std::optional<std::string> EngineEnvironmentValue(std::string_view name);

}  // namespace brackwin::actions
