#include "brackwin/internal/collections/value_list.h"

namespace brackwin::collection {

void ValueList::ReleaseStorage() {
  std::deque<std::string>().swap(texts_);
  refs_.shrink_to_fit();
}

void ValueList::AddCopy(variables::RuleVariable variable, std::string_view key, std::string_view lower_key,
                        std::string_view value) {
  if (texts_used_ == texts_.size()) texts_.emplace_back();
  std::string& text = texts_[texts_used_++];
  text.clear();
  text.reserve(key.size() + lower_key.size() + value.size());
  text.append(key).append(lower_key).append(value);
  copied_bytes_ += text.size();
  const std::string_view all(text);
  refs_.push_back(ValueRef{variable, all.substr(0, key.size()), all.substr(key.size(), lower_key.size()),
                           all.substr(key.size() + lower_key.size()), nullptr, 0});
}

bool ChangesUnderRules(variables::RuleVariable variable) {
  switch (variable) {
    case variables::Tx:                    // setvar, captures
    case variables::Env:                   // setenv
    case variables::ArgsPath:              // @restpath
    case variables::MatchedVar:            // match recording
    case variables::MatchedVarName:
    case variables::MatchedVars:
    case variables::MatchedVarsNames:
    case variables::Rule:                  // rewritten for every rule
    case variables::HighestSeverity:       // matched rules
    case variables::ReqbodyProcessor:      // ctl:requestBodyProcessor
    case variables::ResBodyProcessor:      // ctl:responseBodyProcessor
    case variables::Duration:
      return true;
    default:
      return false;
  }
}

}  // namespace brackwin::collection
