/*
 * Answers operator commands with JSON built from the configuration records, the module registry
 * and the rule engine. The handlers fetch a record, convert it through small builder functions
 * that several of them share, and send the result with ReplyValue. Some dump members come from
 * writers that other code stores in g_members through RegisterDumpMember; they are looked up at
 * each request, so they may be registered after the commands. The timing handlers also print a
 * text form to standard output. RegisterConfigCommands ties the handlers to their command names.
 */
#include "commands/config_commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "brackwin/internal/brackwinwaf/rule_eval.h"
#include "commands/command_table.h"
#include "commands/reply.h"
#include "commands/stats_commands.h"
#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/config/log_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/policy/parse_policy.h"
#include "core/policy/policy.h"
#include "detection/waf/firewall_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;
using http::Request;
using http::Response;

// The members owned elsewhere, by command, in the order the dump writes them.
struct ForeignMember {
  std::string_view command;
  std::string_view member;
};
// An entry's index here is also the index of its writer in g_members.
constexpr std::array<ForeignMember, 9> kForeignMembers = {{
    {"dp-debugdump", "JSONPollutionGlobalStatsType"},
    {"dp-systemconfig", "ruleFilters"},
    {"dp-systemconfig", "ruleFilterSet"},
    {"dp-systemconfig", "ingressURLFilterRules"},
    {"dp-systemconfig", "ingressHeaderFilterRules"},
    {"dp-systemconfig", "egressFilterRules"},
    {"dp-systemconfig", "waf-policy"},
    {"dp-systemconfig", "waf-blocking"},
    {"dp-systemconfig", "waf-logging"},
}};

// Guards g_members. It is held only to copy, replace or clear writers, not while one runs.
std::mutex g_members_mu;
// Slot i holds the writer of kForeignMembers[i] and is empty until one is registered.
std::array<DumpMemberWriter, kForeignMembers.size()> g_members;

// Both names must match. For example, "dp-systemconfig" with "ruleFilters" gives 1, while
// "dp-debugdump" with "ruleFilters" gives -1.
int ForeignMemberIndex(std::string_view command, std::string_view member) {
  for (size_t i = 0; i < kForeignMembers.size(); ++i) {
    if (kForeignMembers[i].command == command && kForeignMembers[i].member == member) return static_cast<int>(i);
  }
  return -1;
}

// The member by its owner's writer, {} without one. A writer that throws
// shows as {} too: one broken member must not cost the whole dump.
json::value ForeignMemberJson(std::string_view command, std::string_view member) {
  // Copied under the lock and called after its release. A slow writer then holds up no
  // registration, a writer may itself call RegisterDumpMember without deadlock, and replacing the
  // slot meanwhile does not destroy the callable that is running.
  DumpMemberWriter writer;
  {
    std::lock_guard g(g_members_mu);
    const int i = ForeignMemberIndex(command, member);
    if (i >= 0) writer = g_members[i];
  }
  if (!writer) return json::object();
  try {
    return writer();
  } catch (const std::exception& e) {
    LError(nullptr, command, ": writing ", member, " failed: ", e.what());
  } catch (...) {
    LError(nullptr, command, ": writing ", member, " failed");
  }
  return json::object();
}

void ReplyValue(Response& rs, const json::value& v) { ReplyJson(rs, 200, json::serialize(v)); }

// --- The policy -----------------------------------------------------------

json::object RawPolicyJson() {
  json::object o;
  for (const auto& [name, obj] : *PolicyInForce()) {
    // An application without a policy object keeps its key with a null value, whereas
    // GlobalConfigPerAppJson leaves such an entry out.
    o[name] = obj ? json::value(SystemPolicyObjectToJson(*obj)) : json::value(nullptr);
  }
  return o;
}

json::value GlobalConfigJson() {
  auto cfg = GetGlobalConfig();
  // Without a configuration the result is {} rather than null, so a reader finds an object either
  // way.
  return cfg ? json::value(GlobalConfigToJson(*cfg)) : json::value(json::object());
}

json::object GlobalConfigPerAppJson() {
  json::object o;
  if (auto table = GetPerAppConfigTable()) {
    for (const auto& [app, cfg] : *table) {
      if (cfg) o[app] = PerAppConfigToJson(*cfg);
    }
  }
  return o;
}

json::object LoggingJson() {
  json::object o;
  // Without a log configuration the object stays empty.
  if (auto conf = GetLogConfiguration()) {
    o["Level"] = conf->Level;
    o["ClearOnRead"] = conf->ClearOnRead;
    o["Interval"] = conf->Interval;
  }
  return o;
}

