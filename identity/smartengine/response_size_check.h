// The response-size check: numeric parameters (a count, a size) whose
// values lie far outside their learned range [MinVal, MaxVal] raise the
// smart alert "Excessive_Data". Far means more than ten times the width
// of the range beyond it: above MaxVal when the parameter's CorrVal is
// not negative, below MinVal when it is.
//
// Runs on the record's task; reads only the record and the read-only
// policy.
#pragma once

#include <cstdint>

#include "core/types/module_action.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;
struct APIPropertiesCfg_Identity_RC_Type;
struct SmartIDMAPerAppConfigType;
struct ResponseControllingPerParamCfgType;

// The width factor of the allowed excess.
inline constexpr int64_t kResponseExcessFactor = 10;

// Whether `value` lies beyond the parameter's allowed excess, in wrapping
// signed 64-bit arithmetic as the learned bounds were meant to be read.
bool ResponseValueExcessive(const ResponseControllingPerParamCfgType& p, int64_t value);

// Log (4) when no alert was raised, else the response-size rule's action.
// `ctx` is not used.
ModuleAction ResponseControllingParamDataHandler(TransactionContext* ctx,
                                                 const APIPropertiesCfg_Identity_RC_Type& entry,
                                                 NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy);

}  // namespace dorrik
