#include "identity/session/session_module.h"

#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"

namespace dorrik {
namespace {

// Until session keys are resolved here, the row only applies the
// response-code override, so that every later module judges the code the
// application meant.
ModuleReturn sessionDataHandler(TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
                                const ModulePolicyObjType& app_policy) {
  const auto cfg = PolicyObjAs<SessionPerAppConfigType>(app_policy.PolicyObj);
  const MetaDataServices& services = GetMetaDataServices();
  if (cfg && services.OverrideResponseCode) services.OverrideResponseCode(rec, *cfg);
  return ModuleReturn{std::nullopt, ModuleAction::Ignore};
}

}  // namespace

ModuleSlots SessionModuleSlots() {
  ModuleSlots s;
  s.init = sessionInit;
  s.data = sessionDataHandler;
  s.policy = sessionPolicyUpdate;
  s.timer = sessionTimer;
  s.dump = sessionDebugDump;
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    if (auto c = PolicyObjAs<SessionPerAppConfigType>(obj)) return SessionPerAppConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

}  // namespace dorrik
