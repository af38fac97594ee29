/*
 * Registers the bypass filters and the action enforcer as modules, and the commands that show the
 * filters' rules.
 */
#include "commands/config_commands.h"
#include "commands/filter_commands.h"
#include "core/settings/env.h"
#include "main/wiring.h"
#include "pipeline/enforcer/action_enforcer.h"
#include "pipeline/filters/bypass_filter.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

void WireFilters(StartupSeams&) {
  RegisterBypassFilterModules();
  // The row is taken as the enforcer builds it and just its init is replaced, so the remaining
  // slots stay as they came. The change must precede the registration, which moves the row away.
  ModuleSlots enforcer = ActionEnforcerModuleSlots();
  // The modules are initialised after the environment is read.
  enforcer.init = [] { return actionEnforcerInit({.DisabledByEnvironment = Env.ExternalEnforcer}); };
  RegisterModuleSlots(ModulesID::ActionEnforcer, std::move(enforcer));
  commands::RegisterFilterCommands();
  commands::RegisterDumpMember("dp-systemconfig", "ingressURLFilterRules",
                               [] { return FilterInstanceToJson(ingressURLFilter()); });
  commands::RegisterDumpMember("dp-systemconfig", "ingressHeaderFilterRules",
                               [] { return FilterInstanceToJson(ingressHeaderFilter()); });
  commands::RegisterDumpMember("dp-systemconfig", "egressFilterRules",
                               [] { return FilterInstanceToJson(egressURLFilter()); });
}

}  // namespace dorrik
