/*
 * Joins a constant list of command names to handlers attached at run time. RegisterCommand looks
 * up a name's index in the list and fills the entry with the same index in g_attached, so listings
 * follow the list's order whatever the order of registration. AttachService installs a hook and
 * collects the rows attached so far under one lock, and a later registration hands its own row to
 * that hook. The names are constant and are read without the lock.
 */
#include "commands/command_table.h"

#include <array>
#include <mutex>

#include "core/log/log.h"

namespace dorrik::commands {
namespace {

struct Row {
  std::string_view name;
  std::string_view help;
};

// The table, in its fixed order.
constexpr std::array<Row, 83> kRows = {{
    {"dpcontroller", ""},  // 1
    {"dp-controller", ""},  // 2
    {"dp-debugstats", ""},  // 3
    {"dp-debugstatsclear", ""},  // 4
    {"dp-debugdump", ""},  // 5
    {"dp-remotestatsdump", ""},  // 6
    {"dp-remotestatsclear", ""},  // 7
    {"dp-piicacheclear", ""},  // 8
    {"dp-piicacheshow", ""},  // 9
    {"dp-piicachestats", ""},  // 10
    {"dp-logconfig", ""},  // 11
    {"dp-systemconfig", ""},  // 12
    {"dp-status", ""},  // 13
    {"dp-softrestart", ""},  // 14
    {"dp-apistats", ""},  // 15
    {"dp-apistats-enable", ""},  // 16
    {"dp-gc-kick", ""},  // 17
    {"dp-memstats", ""},  // 18
    {"dp-latency", ""},  // 19
    {"dp-latency-raw", ""},  // 20
    {"dp-latency-enable", ""},  // 21
    {"dp-sessioncacheshow", ""},  // 22
    {"dp-sessioncacheclear", ""},  // 23
    {"dp-sessionlist", ""},  // 24
    {"dp-sessionliststats", ""},  // 25
    {"dp-testsetmemorystress", ""},  // 26
    {"dp-testresetmemorystress", ""},  // 27
    {"dp-identityrcstats", ""},  // 28
    {"dp-controlparamstats", ""},  // 29
    {"dp-datastructuresinfo", ""},  // 30
    {"dp-memstatsrecord", "Record Current stats"},  // 31
    {"dp-memstatsdiff", "Show memory diff from last record"},  // 32
    {"dp-memstatsshow", "Show Current stats"},  // 33
    {"dp-dumpsession", "Complete dump of session default count is 10 else pass a number or all"},  // 34
    {"dp-dump-inferencer", "Dump inferencer routes, usage: dp-dump-inferencer | jq . | sed 's/\\n/\n/g'"},  // 35
    {"dp-apiconfig", "Show apiconfig per app"},  // 36
    {"dp-test-inferencer", "Test inferencer with various patterns"},  // 37
    {"dp-calc-session-key", "Calculate session key given session id"},  // 38
    {"dp-filelogging-enable", "Redirect logging to file, eg: dp-filelogging-enable \"/var/tmp/x.log\" else defaults to /var/log/tervolan/dorrik.trace"},  // 39
    {"dp-filelogging-disable", "Redirect logging back to console (default)"},  // 40
    {"dp-metadata-config", "Get metadata config for all apps eg: dp-commands.sh dp-metadata-config  | jq .<app>.policyObj.RespMetadataConfig"},  // 41
    {"dp-last-saas-log", "Dump the last normalized msg that was enqueued for Saas"},  // 42
    {"dp-last-log", "Dump the last normalized msg that was enqueued for logging"},  // 43
    {"dp-model-param-stats", ""},  // 44
    {"dp-modules", ""},  // 45
    {"dp-session-module-dump", ""},  // 46
    {"dp-module-app-policy", ""},  // 47
    {"dp-global-configs", ""},  // 48
    {"dp-app-domain-configs", ""},  // 49
    {"dp-raw-config", ""},  // 50
    {"dp-app-list", ""},  // 51
    {"dp-action-enforcer-policy", ""},  // 52
    {"dp-openapi-policy", ""},  // 53
    {"dp-trigger-stats-stream", ""},  // 54
    {"dp-exceptions", "Dump exceptions, errors and events, Usage: ./dp-commands.sh dp-exceptions | jq . | sed 's/\\n/\n/g'"},  // 55
    {"dp-toggle-exception-handling", ""},  // 56
    {"dp-clear-throttling-table", "clears the dynamic alert throttling table"},  // 57
    {"dp-flush-throttling-table", "deletes all expired entries in dynamic alert throttling table"},  // 58
    {"dp-crsrule-timings", ""},  // 59
    {"dp-crs-trace-enable", ""},  // 60
    {"dp-crs-trace-disable", ""},  // 61
    {"dp-crsupdate-flags", ""},  // 62
    {"dp-module-timings", ""},  // 63
    {"dp-module-timings-enable-disable", ""},  // 64
    {"dp-training-state", "dump training states per app"},  // 65
    {"dp-logging-egress-filter", ""},  // 66
    {"dp-play-har", ""},  // 67
    {"dp-har-job-status", ""},  // 68
    {"dp-relationship-stats", "Dump relationship usage stats"},  // 69
    {"dp-last-sensor-msg", "Dump the last status from one of the sensors"},  // 70
    {"dp-dump-sensor-list", "Dump the list of sensors"},  // 71
    {"dp-dump-alert-debounce", "Dump the alert debounce config/running state"},  // 72
    {"dp-dump-debug-samples", "Dump the debug samples"},  // 73
    {"dp-clear-debug-samples", "Clear the debug samples"},  // 74
    {"dp-dump-filter-skips", "Dump the last URL and header filter skip entries"},  // 75
    {"dp-clear-filter-skips", "Clear the filter skip debug entries"},  // 76
    {"dp-test-send-req", "Test send a request to default app"},  // 77
    {"dp-test-send-resp", "Test send a resp to default app"},  // 78
    {"dp-test-rulesfilter", "Test the rules filter"},  // 79
    {"dp-test-rulesfilter-uri-router-performance", "Test the rules filter URI router performance"},  // 80
    {"dp-dump-rulesfilter-urirouter", "Dump the URI router, usage: dp-commands.sh dp-dump-rulesfilter-urirouter | jq ."},  // 81
    {"dp-workerqueuenumber", "Get the worker queue number, usage: dp-commands.sh dp-workerqueuenumber <ipaddr>"},  // 82
    {"dp-dumplocationcache", "Dump auth attribute location cache. Usage: dp-commands.sh dp-dumplocationcache <appname> [<apiid>]. With apiid: full location list for that API. Without apiid: per-API entry counts for the app."},  // 83
}};

// The run-time half of a row. An empty handler marks the row as unattached, and help has a meaning
// only once handler is set.
struct Attached {
  CommandHandler handler;
  std::string help;
};

// Guards g_attached and g_late_hook. It is released before the hook is called.
std::mutex g_mu;
// Parallel to kRows: entry i belongs to kRows[i], and the size is taken from there so that the two
// stay equally long.
std::array<Attached, kRows.size()> g_attached;
std::function<void(const DPCommandType&)> g_late_hook;

}  // namespace

bool RegisterCommand(std::string_view name, CommandHandler handler, std::string_view help) {
  size_t i = 0;
  while (i < kRows.size() && kRows[i].name != name) ++i;
  // An empty handler is refused as well: once stored, it would look the same as a row that has
  // none.
  if (i == kRows.size() || !handler) {
    LError(nullptr, "REST SERVER: not a command of the table: ", name);
    return false;
  }
  // The hook and the row are copied out under the lock, so that the call below needs neither the
  // lock nor the shared entries.
  std::function<void(const DPCommandType&)> hook;
  DPCommandType row;
  {
    std::lock_guard g(g_mu);
    // The first registration wins, and the entry in place is left as it was.
    if (g_attached[i].handler) {
      LError(nullptr, "REST SERVER: command registered twice: ", name);
      return false;
    }
    g_attached[i].handler = std::move(handler);
    // The caller's text comes first. Registering "dp-memstatsshow" with an empty help stores "Show
    // Current stats" from the table.
    g_attached[i].help = help.empty() ? std::string(kRows[i].help) : std::string(help);
    hook = g_late_hook;
    // The handler parameter has been moved from by now, so the copy must come from g_attached.
    row = {std::string(kRows[i].name), g_attached[i].handler, g_attached[i].help};
  }
  // Runs without g_mu, which is not recursive: a hook that called RegisteredCommands would
  // deadlock under it. Before AttachService the hook is empty, and the row is picked up from the
  // list that call returns.
  if (hook) hook(row);
  return true;
}

namespace {
// The caller must hold g_mu. The rows are copies, so the result stays usable after the lock is
// released.
std::vector<DPCommandType> RowsLocked() {
  std::vector<DPCommandType> out;
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (g_attached[i].handler) out.push_back({std::string(kRows[i].name), g_attached[i].handler, g_attached[i].help});
  }
  return out;
}
}  // namespace

std::vector<DPCommandType> RegisteredCommands() {
  std::lock_guard g(g_mu);
  return RowsLocked();
}

std::vector<std::string_view> CommandTableNames() {
  // The views point at string literals, so they stay valid for the life of the process.
  std::vector<std::string_view> out;
  for (const auto& r : kRows) out.push_back(r.name);
  return out;
}

std::vector<DPCommandType> AttachService(std::function<void(const DPCommandType&)> on_late_row) {
  // Setting the hook and reading the rows must share one critical section. A registration that
  // stored its handler earlier is in the returned list, and one that comes later finds the new
  // hook, so a row is neither lost between the two nor delivered by both. Another call replaces
  // the previous hook.
  std::lock_guard g(g_mu);
  g_late_hook = std::move(on_late_row);
  return RowsLocked();
}

}  // namespace dorrik::commands
