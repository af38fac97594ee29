// What a disruptive action asks of the transaction: stop it, and answer
// with this status (and, for a redirect, this target).
#pragma once

#include <string>

namespace brackwin::types {

struct Interruption {
  int RuleID = 0;      // the rule that interrupted (a chain's first rule)
  std::string Action;  // "deny", "drop" or "redirect"
  int Status = 0;      // the HTTP status set by the rule's status action, 0 when none
  std::string Data;    // the redirect target

  friend bool operator==(const Interruption&, const Interruption&) = default;
};

}  // namespace brackwin::types
