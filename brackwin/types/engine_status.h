// Whether the rule engine and the audit engine run.
#pragma once

#include <string_view>

#include "brackwin/types/result.h"

namespace brackwin::types {

enum RuleEngineStatus : int {
  RuleEngineOn = 0,
  RuleEngineDetectionOnly = 1,
  RuleEngineOff = 2,
};

// "On", "DetectionOnly", "Off"; "unknown" for any other value.
std::string_view String(RuleEngineStatus s);

// "on", "detectiononly" or "off" in any case; otherwise -1 and
// `invalid rule engine status: "<text>"`.
Result<RuleEngineStatus> ParseRuleEngineStatus(std::string_view text);

enum AuditEngineStatus : int {
  AuditEngineOn = 0,
  AuditEngineOff = 1,
  AuditEngineRelevantOnly = 2,
};

// "on", "off" or "relevantonly" in any case; otherwise -1 and
// "invalid audit engine status: <text>".
Result<AuditEngineStatus> ParseAuditEngineStatus(std::string_view text);

}  // namespace brackwin::types
