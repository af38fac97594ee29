// The smart engine's per-record entry (row 13's data slot): the IDOR
// pollution checks on every record of an application with a smart engine
// policy, then, for records of a tracked session created under the
// policy's version whose API is configured, the response-size and
// identity checks. The vote is the largest action met.
//
// Runs on the record's task in phase "p1a", with the transaction context
// locked; the policy object is read-only and the session's identity cache
// is reached only through its own lock.
#pragma once

#include <any>

#include "pipeline/modules/module_types.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;

// The data-handler slot: the module data entry and the global policy are
// not used.
ModuleReturn SmartEngineIDRCDataHandler(TransactionContext* ctx, std::any* moduleData, NormalizedMsgInfo& rec,
                                        const std::any* globalPolicy, const ModulePolicyObjType& appPolicy);

}  // namespace dorrik
