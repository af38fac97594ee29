// Operator commands that show the configuration in force and switch the
// rule engine's and the modules' run-time instruments:
//
//  - the policy: "dp-debugdump", "dp-systemconfig", "dp-global-configs",
//    "dp-app-domain-configs", "dp-raw-config", "dp-app-list";
//  - the module registry: "dp-modules", "dp-module-app-policy",
//    "dp-metadata-config", "dp-session-module-dump", "dp-module-timings",
//    "dp-module-timings-enable-disable";
//  - the rule engine's "global" instance: "dp-crs-trace-enable",
//    "dp-crs-trace-disable", "dp-crsrule-timings", "dp-crsupdate-flags".
//
// Every dump reads records that their owners replace whole (the policy
// snapshot, a row's published policy table), so a reply shows the old or
// the new configuration whole, and no dump holds a lock while a module
// applies a policy.
//
// Some members of "dp-debugdump" and "dp-systemconfig" belong to modules
// whose records the dumps do not read themselves (the filters, the rules
// filter, the firewall). Their owners hand in a writer from main:
//
//   commands::RegisterDumpMember("dp-systemconfig", "waf-policy", [] {
//     return boost::json::value(waf::ModsecPolicyToJson(waf::FirewallPolicy()->modsecPolicy));
//   });
//
// A member nobody registered is written as {}.
#pragma once

#include <functional>
#include <string_view>

#include <boost/json/value.hpp>

namespace dorrik::commands {

using DumpMemberWriter = std::function<boost::json::value()>;

// Attaches `writer` to `member` of `command`. False (and an error line) for
// a command or member that is not one of those listed above as owned
// elsewhere: "JSONPollutionGlobalStatsType" of "dp-debugdump"; "ruleFilters",
// "ruleFilterSet", "ingressURLFilterRules", "ingressHeaderFilterRules",
// "egressFilterRules", "waf-policy", "waf-blocking", "waf-logging" of
// "dp-systemconfig". A later registration replaces an earlier one.
bool RegisterDumpMember(std::string_view command, std::string_view member, DumpMemberWriter writer);

// Attaches every command above to its row of the command table. Idempotent.
void RegisterConfigCommands();

// Tests: forget every registered member writer.
void ClearDumpMembersForTest();

}  // namespace dorrik::commands