void DebugDump(const Request&, Response& rs) {
  json::object o;
  o["Current_raw_policy"] = RawPolicyJson();
  o["GlobalConfig"] = GlobalConfigJson();
  o["GlobalConfigPerApp"] = GlobalConfigPerAppJson();
  json::error_code ec;
  // The status arrives as text and is parsed so that it nests as JSON instead of appearing as one
  // quoted string. With the error code passed in, malformed text is reported through ec and shown
  // as {}, and the rest of the dump still goes out.
  json::value status = json::parse(DPSystemStatusJson(), ec);
  o["system status"] = ec ? json::value(json::object()) : std::move(status);
  o["logging"] = LoggingJson();
  o["JSONPollutionGlobalStatsType"] = ForeignMemberJson("dp-debugdump", "JSONPollutionGlobalStatsType");
  ReplyValue(rs, o);
}

void SystemConfig(const Request&, Response& rs) {
  json::object o;
  // Boost.JSON objects keep insertion order, so the members appear in the order of
  // kForeignMembers, with "logging" after them.
  for (const auto& m : kForeignMembers) {
    if (m.command == "dp-systemconfig") o[m.member] = ForeignMemberJson(m.command, m.member);
  }
  o["logging"] = LoggingJson();
  ReplyValue(rs, o);
}

void GlobalConfigs(const Request&, Response& rs) {
  json::object o;
  o["GlobalConfig"] = GlobalConfigJson();
  o["GlobalConfigPerApp"] = GlobalConfigPerAppJson();
  ReplyValue(rs, o);
}

void AppDomainConfigs(const Request&, Response& rs) {
  auto cfg = GetAppDomainConfig();
  ReplyValue(rs, cfg ? json::value(AppDomainConfigToJson(*cfg)) : json::value(json::object()));
}

void RawConfig(const Request&, Response& rs) { ReplyValue(rs, RawPolicyJson()); }

void AppList(const Request&, Response& rs) {
  json::array a;
  for (const auto& app : GetPolicyAppList()) a.emplace_back(app);
  ReplyValue(rs, a);
}

// --- The module registry --------------------------------------------------

// The row's published table, never locked across a policy update.
json::object PolicyTableJson(const dataConsumers& row, const AppPolicyObjType& table) {
  // By application name, so that two dumps of one table read alike.
  std::map<std::string_view, const ModulePolicyObjType*> sorted;
  // The map holds only views and pointers into table, so table must outlive the loop below.
  for (const auto& [app, obj] : table) sorted.emplace(app, &obj);
  json::object o;
  for (const auto& [app, obj] : sorted) o[app] = ModulePolicyObjToJson(row, *obj);
  return o;
}

json::object AppPolicyJson(const dataConsumers& row, const std::string& app) {
  // Rendered for an application that the row has no policy for, so the reply shows a
  // default-constructed policy instead of dropping the application.
  static const ModulePolicyObjType kNone;
  // obj may point into this table, so it has to stay in scope until the conversion below is done.
  auto table = row.policyTable();
  const ModulePolicyObjType* obj = &kNone;
  if (table) {
    if (auto it = table->find(app); it != table->end()) obj = &it->second;
  }
  return ModulePolicyObjToJson(row, *obj);
}

void ModulesDump(const Request&, Response& rs) {
  json::object o;
  for (const auto& row : Modules().runOrder) {
    // A row that has published no table is left out of the reply.
    if (auto table = row->policyTable()) o[row->_name] = PolicyTableJson(*row, *table);
  }
  ReplyValue(rs, o);
}

void ModuleAppPolicy(const Request& rq, Response& rs) {
  const std::string app = restAPIGetArg(rq, "app");
  LError(nullptr, "Dumping policy for app:", app);
  json::object o;
  // Goes by id, not by runOrder: each id from 1 to kModuleIdCount - 1 that has a row gets an
  // entry, even when the row has no table or no policy for app.
  for (int id = 1; id < kModuleIdCount; ++id) {
    if (const dataConsumers* row = ModuleRow(static_cast<ModulesID>(id))) o[row->_name] = AppPolicyJson(*row, app);
  }
  ReplyValue(rs, o);
}

void MetadataConfig(const Request&, Response& rs) {
  json::object o;
  // Only the Session row is read. Without it the reply is {}; with it each listed application gets
  // an entry, a default one where the row has no policy for it.
  if (const dataConsumers* row = ModuleRow(ModulesID::Session)) {
    for (const auto& app : GetPolicyAppList()) o[app] = AppPolicyJson(*row, app);
  }
  ReplyValue(rs, o);
}

