// Non-disruptive actions that configure the rule (log, capture, t, ...) or
// do nothing but warn (expirevar).
#include <functional>
#include <memory>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/transformations/transformation.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;

// Handles actions that leave the transaction's outcome alone. Most of the work is done in Init,
// which changes the rule record itself: RuleFlag runs a stored function on it, logdata stores a
// macro, and t edits the chain of transformations. When there is no engine record behind the rule,
// these changes are skipped and Init can still succeed. Expirevar is the exception that acts at
// evaluation, by logging a warning.
class Nondisruptive : public NoEvalAction {
 public:
  ActionType Type() const override { return ActionType::Nondisruptive; }
};

// An action without argument that sets flags of the rule.
class RuleFlag final : public Nondisruptive {
 public:
  // One class serves several actions: the factories at the end of the file pass a lambda that sets
  // the flags, and Init calls it once the argument is known to be empty.
  explicit RuleFlag(std::function<void(brackwinwaf::Rule&)> set) : set_(std::move(set)) {}
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (!data.empty()) return std::string(kErrUnexpectedArguments);
    if (auto* r = AsRule(rule)) set_(*r);
    return {};
  }

 private:
  std::function<void(brackwinwaf::Rule&)> set_;
};

// Running programs from rules is not offered: exec takes no argument.
class ExecAction final : public Nondisruptive {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    return data.empty() ? std::string() : std::string(kErrUnexpectedArguments);
  }
};

// Derives from Action directly, not from Nondisruptive, because it brings its own Evaluate. Init
// accepts whatever argument it gets, so a rule that uses expirevar still parses, and the warning
// is logged each time the action is evaluated.
class ExpireVarAction final : public plugintypes::Action {
 public:
  std::string Init(RuleMetadata&, std::string_view) override { return {}; }
  void Evaluate(const RuleMetadata& rule, TransactionState& tx) override {
    tx.DebugLogger().Warn().Int("rule_id", rule.ID()).Msg("Expirevar was used but it's not supported");
  }
  ActionType Type() const override { return ActionType::Nondisruptive; }
};

class InitColAction final : public Nondisruptive {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    // Splits at the first '=', so later ones stay in the key: "user=a=b" gives "user" and "a=b".
    // An argument without '=' is refused.
    const size_t eq = data.find('=');
    if (eq == std::string_view::npos) return std::string(kErrInvalidKVArguments);
    collection_.assign(data.substr(0, eq));
    key_.assign(data.substr(eq + 1));
    variable_ = variables::Parse(collection_).value;
    return {};
  }

 private:
  std::string collection_;
  variables::RuleVariable variable_ = variables::Unknown;
  std::string key_;
};

class LogDataAction final : public Nondisruptive {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    // The macro is built at parse time, so a malformed one stops here with its error and the
    // rule's LogData is unchanged.
    auto m = macro::NewMacro(data);
    if (!m.ok()) return m.error;
    if (auto* r = AsRule(rule)) r->LogData = std::move(m.value);
    return {};
  }
};

class TAction final : public Nondisruptive {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    brackwinwaf::Rule* r = AsRule(rule);
    // Only the exact word clears the chain; "None" is looked up as a name.
    if (data == "none") {
      // Drops what earlier t actions added, so order matters: none followed by lowercase leaves
      // just lowercase, the reverse leaves an empty chain.
      if (r) r->ClearTransformations();
      return {};
    }
    // The lookup comes before the test for a rule record, so an unknown name is an error even when
    // there is no record to add it to.
    transformations::Lookup t = transformations::GetTransformation(data);
    if (!t.ok()) return t.error;
    return r ? r->AddTransformation(data, t.fn) : std::string();
  }
};

}  // namespace

ActionPtr NewAuditLog() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) { r.Audit = true; });
}
ActionPtr NewCapture() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) { r.Capture = true; });
}
ActionPtr NewExec() { return std::make_shared<ExecAction>(); }
ActionPtr NewExpireVar() { return std::make_shared<ExpireVarAction>(); }
ActionPtr NewInitCol() { return std::make_shared<InitColAction>(); }
// Turns on both flags, and the last action to touch a flag wins: log followed by noauditlog leaves
// Log true and Audit false.
ActionPtr NewLog() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) {
    r.Log = true;
    r.Audit = true;
  });
}
ActionPtr NewLogData() { return std::make_shared<LogDataAction>(); }
ActionPtr NewMultiMatch() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) { r.MultiMatch = true; });
}
ActionPtr NewNoAuditLog() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) { r.Audit = false; });
}
// Clears Audit as well; an auditlog after nolog sets that flag again and leaves Log false.
ActionPtr NewNoLog() {
  return std::make_shared<RuleFlag>([](brackwinwaf::Rule& r) {
    r.Log = false;
    r.Audit = false;
  });
}
ActionPtr NewT() { return std::make_shared<TAction>(); }

}  // namespace brackwin::actions
