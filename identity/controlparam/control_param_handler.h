// The ControlParam row's data handler: on every record of a tracked
// session of an application with a control-parameter policy, it learns the
// controlling values of a successful response and then checks the request
// (per-API and global relationships).
//
// Its vote is the configured action when it raised an alert, Log
// otherwise, and Ignore when it left the record alone (no policy, no
// session, or a session created under another policy version).
#pragma once

#include <any>

#include "identity/controlparam/control_param_policy.h"
#include "pipeline/modules/module_types.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;

ModuleReturn controlParamDataHandler(TransactionContext* ctx, std::any* module_data, NormalizedMsgInfo& rec,
                                     const std::any* global_policy, const ModulePolicyObjType& app_policy);

// Learning from one response: the values of each controlling parameter of
// the record's API (`params`, null when the API controls nothing) join the
// session's cache.
void controlParamUpdateControlling(const ControllingParamsMap* params, NormalizedMsgInfo& rec,
                                   const ControlParamPerAppConfigType& cfg);

}  // namespace dorrik
