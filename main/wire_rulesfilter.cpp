/*
 * Registers the rules filter module, its commands and dump members, and gives the normalizer its
 * detection function.
 */
#include <boost/json/object.hpp>

#include "commands/config_commands.h"
#include "commands/rulesfilter_commands.h"
#include "main/wiring.h"
#include "pipeline/rulesfilter/rules_filter.h"
#include "record/normalize/normalize.h"

namespace dorrik {

void WireRulesFilter(StartupSeams&) {
  RegisterRulesFilterModule();
  // The hooks are read, changed and written back, since WirePipeline has put DecryptionEnabled in
  // the same structure and a fresh one would drop it.
  NormalizeHooks hooks = GetNormalizeHooks();
  hooks.RulesFilterDetectAppAndAction = [](const NormalizedMsgInfo& rec) { return RulesFilterDetectAppAndAction(rec); };
  SetNormalizeHooks(std::move(hooks));
  commands::RegisterRulesFilterCommands();
  commands::RegisterDumpMember("dp-systemconfig", "ruleFilters",
                               [] { return boost::json::object{{"Version", RuleFilterConfigVersion()}}; });
  commands::RegisterDumpMember("dp-systemconfig", "ruleFilterSet",
                               [] { return RuleFilterSetToJson(*ActiveRuleFilterSet()); });
}

}  // namespace dorrik
