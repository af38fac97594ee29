#include "commands/pii_commands.h"
#include "core/settings/env.h"
#include "main/wiring.h"
#include "personaldata/pii/pii_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

void WirePersonalData(StartupSeams&) {
  RegisterModuleSlots(ModulesID::PII, PIIModuleSlots([] { return PIIOptions{Env.PIIApiKeyValue}; }));
  commands::RegisterPIICommands();
}

}  // namespace dorrik
