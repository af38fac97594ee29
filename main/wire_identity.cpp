#include "commands/session_commands.h"
#include "identity/session/session_config.h"
#include "identity/session/session_module.h"
#include "main/wiring.h"
#include "pipeline/modules/registry.h"
#include "pipeline/upload/api_config.h"

namespace dorrik {

void WireIdentity(StartupSeams&) {
  RegisterModuleSlots(ModulesID::Session, SessionModuleSlots());
  // The upload's per-API table is the session object's.
  SetAPIConfigSource(SessionAPIConfigOf);
  commands::RegisterSessionCommands();
}

}  // namespace dorrik
