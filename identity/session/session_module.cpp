/*
 * Binds the session functions to the module's slots, so the registry can call them.
 */
#include "identity/session/session_module.h"

#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"
#include "identity/session/session_data_handler.h"

namespace dorrik {

ModuleSlots SessionModuleSlots() {
  ModuleSlots s;
  s.init = sessionInit;
  s.data = sessionDataHandler;
  s.policy = sessionPolicyUpdate;
  s.timer = sessionTimer;
  s.dump = sessionDebugDump;
  // An object of another type gives an empty JSON object, so the caller always receives a value.
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    if (auto c = PolicyObjAs<SessionPerAppConfigType>(obj)) return SessionPerAppConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

}  // namespace dorrik
