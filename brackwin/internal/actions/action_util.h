// Helpers shared by the action implementations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brackwin/experimental/plugins/plugintypes/action.h"
#include "brackwin/internal/actions/actions.h"

namespace brackwin::brackwinwaf {
class Rule;
class RuleTransaction;
}  // namespace brackwin::brackwinwaf
namespace brackwin::plugintypes {
class TransactionState;
}

namespace brackwin::actions {

// A strict decimal integer (optional sign, digits only) that fits in 64
// bits. Errors: `parsing "<s>": invalid syntax`, `parsing "<s>": value out
// of range`.
bool ParseInt(std::string_view s, int64_t* out, std::string* error);

// Removes one pair of matching enclosing quotes ('...' or "...").
std::string_view Unquote(std::string_view s);

// The engine's rule record behind the plug-in view, or null.
brackwinwaf::Rule* AsRule(plugintypes::RuleMetadata& rule);
// The engine's transaction behind the rule-side view, or null.
brackwinwaf::RuleTransaction* AsRuleTransaction(plugintypes::TransactionState& tx);

// The id an action reports: the rule's own, or for a chain's later rules
// the id of the chain's first rule.
inline int ReportedID(const plugintypes::RuleMetadata& rule) {
  return rule.ID() != 0 ? rule.ID() : rule.ParentID();
}

// Base of actions whose Evaluate does nothing.
class NoEvalAction : public plugintypes::Action {
 public:
  void Evaluate(const plugintypes::RuleMetadata&, plugintypes::TransactionState&) override {}
};

}  // namespace brackwin::actions
