/*
 * Adapts the registry's slot signatures to the firewall's own functions: the lambdas unpack
 * arguments and repack results. Init has to run before the policy slots, whose code reads the
 * options it stores, and the data slot then judges records by what those updates left.
 */
#include "detection/waf/firewall_module.h"

#include <chrono>
#include <utility>

#include "detection/waf/firewall_inspect.h"
#include "pipeline/transaction/transaction_table.h"

namespace dorrik::waf {

ModuleSlots FirewallModuleSlots(std::function<FirewallOptions()> options) {
  ModuleSlots slots;
  // A null supplier yields the default FirewallOptions.
  slots.init = [options = std::move(options)] { return initIntegratedWafWrapper(options ? options() : FirewallOptions{}); };
  slots.data = [](TransactionContext* ctx, std::any*, NormalizedMsgInfo& rec, const std::any*,
                  const ModulePolicyObjType& appPolicy) {
    // The shared pointer stays in scope through the call, since the handler is given a bare
    // pointer.
    auto app = PolicyObjAs<WAFPerAppPolicyObjType>(appPolicy.PolicyObj);
    return wafDataHandlerWrapper(ctx, rec, app.get());
  };
  slots.policy = [](const SystemPolicyObject& app, const ModulePolicyInfoType&) {
    WafAppPolicyResult r = wafAppPolicyUpdate(app);
    PolicyUpdateResult out;
    out.ok = r.ok;
    out.obj.PolicyObj = std::move(r.obj);
    out.obj.Info.Updated = std::chrono::system_clock::now();
    return out;
  };
  slots.globalPolicy = [](const SystemPolicyObject& global) {
    return PolicyUpdateResult{wafGlobalPolicyUpdate(global), {}};
  };
  slots.timer = [] {};  // wafGlobalTimerHandler
  slots.dump = [] {};   // wafDebugDump
  slots.cleanup = [](TransactionContext& ctx, std::any*) { wafTransactionTimerCloseWrapper(ctx.refid); };
  slots.policyJson = [](const std::any& obj) -> boost::json::value {
    if (auto p = PolicyObjAs<WAFPerAppPolicyObjType>(obj)) return WAFPerAppPolicyObjToJson(*p);
    return boost::json::object();
  };
  return slots;
}

}  // namespace dorrik::waf
