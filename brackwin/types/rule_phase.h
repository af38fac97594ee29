// Processing phases of a transaction. A rule in phase 0 runs in every phase.
#pragma once

#include <string_view>

#include "brackwin/types/result.h"

namespace brackwin::types {

enum RulePhase : int {
  PhaseUnknown = 0,
  PhaseRequestHeaders = 1,
  PhaseRequestBody = 2,
  PhaseResponseHeaders = 3,
  PhaseResponseBody = 4,
  PhaseLogging = 5,
};

// "request" (2), "response" (4) and "logging" (5), exactly in lower case,
// or a decimal number from 1 to 5 with an optional sign. Anything else
// gives 0 and "invalid phase <text>".
Result<RulePhase> ParseRulePhase(std::string_view text);

}  // namespace brackwin::types
