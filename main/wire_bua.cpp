#include "core/settings/env.h"
#include "identity/bua/bua_module.h"
#include "identity/bua_alerts/bua_alerts.h"
#include "main/wiring.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

void WireBrokenUserAuth(StartupSeams&) {
  // Both rows take the settings when their init runs, after the
  // environment is read.
  auto settings = [] {
    return BrokenUserAuthOptions{.featureDisabled = Env.DisableBuaOnController,
                                 .allowList = {.disableApiOnlyWhitelisting = Env.DisableApiOnlyWhitelisting}};
  };
  RegisterModuleSlots(ModulesID::BrokenUserAuth, BrokenUserAuthModuleSlots(settings));
  RegisterModuleSlots(ModulesID::BrokenUserAuthAlerts, BrokenUserAuthAlertsModuleSlots(settings));
}

}  // namespace dorrik
