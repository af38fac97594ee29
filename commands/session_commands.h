// Operator commands of the session cache: show and clear it, dump its
// timed list and sessions, switch memory stress, and compute the key of a
// raw session id.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/http/message.h"

namespace dorrik::commands {

// "dp-dumpsession": the most entries to dump from the body's "count": 10
// when missing or not a number, -1 (every entry) for "all"; a JSON number
// is taken as it is.
int64_t DumpSessionCount(std::string_view body);

void RegisterSessionCommands();

}  // namespace dorrik::commands
