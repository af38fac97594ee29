// The identity parameter check: parameters tied to a user's identity must
// keep their value within a session.
//
// For each identity parameter of the record's API, the check reads the
// parameter's values from the record, makes sure its copies agree, and
// compares the value with the one committed for the session (without
// regard to case). A first value is staged in the transaction's module
// data under "SmartEngine" and committed to the session's identity cache
// only when the transaction's response is a 2xx; so a failed transaction
// teaches the session nothing. A disagreement raises the smart alert
// "Parameter_Linked_With_Identity_Changed".
//
// Runs on the record's task inside the transaction's lock (the module
// phase holds the context); the session's identity cache has its own lock.
#pragma once

#include <string>
#include <string_view>

#include "core/types/module_action.h"
#include "record/param/param_path.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;
struct APIPropertiesCfg_Identity_RC_Type;
struct SmartIDMAPerAppConfigType;

// The name of the module data entry that holds the staged values: a
// std::map<std::string, ParamInfoType> by cache key.
inline constexpr std::string_view kSmartEngineModuleData = "SmartEngine";

// The API, "::", the location as the character of that code (1 for a
// request header, not the digit), "::" and the parameter's name.
std::string IdentityGetCacheKey(std::string_view api, const ParamCfgType& param);

// Log (4) when no alert was raised, else the identity rule's action. The
// record's SessionCache must be set; `ctx` may be null (nothing is staged
// or committed then).
ModuleAction PerAPIIdentityParamDataHandler(TransactionContext* ctx, const APIPropertiesCfg_Identity_RC_Type& entry,
                                            NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy);

}  // namespace dorrik
