/*
 * Reads a phase from one of three words or from a number, with the words tried first.
 */
#include "brackwin/types/rule_phase.h"

#include <charconv>
#include <string>

namespace brackwin::types {

Result<RulePhase> ParseRulePhase(std::string_view text) {
  if (text == "request") return {PhaseRequestBody, {}};
  if (text == "response") return {PhaseResponseBody, {}};
  if (text == "logging") return {PhaseLogging, {}};
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The sign was already removed, so a second one is refused; otherwise "--3" would be read as -3
  // and negated to 3. Trailing text such as "2x" and numbers too large for n fail as well.
  bool number = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                digits[0] != '-' && digits[0] != '+';
  if (negative) n = -n;
  if (!number || n < 1 || n > 5) return {PhaseUnknown, "invalid phase " + std::string(text)};
  return {RulePhase(n), {}};
}

}  // namespace brackwin::types
