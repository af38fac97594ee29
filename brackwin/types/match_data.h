// One matched (or, from a collection, one selected) value of one target.
// Collections fill variable, key and value; rule evaluation adds the
// expanded msg and logdata and the chain level.
#pragma once

#include <string>

#include "brackwin/types/rule_variable.h"

namespace brackwin::types {

struct MatchData {
  variables::RuleVariable Variable_ = variables::Unknown;
  std::string Key_;    // empty for single-value variables
  std::string Value_;  // as tested, after transformations
  std::string Message_;
  std::string Data_;
  int ChainLevel_ = 0;  // 0 for a chain's first rule, 1 for the next, ...

  int ChainLevel() const { return ChainLevel_; }
  const std::string& Data() const { return Data_; }
  const std::string& Key() const { return Key_; }
  const std::string& Message() const { return Message_; }
  const std::string& Value() const { return Value_; }
  variables::RuleVariable Variable() const { return Variable_; }

  friend bool operator==(const MatchData&, const MatchData&) = default;
};

}  // namespace brackwin::types
