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

// One alert raised by a module.
struct AlertInfoType {
  PRuleDecision Rule = 0;
  ModuleAction Action = ModuleAction::None;
  PMatchedRulesType_PAlertSubCategory SubCategory = 0;
  uint64_t PolicyRuleID = 0;
  std::string Data;  // the alert's details as JSON text
  std::string RelationshipId;
};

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
