// The one builder of the smart engine's alerts: identity changes, excessive
// response values and parameter pollution all end up as one AlertInfoType
// on the record, with rule 21 (SmartAlert) and a JSON `Data` text:
//
//   {"<outer key>": {"Name": name, "RelationshipId": id, "<pair>": [values]}}
//
// written compactly with keys ascending ("<", ">", "&" escaped, bad UTF-8
// as U+FFFD); "RelationshipId" only when not empty.
//
//   smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::Excessive_Data, cfg.Action, cfg.PolicyRuleID,
//                        "ResponseControl", ParamDisplayName(p), p.RelationshipId,
//                        {"ActualValue", v, "MinVal", min, "MaxVal", max});
//
// Runs on the record's task; touches only the record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/types/module_action.h"
#include "record/findings.h"
#include "record/param/param_path.h"

namespace dorrik {

struct NormalizedMsgInfo;

// Appends the alert. `pairs` is a flat list: a name, its value, a name, its
// value...; an empty text where a name is due is skipped, a trailing name
// without its value is dropped, and a name given twice collects both
// values in order.
void smartAlertsIDRCRaise(NormalizedMsgInfo& rec, PRuleDecision rule, PMatchedRulesType_PAlertSubCategory subCategory,
                          ModuleAction action, uint64_t policyRuleId, std::string_view outerKey,
                          std::string_view name, std::string_view relationshipId,
                          std::initializer_list<std::string_view> pairs = {});

// The prefix that names a parameter by its location in identity and
// response-size alerts: "Req.Header.", "Req.Uri.", "Req.Query.",
// "Req.PathParams.", "Req.Body.", "Resp.Header.", "Resp.Body.", else
// "Unknown.Unknown.".
std::string_view SmartAlertLocationPrefix(MetaDataLocation location);
// The prefix followed by the parameter's name.
std::string SmartAlertParamName(const ParamCfgType& param);

}  // namespace dorrik
