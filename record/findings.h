// Finding and alert records that modules attach to a traffic record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/module_action.h"

namespace dorrik {

// A rule decision number (ruleDecisionNames) and an alert sub-category
// number (alertSubCategoryNames); both travel as numbers.
using PRuleDecision = int32_t;
using PMatchedRulesType_PAlertSubCategory = int32_t;

// One firewall or IP-reputation finding.
struct WAFMatchedRuleType {
  uint64_t ModsecRuleID = 0;
  uint64_t PolicyRuleID = 0;
  PRuleDecision RuleDecision = 0;
  ModuleAction Action = ModuleAction::None;
  std::string AuditLog;
};

// The rule decisions that alerts carry.
inline constexpr PRuleDecision kRuleSmartAlert = 21;               // every identity-analysis alert
inline constexpr PRuleDecision kRuleINT_New_Threat_Actor_IP = 27;  // the action enforcer's alert

// The sub-categories that alerts carry (the upload names the others too).
namespace alert_sub {
inline constexpr PMatchedRulesType_PAlertSubCategory SmartAlert_Control_Param = 1;
inline constexpr PMatchedRulesType_PAlertSubCategory Excessive_Data = 5;
inline constexpr PMatchedRulesType_PAlertSubCategory Broken_User_Authentication = 12;
inline constexpr PMatchedRulesType_PAlertSubCategory Parameter_Linked_With_Identity_Changed = 16;
inline constexpr PMatchedRulesType_PAlertSubCategory IDOR_JSON_POLLUTION = 18;
inline constexpr PMatchedRulesType_PAlertSubCategory IDOR_QUERY_POLLUTION = 19;
inline constexpr PMatchedRulesType_PAlertSubCategory New_Threat_Actor_IP = 20;
}  // namespace alert_sub

// One alert raised by a module about one record, kept on the record in the
// order raised. `Data` is the JSON text of the kind's details, written with
// the writer's convention (core/json/writer.h: JsonText, WriteSortedMap,
// WriteList) and uploaded exactly as written; `RelationshipId` tells alerts
// about different configured parameters apart for throttling and is not
// uploaded.
struct AlertInfoType {
  PRuleDecision Rule = 0;
  ModuleAction Action = ModuleAction::None;
  PMatchedRulesType_PAlertSubCategory SubCategory = 0;
  uint64_t PolicyRuleID = 0;
  std::string Data;  // the alert's details as JSON text
  std::string RelationshipId;
};

// How a module raises an alert: appends it, all six fields filled, to the
// record's list (`NormalizedMsgInfo::AlertInfo`). The record belongs to the
// task that holds it, so no lock is taken.
inline AlertInfoType& AppendAlert(std::vector<AlertInfoType>& alerts, PRuleDecision rule, ModuleAction action,
                                  PMatchedRulesType_PAlertSubCategory subCategory, uint64_t policyRuleId,
                                  std::string data, std::string relationshipId) {
  return alerts.emplace_back(AlertInfoType{rule, action, subCategory, policyRuleId, std::move(data),
                                           std::move(relationshipId)});
}

struct APIMatchedRule {
  PRuleDecision Rule = 0;
  uint64_t RuleId = 0;
  ModuleAction Action = ModuleAction::None;
  std::string Details;
};

// The OpenAPI validation module's findings.
struct APIInfo {
  std::string Name;
  std::string DebugErrorRecord;
  std::string File;
  uint64_t Id = 0;
  std::vector<APIMatchedRule> MatchedRules;
};

}  // namespace dorrik
