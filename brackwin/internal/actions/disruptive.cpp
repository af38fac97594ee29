// Actions that decide the transaction's fate: allow, deny, drop, redirect,
// and the two that decide nothing themselves (block, pass).
#include <memory>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/types/interruption.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;

// Implements the actions that settle how a transaction ends. Init checks the argument when the
// rule is parsed and keeps what is needed in the action object; it returns an empty string on
// success and the error text otherwise. Evaluate later works on a transaction: allow writes its
// scope into the flow state, while deny, drop and redirect build an Interruption and hand it to
// tx.Interrupt. Block and pass share one class whose evaluation has no effect.
class Disruptive : public plugintypes::Action {
 public:
  ActionType Type() const override { return ActionType::Disruptive; }
};

// Takes no argument and does nothing when evaluated.
class Inert final : public Disruptive {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    return data.empty() ? std::string() : std::string(kErrUnexpectedArguments);
  }
  void Evaluate(const RuleMetadata&, TransactionState&) override {}
};

// Translates the argument once in Init, so Evaluate only copies an enum into the flow state. The
// match is exact and case-sensitive: "phase" gives AllowType::Phase, "Phase" is an error.
class AllowAction final : public Disruptive {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    if (data.empty()) {
      allow_ = brackwinwaf::AllowType::All;
    } else if (data == "phase") {
      allow_ = brackwinwaf::AllowType::Phase;
    } else if (data == "request") {
      allow_ = brackwinwaf::AllowType::Request;
    } else {
      return "invalid argument " + strings::Quote(data);
    }
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) override {
    // When tx is not backed by a rule transaction there is no flow state to write, and allow has
    // no effect.
    if (auto* t = AsRuleTransaction(tx)) t->Flow().allow = allow_;
  }

 private:
  brackwinwaf::AllowType allow_ = brackwinwaf::AllowType::All;
};

// deny and drop: interrupt with the rule's status.
class InterruptAction final : public Disruptive {
 public:
  explicit InterruptAction(std::string_view name) : name_(name) {}
  std::string Init(RuleMetadata&, std::string_view data) override {
    return data.empty() ? std::string() : std::string(kErrUnexpectedArguments);
  }
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) override {
    types::Interruption it;
    it.RuleID = ReportedID(rule);
    // Read here and not in Init, so a status action placed after deny in the same rule still
    // counts.
    it.Status = rule.Status();
    it.Action = name_;
    tx.Interrupt(it);
  }

 private:
  // A view, not a copy: the text given to the constructor must outlive the action, as the literals
  // in NewDeny and NewDrop do.
  std::string_view name_;
};

class RedirectAction final : public Disruptive {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    // Copies the target, since data is only a view and Evaluate needs the text long after Init has
    // returned.
    target_.assign(data);
    return {};
  }
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) override {
    types::Interruption it;
    it.RuleID = ReportedID(rule);
    it.Status = rule.Status();
    it.Action = "redirect";
    it.Data = target_;
    tx.Interrupt(it);
  }

 private:
  std::string target_;
};

}  // namespace

ActionPtr NewAllow() { return std::make_shared<AllowAction>(); }
// The rule parser puts the default disruptive action in block's place.
ActionPtr NewBlock() { return std::make_shared<Inert>(); }
ActionPtr NewDeny() { return std::make_shared<InterruptAction>("deny"); }
ActionPtr NewDrop() { return std::make_shared<InterruptAction>("drop"); }
ActionPtr NewPass() { return std::make_shared<Inert>(); }
ActionPtr NewRedirect() { return std::make_shared<RedirectAction>(); }

}  // namespace brackwin::actions
