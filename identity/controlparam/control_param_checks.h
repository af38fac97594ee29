// The checks of a request of a controlled API (object-level authorization).
//
// Per-API: every controlled parameter must carry only values the same
// session learned from the controlling API and parameter it names. A value
// never learned is a finding; it is ignored when another relationship of
// the parameter matched or the controlling cache is in the bypass state,
// else it becomes an alert, at once or, with an alert hold time above 0,
// after the hold, when the check runs again (a controlling response that
// arrived late may clear it then).
//
// Global: a controlled parameter must equal a claim of the token in the
// named request header, or a cookie; a mismatch is an alert at once.
#pragma once

#include <string_view>
#include <vector>

#include "core/types/module_action.h"
#include "identity/controlparam/control_param_alerts.h"
#include "identity/controlparam/control_param_policy.h"

namespace dorrik {

struct NormalizedMsgInfo;

// The per-API check of the record's request; raises what stands (or, with
// `hold` and a hold time above 0, holds it in the record's
// AlertDebounceCollection under the rule id) and answers the vote.
ModuleAction controlledAPIValidate(NormalizedMsgInfo& rec, const ControlParamPerAppConfigType& cfg, bool hold);

// The per-API findings for the API's controlled list.
ControlParamFindings controlParamValidateControlled(const ControlledParamsList& controlled, NormalizedMsgInfo& rec,
                                                    const ControlParamPerAppConfigType& cfg);

// The global findings for the API's global relationships.
ControlParamFindings validateGlobalRelationships(const std::vector<GlobalRelationshipsType>& relations,
                                                 NormalizedMsgInfo& rec, const ControlParamPerAppConfigType& cfg);

// One comparison of the global check: every controlled value must equal
// `found`, lower-cased; a mismatch records a settled finding with `found`
// (case kept) as the expected value.
void compareValues(std::string_view found, const std::vector<ParamInfoType>& controlled, ControlParamFindings& findings,
                   const ControlledParameterPropertiesCfg& c);

}  // namespace dorrik
