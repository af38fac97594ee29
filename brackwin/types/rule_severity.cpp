/*
 * Converts severities between numbers and words through one table, in which a word's position is
 * its number.
 */
#include "brackwin/types/rule_severity.h"

#include <string>

#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::types {

namespace {
constexpr std::string_view kWords[8] = {"emergency", "alert", "critical", "error",
                                        "warning",   "notice", "info",   "debug"};
}

std::string_view RuleSeverity::String() const {
  // The constructor accepts any int, so the range is checked before indexing.
  if (value_ < 0 || value_ > 7) return "unknown";
  return kWords[value_];
}

Result<RuleSeverity> ParseRuleSeverity(std::string_view text) {
  // A single character is settled here and does not reach the word list. "7" gives debug, "8" is
  // out of range, "x" is a syntax error.
  if (text.size() == 1) {
    char c = text[0];
    if (c < '0' || c > '9') return {RuleSeverity(), "parsing " + strings::Quote(text) + ": invalid syntax"};
    int n = c - '0';
    if (n > 7) return {RuleSeverity(), "invalid severity: " + std::to_string(n)};
    return {RuleSeverity(n), {}};
  }
  const std::string lower = strings::ToLower(text);
  for (int i = 0; i < 8; ++i)
    if (lower == kWords[i]) return {RuleSeverity(i), {}};
  // Empty text also ends here, since it equals none of the words.
  return {RuleSeverity(), "unknown severity: " + std::string(text)};
}

}  // namespace brackwin::types
