/*
 * Connects three operator commands to the bypass filters and the action enforcer. The handlers
 * keep no state of their own: they fetch a copy or an object from the pipeline, or ask it to clear
 * its records, and turn the result into a reply.
 */
#include "commands/filter_commands.h"

#include <boost/json/serialize.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/log/log.h"
#include "pipeline/enforcer/action_enforcer.h"
#include "pipeline/filters/bypass_filter.h"

namespace dorrik::commands {

void DumpFilterSkips(const http::Request&, http::Response& rs) {
  boost::json::object entries = GetFilterSkipDebugEntries();
  boost::json::object out;
  // Each test gives 0 or 1, so both skips held make 2. The count is taken before the entries are
  // moved into the reply, since the moved-from object may no longer contain them.
  const auto total = static_cast<int64_t>(entries.contains("url_filter_skip")) +
                     static_cast<int64_t>(entries.contains("header_filter_skip"));
  out["filter_skip_entries"] = std::move(entries);
  out["total_entries"] = total;
  ReplyJson(rs, 200, boost::json::serialize(out));
}

void ClearFilterSkips(const http::Request&, http::Response& rs) {
  ClearFilterSkipDebugEntries();
  ReplyMessage(rs, 200, "Filter skip debug entries cleared");
}

void DumpActionEnforcerPolicy(const http::Request& rq, http::Response& rs) {
  const std::string app = restAPIGetArg(rq, "app");
  LError(nullptr, "Dumping policy for app:", app);
  ActionEnforcerObj obj = ActionEnforcerObjForApp(app);
  ReplyJson(rs, 200, obj ? boost::json::serialize(ActionEnforcerContextsJson(*obj)) : "{}");
}

void RegisterFilterCommands() {
  RegisterCommand("dp-dump-filter-skips", DumpFilterSkips);
  RegisterCommand("dp-clear-filter-skips", ClearFilterSkips);
  RegisterCommand("dp-action-enforcer-policy", DumpActionEnforcerPolicy);
}

}  // namespace dorrik::commands
