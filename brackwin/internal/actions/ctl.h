// The ctl action: changes the configuration of the one transaction whose
// rule matched (engine mode, audit settings, body access, limits and
// processors, the debug level) and which rules or rule targets are skipped
// for the rest of it. Written option=value or option=value;VARIABLE:key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/types/result.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::brackwinwaf {
class Rule;
}

namespace brackwin::actions {

// The options in their fixed order; 0 is none.
enum class CtlFunctionType : int {
  Unknown = 0,
  RuleRemoveTargetById = 1,
  RuleRemoveTargetByTag = 2,
  RuleRemoveTargetByMsg = 3,
  AuditEngine = 4,
  AuditLogParts = 5,
  ForceRequestBodyVariable = 6,
  RequestBodyAccess = 7,
  RequestBodyLimit = 8,
  RuleEngine = 9,
  RuleRemoveById = 10,
  RuleRemoveByMsg = 11,
  RuleRemoveByTag = 12,
  HashEngine = 13,
  HashEnforcement = 14,
  RequestBodyProcessor = 15,
  ForceResponseBodyVariable = 16,
  ResponseBodyProcessor = 17,
  ResponseBodyAccess = 18,
  ResponseBodyLimit = 19,
  DebugLogLevel = 20,
};

struct CtlParsed {
  CtlFunctionType action = CtlFunctionType::Unknown;
  std::string value;  // as written
  variables::RuleVariable collection = variables::Unknown;
  std::string colKey;  // lower-cased and trimmed
  std::string error;   // empty on success
  bool ok() const { return error.empty(); }
};

// Splits a ctl argument. Option names are case-sensitive. Errors: "invalid
// syntax" (no "="), `unknown ctl action "<name>"`. An unknown target
// variable gives variables::Unknown without an error.
CtlParsed parseCtl(std::string_view data);

// The rule ids, or why the range does not read.
using CtlRange = types::Result<std::vector<int>>;

// The ids of the loaded rules within "id" or "start-end", in list order;
// ids that no rule has are left out. Errors: "empty input", the integer
// parser's, "invalid range, start > end".
CtlRange rangeToInts(const std::vector<std::shared_ptr<brackwinwaf::Rule>>& rules, std::string_view text);

}  // namespace brackwin::actions
