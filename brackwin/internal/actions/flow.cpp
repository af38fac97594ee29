// Actions that steer the walk through the rules: chain, skip, skipAfter.
#include <memory>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/internal/strings/assign.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;

class ChainAction final : public NoEvalAction {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (!data.empty()) return std::string(kErrUnexpectedArguments);
    if (auto* r = AsRule(rule)) r->HasChain = true;
    return {};
  }
  ActionType Type() const override { return ActionType::Flow; }
};

class SkipAction final : public plugintypes::Action {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    int64_t n;
    std::string err;
    if (!ParseInt(data, &n, &err)) return err;
    if (n < 1) return "invalid argument, skip count " + std::to_string(n) + " must be at least 1";
    if (n > INT32_MAX) n = INT32_MAX;  // more rules than any rule set holds
    data_ = static_cast<int>(n);
    return {};
  }
  void Evaluate(const RuleMetadata&, TransactionState& tx) override {
    if (auto* t = AsRuleTransaction(tx)) t->Flow().skip = data_;
  }
  ActionType Type() const override { return ActionType::Flow; }

 private:
  int data_ = 0;
};

class SkipAfterAction final : public plugintypes::Action {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    data = Unquote(data);
    if (data.empty()) return std::string(kErrMissingArguments);
    data_.assign(data);
    return {};
  }
  [[gnu::flatten]] void Evaluate(const RuleMetadata&, TransactionState& tx) override {
    // Every paranoia-level check of a rule set ends here: the line is
    // only put together when it prints, and the marker's name is copied
    // into the string the flow state already has.
    const debuglog::Logger& log = tx.DebugLogger();
    if (log.Enabled(debuglog::LevelDebug)) log.Debug().Str("value", data_).Msg("Starting secmarker");
    if (auto* t = AsRuleTransaction(tx)) strings::AssignView(t->Flow().skip_after, data_);
  }
  ActionType Type() const override { return ActionType::Flow; }

 private:
  std::string data_;
};

// status: the HTTP status that deny, drop and redirect answer with.
class StatusAction final : public NoEvalAction {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    int64_t n;
    std::string err;
    if (!ParseInt(data, &n, &err) || n > INT32_MAX || n < INT32_MIN) {
      if (err.empty()) err = "parsing \"" + std::string(data) + "\": value out of range";
      return "invalid argument: " + err;
    }
    if (auto* r = AsRule(rule)) r->DisruptiveStatus = static_cast<int>(n);
    return {};
  }
  ActionType Type() const override { return ActionType::Data; }
};

}  // namespace

ActionPtr NewChain() { return std::make_shared<ChainAction>(); }
ActionPtr NewSkip() { return std::make_shared<SkipAction>(); }
ActionPtr NewSkipAfter() { return std::make_shared<SkipAfterAction>(); }
ActionPtr NewStatus() { return std::make_shared<StatusAction>(); }

}  // namespace brackwin::actions