void SessionModuleDump(const Request&, Response& rs) {
  std::string rows = "[";
  for (const auto& row : Modules().runOrder) {
    // The size is 1 while only the bracket is in, so the first name gets no space before it. Rows
    // a and b give "[a b]".
    if (rows.size() > 1) rows.push_back(' ');
    rows += row->_name;
  }
  rows.push_back(']');
  LError(nullptr, "ModuleList:", rows);
  const dataConsumers* row = ModuleRow(ModulesID::Session);
  // A missing row is answered in plain text, while a row without a table is answered with {}.
  if (!row) return ReplyString(rs, 200, "Not found");
  auto table = row->policyTable();
  ReplyValue(rs, table ? PolicyTableJson(*row, *table) : json::object());
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

// Durations as the engine's timing lines print them ("1.5ms").
std::string DurationText(std::chrono::nanoseconds d) { return brackwin::brackwinwaf::FormatDuration(d); }

// One write, so that the lines of one dump stay together on standard output.
void PrintLines(const std::string& text) {
  std::cout << text << std::flush;
}

void ModuleTimings(const Request& rq, Response& rs) {
  const std::string clear = restAPIGetArg(rq, "clear");
  // The copy is taken, and cleared when asked, under the timing lock.
  auto table = clear == "true" ? ModuleTimingsSnapshotAndClear() : ModuleTimingsSnapshot();
  // Sorted by numeric id before the ids become strings, so that 2 comes before 10 in both the
  // printed lines and the reply.
  std::map<int32_t, dataConsumersRunTimeDataType> sorted(table.begin(), table.end());
  std::string out;
  std::chrono::nanoseconds total{0};
  for (const auto& [id, t] : sorted) {
    out += "ModuleId:  " + std::to_string(id) + "  elapsedTime:  {" + DurationText(t.TimeTaken) + " " +
           std::to_string(t.Invocation) + "}\n";
    total += t.TimeTaken;
  }
  out += "TotalTime : " + DurationText(total) + "\n";
  PrintLines(out);
  LError(nullptr, "DumpModuleTimings: Enabled: ", BoolText(ModuleTimingsEnabled()), " cleared: ", clear);
  json::object o;
  for (const auto& [id, t] : sorted) {
    o[std::to_string(id)] = json::object{{"TimeTaken", static_cast<int64_t>(t.TimeTaken.count())},
                                         {"invoked", t.Invocation}};
  }
  ReplyValue(rs, o);
}

void ModuleTimingsEnableDisable(const Request& rq, Response& rs) {
  // Only the exact text "true" switches timing on; other values switch it off.
  const bool on = restAPIGetArg(rq, "enable") == "true";
  // Read before the change, since the log line shows both states.
  const bool old = ModuleTimingsEnabled();
  SetModuleTimingsEnabled(on);
  LError(nullptr, "EnableDisableModuleTimings: oldState: ", BoolText(old), " newState: ", BoolText(on));
  ReplyString(rs, 200, "Done");
}

// --- The rule engine ------------------------------------------------------

std::shared_ptr<brackwin::WAF> GlobalWAF() {
  // Null when there is no holder or the holder has no engine, so callers must test it. The
  // returned pointer shares ownership, which keeps the engine alive while a handler uses it.
  auto holder = waf::GetApplicationWAFObject("global");
  return holder ? holder->brackwinWAF : nullptr;
}

// Serves both trace commands, which differ only in the level they pass, 9 or 0, and in the text
// sent back.
void CrsTrace(Response& rs, int level, std::string_view done) {
  auto engine = GlobalWAF();
  if (!engine) return ReplyString(rs, 200, "WAF object not found");
  engine->SetTransactionDebugLevel(level);
  ReplyString(rs, 200, done);
}

void CrsRuleTimings(const Request&, Response& rs) {
  auto engine = GlobalWAF();
  if (!engine) {
    rs.status = 200;  // no instance: no reply body
    return;
  }
  const std::map<int, int64_t> timings = engine->WafGetRulesInfo("rulerecordtimings");
  std::string out = "Rule Timings: ----\n";
  // The starting values let the first timing take over both extremes. Timings of 5 and 3 end as
  // longest 5, shortest 3 and total 8.
  int64_t longest = 0, shortest = std::numeric_limits<int64_t>::max(), total = 0;
  json::object o;
  for (const auto& [id, ns] : timings) {
    out += "RuleId:  " + std::to_string(id) + "  elapsedTime:  " + DurationText(std::chrono::nanoseconds(ns)) + "\n";
    longest = std::max(longest, ns);
    shortest = std::min(shortest, ns);
    total += ns;
    // The reply carries plain nanosecond counts; only the printed text uses formatted durations.
    o[std::to_string(id)] = ns;
  }
  out += "Timings Max: " + DurationText(std::chrono::nanoseconds(longest)) + " Min: " +
         DurationText(std::chrono::nanoseconds(shortest)) + " TotalTime: " +
         DurationText(std::chrono::nanoseconds(total)) + " ----\n";
  PrintLines(out);
  ReplyValue(rs, o);
}

void CrsUpdateFlags(const Request& rq, Response& rs) {
  json::error_code ec;
  json::value body = json::parse(rq.body, ec);
  // A body that does not parse, or that is not a JSON object, is answered with status 200 and
  // "Unknown".
  if (ec || !body.is_object()) return ReplyString(rs, 200, "Unknown");
  const json::object& flags = body.as_object();
  auto engine = GlobalWAF();
  // Only the JSON string "true" counts. Other strings and other JSON types, the boolean true
  // included, give false.
  auto is_true = [](const json::value* v) { return v->is_string() && v->as_string() == "true"; };
  // Records that the body held a flag to act on, whether or not there is an engine to pass it to.
  bool acted = false;
  // These two are switches: being present is enough, and the value selects on or off.
  for (std::string_view name : {"printtransformationrule", "recordruletimings"}) {
    if (const json::value* v = flags.if_contains(name)) {
      if (engine) engine->WafUpdateRuleFlags(name, std::any(is_true(v)));
      acted = true;
    }
  }
  // Clearing has no off state, so this one needs the value "true". A body with only
  // {"recordruletimingsclear": "false"} is answered "Unknown".
  if (const json::value* v = flags.if_contains("recordruletimingsclear"); v && is_true(v)) {
    if (engine) engine->WafUpdateRuleFlags("recordruletimingsclear", std::any(true));
    acted = true;
  }
  ReplyString(rs, 200, acted ? "true" : "Unknown");
}

}  // namespace

