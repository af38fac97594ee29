/*
 * Binds the module's functions to the registry's slots. The init, data and policy slots share one
 * options record through a shared pointer, which keeps it alive after this function returns; init
 * must run first, or the others see the defaults.
 */
#include "identity/bua/bua_module.h"

#include <memory>

#include "identity/bua/bua_data_handler.h"

namespace dorrik {

ModuleSlots BrokenUserAuthModuleSlots(std::function<BrokenUserAuthOptions()> settings) {
  // Written by init on the main thread before any record or policy load
  // runs; only read afterwards.
  auto options = std::make_shared<BrokenUserAuthOptions>();
  ModuleSlots s;
  s.init = [options, settings = std::move(settings)] {
    // An empty `settings` leaves the default options, with the feature on.
    if (settings) *options = settings();
    return BrokenUserAuthInitFunc();
  };
  s.data = [options](TransactionContext* ctx, std::any*, NormalizedMsgInfo& rec, const std::any*,
                     const ModulePolicyObjType& app) { return BrokenUserAuthDataHandler(ctx, rec, app, *options); };
  s.policy = [options](const SystemPolicyObject& app, const ModulePolicyInfoType& previous) {
    return BrokenUserAuthPolicyUpdate(app, previous, *options);
  };
  s.timer = [] {};
  s.dump = [] {};
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    // With no usable policy object the dump shows an empty JSON object.
    if (auto c = PolicyObjAs<BrokenUserAuthConfigType>(obj)) return BrokenUserAuthConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

}  // namespace dorrik
