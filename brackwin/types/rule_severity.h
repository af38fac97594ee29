// Rule severities, 0 (emergency) to 7 (debug).
#pragma once

#include <string_view>

#include "brackwin/types/result.h"

namespace brackwin::types {

class RuleSeverity {
 public:
  constexpr RuleSeverity() = default;
  constexpr explicit RuleSeverity(int v) : value_(v) {}

  // "emergency", "alert", "critical", "error", "warning", "notice", "info",
  // "debug"; "unknown" outside 0-7.
  std::string_view String() const;
  constexpr int Int() const { return value_; }

  friend constexpr bool operator==(RuleSeverity a, RuleSeverity b) = default;
  friend constexpr auto operator<=>(RuleSeverity a, RuleSeverity b) = default;

 private:
  int value_ = 0;
};

inline constexpr RuleSeverity RuleSeverityEmergency{0};
inline constexpr RuleSeverity RuleSeverityAlert{1};
inline constexpr RuleSeverity RuleSeverityCritical{2};
inline constexpr RuleSeverity RuleSeverityError{3};
inline constexpr RuleSeverity RuleSeverityWarning{4};
inline constexpr RuleSeverity RuleSeverityNotice{5};
inline constexpr RuleSeverity RuleSeverityInfo{6};
inline constexpr RuleSeverity RuleSeverityDebug{7};

// One character is read as a digit: 0-7 give that severity, 8 and 9 give
// "invalid severity: <n>", a non-digit gives a syntax error. A longer text
// is compared, in any case, with the eight words; otherwise
// "unknown severity: <text>". The value is 0 whenever there is an error.
Result<RuleSeverity> ParseRuleSeverity(std::string_view text);

}  // namespace brackwin::types
