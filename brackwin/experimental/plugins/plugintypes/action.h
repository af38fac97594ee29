// Rule actions as the rule record holds them.
#pragma once

#include <string>
#include <string_view>

namespace brackwin::plugintypes {

class TransactionState;

// 1 metadata, 2 disruptive, 3 data, 4 non-disruptive, 5 flow.
enum class ActionType { Metadata = 1, Disruptive = 2, Data = 3, Nondisruptive = 4, Flow = 5 };

// What an action may read of the rule it belongs to.
class RuleMetadata {
 public:
  virtual ~RuleMetadata() = default;
  virtual int ID() const = 0;
  // For the second and later rules of a chain, the id of its first rule.
  virtual int ParentID() const = 0;
  // The HTTP status set by the status action.
  virtual int Status() const = 0;
};

class Action {
 public:
  virtual ~Action() = default;
  // Reads the action's argument when the rule is parsed; an error text
  // fails the rule.
  virtual std::string Init(RuleMetadata& rule, std::string_view data) = 0;
  virtual void Evaluate(const RuleMetadata& rule, TransactionState& tx) = 0;
  virtual ActionType Type() const = 0;
};

}  // namespace brackwin::plugintypes
