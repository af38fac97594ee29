// Operator commands of the bypass filters and the action enforcer: the
// last filter skips, their clearing, and an application's enforcer lists.
#pragma once

#include "core/http/message.h"

namespace dorrik::commands {

// "dp-dump-filter-skips": {"filter_skip_entries": the last URL and header
// skips, "total_entries": how many of the two are held}.
void DumpFilterSkips(const http::Request& rq, http::Response& rs);
// "dp-clear-filter-skips": empties both skip records.
void ClearFilterSkips(const http::Request& rq, http::Response& rs);
// "dp-action-enforcer-policy" {"app": name}: the application's IP and user
// contexts, or {} when it has no enforcer object.
void DumpActionEnforcerPolicy(const http::Request& rq, http::Response& rs);

void RegisterFilterCommands();

}  // namespace dorrik::commands
