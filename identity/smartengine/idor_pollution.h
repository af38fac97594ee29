// The IDOR parameter-pollution checks of the smart engine: a query
// parameter repeated with different values ("IDOR_QUERY_POLLUTION") and a
// JSON request body with a key repeated inside one object
// ("IDOR_JSON_POLLUTION"). They run on every record of an application
// whose IDOR configuration is enabled, in a session or not.
//
//   ModuleAction a = CheckIDORPollution(rec, policy);  // 3 unless a rule raised its alert
//
// Runs on the record's task; the policy is read-only, the counters atomic.
#pragma once

#include "core/types/module_action.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SmartIDMAPerAppConfigType;

// Ignore (3) when IDOR is off, the record's API is excused, or no rule
// raised an alert; else the larger of the raising rules' actions.
ModuleAction CheckIDORPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy);
// One rule each: 3, or the rule's action when it raised its alert. The
// query check also notes "idor_query", the padded base64 of the raw query.
ModuleAction CheckQUERYPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy);
ModuleAction CheckJSONPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy);

}  // namespace dorrik
