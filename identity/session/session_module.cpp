#include "identity/session/session_module.h"

#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"

namespace dorrik {

ModuleSlots SessionModuleSlots() {
  ModuleSlots s;
  s.init = sessionInit;
  s.policy = sessionPolicyUpdate;
  s.timer = sessionTimer;
  s.dump = sessionDebugDump;
  return s;
}

}  // namespace dorrik
