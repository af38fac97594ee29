// Actions that describe the rule: id, phase, msg, severity and the other
// metadata. They only configure the rule when it is parsed.
#include <climits>
#include <memory>

#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/types/rule_phase.h"
#include "brackwin/types/rule_severity.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;

// Stores a rule's descriptive fields while the rule is parsed; nothing here acts on a transaction.
// Each Init checks its argument first and then passes a lambda to WithRule, which finds the
// engine's rule record and runs the lambda on it. A bad argument is therefore reported before the
// record is touched, and the rule keeps its earlier value. An empty string means success, other
// text is the error. The actions hold no state of their own, as the result lives in the rule.
constexpr std::string_view kErrNotARule = "the action needs a rule record";

// Runs `apply` on the engine's rule record; metadata needs one.
template <class F>
std::string WithRule(RuleMetadata& rule, F&& apply) {
  brackwinwaf::Rule* r = AsRule(rule);
  // Reports an error when the rule is not the engine's own record, because the value would
  // otherwise be lost without notice. The flag actions in nondisruptive.cpp pass over this case
  // silently.
  if (r == nullptr) return std::string(kErrNotARule);
  return apply(*r);
}

class Metadata : public NoEvalAction {
 public:
  ActionType Type() const override { return ActionType::Metadata; }
};

class IDAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    int64_t id;
    std::string err;
    if (!ParseInt(data, &id, &err)) return err;
    // The number is parsed as 64 bits and range-checked before the cast to int. With a 32-bit int,
    // 3000000000 is above the limit of 2147483647 and gives this error instead of a wrapped ID; -5
    // fits, and is refused by the next check.
    if (id > INT_MAX || id < INT_MIN) return "parsing \"" + std::string(data) + "\": value out of range";
    if (id <= 0) return "invalid id argument, " + std::to_string(id) + " must be positive";
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.ID_ = static_cast<int>(id);
      // A bare {} would not let the lambda's return type be deduced, so the empty string is
      // spelled out.
      return std::string();
    });
  }
};

class MaturityAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    int64_t m;
    std::string err;
    if (!ParseInt(data, &m, &err)) return err;
    // Checked while still 64 bits wide, so the cast below only sees 1 to 9: 9 is stored, 10 is
    // refused.
    if (m < 1 || m > 9) return "invalid argument, " + std::to_string(m) + " should be between 1 and 9";
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.Maturity_ = static_cast<int>(m);
      return std::string();
    });
  }
};

class MsgAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    // Unquoting comes before the empty test, so an argument with nothing left once unquoted is
    // reported as missing.
    data = Unquote(data);
    if (data.empty()) return std::string(kErrMissingArguments);
    auto m = macro::NewMacro(data);
    if (!m.ok()) return m.error;
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      // The lambda holds m by reference and WithRule runs it before returning, so the local macro
      // is still alive and can be moved from.
      r.Msg = std::move(m.value);
      return std::string();
    });
  }
};

class PhaseAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    auto p = types::ParseRulePhase(data);
    if (!p.ok()) return p.error;
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.Phase_ = p.value;
      return std::string();
    });
  }
};

class RevAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.Rev_.assign(data);
      return std::string();
    });
  }
};

class SeverityAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    auto s = types::ParseRuleSeverity(data);
    if (!s.ok()) return s.error;
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.Severity_ = s.value;
      // Set only after the severity has parsed, so a failed Init leaves both the flag and the
      // value as they were.
      r.HasSeverity = true;
      return std::string();
    });
  }
};

class TagAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      // Appends where the other actions here overwrite: two tag actions leave two entries in
      // order, and repeating a tag stores it twice.
      r.Tags_.emplace_back(data);
      return std::string();
    });
  }
};

class VerAction final : public Metadata {
 public:
  std::string Init(RuleMetadata& rule, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    return WithRule(rule, [&](brackwinwaf::Rule& r) {
      r.Version_.assign(data);
      return std::string();
    });
  }
};

}  // namespace

std::shared_ptr<plugintypes::Action> NewID() { return std::make_shared<IDAction>(); }
std::shared_ptr<plugintypes::Action> NewMaturity() { return std::make_shared<MaturityAction>(); }
std::shared_ptr<plugintypes::Action> NewMsg() { return std::make_shared<MsgAction>(); }
std::shared_ptr<plugintypes::Action> NewPhase() { return std::make_shared<PhaseAction>(); }
std::shared_ptr<plugintypes::Action> NewRev() { return std::make_shared<RevAction>(); }
std::shared_ptr<plugintypes::Action> NewSeverity() { return std::make_shared<SeverityAction>(); }
std::shared_ptr<plugintypes::Action> NewTag() { return std::make_shared<TagAction>(); }
std::shared_ptr<plugintypes::Action> NewVer() { return std::make_shared<VerAction>(); }

}  // namespace brackwin::actions
