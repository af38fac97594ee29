// Single: a variable with exactly one value (REQUEST_METHOD, QUERY_STRING).
// It always answers one datum, even when the value is empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/strings/assign.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::collections {

class Single : public collection::Single {
 public:
  explicit Single(variables::RuleVariable variable)
      : variable_(variable), copies_value_(collection::ChangesUnderRules(variable)) {
    SetRevisionCounter(&version_);
  }

  std::vector<types::MatchData> FindAll() const override;
  void CollectAll(collection::ValueList& out) const override;
  const std::string& Get() const override { return data_; }
  void Set(std::string_view value) {
    strings::AssignView(data_, value);
    ++version_;
  }
  void Reset() {
    data_.clear();
    ++version_;
  }
  std::string_view Name() const override { return variables::Name(variable_); }
  variables::RuleVariable Variable() const { return variable_; }

  // "NAME: value" (no line feed).
  void Format(std::string& out) const;
  std::string String() const;

 private:
  std::string data_;
  variables::RuleVariable variable_;
  bool copies_value_;     // rules write this variable: the value is copied out
  uint64_t version_ = 0;  // counts the writes
};

}  // namespace brackwin::collections