bool RegisterDumpMember(std::string_view command, std::string_view member, DumpMemberWriter writer) {
  // The lookup reads only the constant table, so it needs no lock.
  const int i = ForeignMemberIndex(command, member);
  if (i < 0) {
    LError(nullptr, "RegisterDumpMember: no member ", member, " of ", command, " is owned elsewhere");
    return false;
  }
  std::lock_guard g(g_members_mu);
  // Storing an empty writer is accepted and makes the member show as {} again.
  g_members[i] = std::move(writer);
  return true;
}

void ClearDumpMembersForTest() {
  std::lock_guard g(g_members_mu);
  for (auto& w : g_members) w = nullptr;
}

void RegisterConfigCommands() {
  static std::once_flag once;
  // RegisterCommand refuses a name that already has a handler and logs an error, so a repeated
  // call must not get as far as these lines.
  std::call_once(once, [] {
    RegisterCommand("dp-debugdump", DebugDump);
    RegisterCommand("dp-systemconfig", SystemConfig);
    RegisterCommand("dp-global-configs", GlobalConfigs);
    RegisterCommand("dp-app-domain-configs", AppDomainConfigs);
    RegisterCommand("dp-raw-config", RawConfig);
    RegisterCommand("dp-app-list", AppList);
    RegisterCommand("dp-modules", ModulesDump);
    RegisterCommand("dp-module-app-policy", ModuleAppPolicy);
    RegisterCommand("dp-metadata-config", MetadataConfig);
    RegisterCommand("dp-session-module-dump", SessionModuleDump);
    RegisterCommand("dp-module-timings", ModuleTimings);
    RegisterCommand("dp-module-timings-enable-disable", ModuleTimingsEnableDisable);
    RegisterCommand("dp-crs-trace-enable",
                    [](const Request&, Response& rs) { CrsTrace(rs, 9, "Debug logging enabled"); });
    RegisterCommand("dp-crs-trace-disable",
                    [](const Request&, Response& rs) { CrsTrace(rs, 0, "Debug logging disabled"); });
    RegisterCommand("dp-crsrule-timings", CrsRuleTimings);
    RegisterCommand("dp-crsupdate-flags", CrsUpdateFlags);
  });
}

}  // namespace dorrik::commands
