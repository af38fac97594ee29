#include "commands/rulesfilter_commands.h"
#include "main/wiring.h"
#include "pipeline/rulesfilter/rules_filter.h"
#include "record/normalize/normalize.h"

namespace dorrik {

void WireRulesFilter(StartupSeams&) {
  RegisterRulesFilterModule();
  NormalizeHooks hooks = GetNormalizeHooks();
  hooks.RulesFilterDetectAppAndAction = [](const NormalizedMsgInfo& rec) { return RulesFilterDetectAppAndAction(rec); };
  SetNormalizeHooks(std::move(hooks));
  commands::RegisterRulesFilterCommands();
}

}  // namespace dorrik
