/*
 * Turns engine status words into enum values and, for the rule engine, back into words. Both
 * parsers lower-case a copy of the text and compare it with whole words, so surrounding spaces
 * make a word fail.
 */
#include "brackwin/types/engine_status.h"

#include <string>

#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::types {

std::string_view String(RuleEngineStatus s) {
  switch (s) {
    case RuleEngineOn: return "On";
    case RuleEngineDetectionOnly: return "DetectionOnly";
    case RuleEngineOff: return "Off";
  }
  // Reached for values outside the enum, such as the -1 of a failed parse.
  return "unknown";
}

Result<RuleEngineStatus> ParseRuleEngineStatus(std::string_view text) {
  const std::string lower = strings::ToLower(text);
  if (lower == "on") return {RuleEngineOn, {}};
  if (lower == "detectiononly") return {RuleEngineDetectionOnly, {}};
  if (lower == "off") return {RuleEngineOff, {}};
  // The value matches no enumerator, so a failure cannot be taken for On, which is 0.
  return {RuleEngineStatus(-1), "invalid rule engine status: " + strings::Quote(text)};
}

Result<AuditEngineStatus> ParseAuditEngineStatus(std::string_view text) {
  const std::string lower = strings::ToLower(text);
  if (lower == "on") return {AuditEngineOn, {}};
  if (lower == "off") return {AuditEngineOff, {}};
  if (lower == "relevantonly") return {AuditEngineRelevantOnly, {}};
  return {AuditEngineStatus(-1), "invalid audit engine status: " + std::string(text)};
}

}  // namespace brackwin::types
