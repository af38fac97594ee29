// Builds rules for tests and benchmarks the way the rule parser does:
// targets, an operator from the registry, actions from the registry with
// their Init (metadata actions configure the rule and are not kept in its
// action list). Any build error fails loudly with the failing step.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brackwin/internal/actions/actions.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/operators/operator.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::brackwinwaf::testing {

class RuleBuilder {
 public:
  RuleBuilder() : rule_(std::make_unique<Rule>()) {}

  // "ARGS", "ARGS:id", "&ARGS", "!ARGS:foo", "ARGS:/^id$/".
  RuleBuilder& Target(std::string_view spec) {
    bool count = false, negate = false;
    if (!spec.empty() && spec.front() == '&') count = true, spec.remove_prefix(1);
    if (!spec.empty() && spec.front() == '!') negate = true, spec.remove_prefix(1);
    std::string_view name = spec, key;
    if (size_t colon = spec.find(':'); colon != std::string_view::npos) {
      name = spec.substr(0, colon);
      key = spec.substr(colon + 1);
    }
    auto v = variables::Parse(name);
    Check(v.error, spec);
    Check(negate ? rule_->AddVariableNegation(v.value, key) : rule_->AddVariable(v.value, key, count), spec);
    return *this;
  }

  // "rx" / "!rx" with its argument.
  RuleBuilder& Op(std::string_view name, std::string_view argument) {
    std::string_view bare = name;
    if (!bare.empty() && bare.front() == '!') bare.remove_prefix(1);
    operators::OperatorOptions opts;
    opts.Arguments.assign(argument);
    auto op = operators::Get(bare, opts);
    Check(op.error, name);
    rule_->SetOperator(op.value, name, argument);
    return *this;
  }

  RuleBuilder& Act(std::string_view name, std::string_view argument = "") {
    auto a = actions::Get(name);
    Check(a.error, name);
    Check(a.value->Init(*rule_, argument), std::string(name) + ":" + std::string(argument));
    if (a.value->Type() != plugintypes::ActionType::Metadata) rule_->AddAction(name, a.value);
    return *this;
  }

  // Hangs `next` as the last link of this rule's chain.
  RuleBuilder& Chain(std::unique_ptr<Rule> next) {
    Rule* last = rule_.get();
    while (last->Chain) last = last->Chain.get();
    next->ParentID_ = rule_->ID_;
    last->Chain = std::shared_ptr<Rule>(std::move(next));
    return *this;
  }

  std::unique_ptr<Rule> Build() { return std::move(rule_); }
  std::shared_ptr<const Rule> Shared() { return std::shared_ptr<const Rule>(Build()); }

 private:
  static void Check(const std::string& error, std::string_view what) {
    if (!error.empty()) throw std::runtime_error(std::string(what) + ": " + error);
  }

  std::unique_ptr<Rule> rule_;
};

}  // namespace brackwin::brackwinwaf::testing
