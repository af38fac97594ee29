// A transaction for tests of rule evaluation, actions and the rule group:
// real variables, match state and flow state, an engine status and a
// hiding switch set by the test, and interruptions kept as the engine's
// transaction keeps them.
#pragma once

#include <optional>
#include <string>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/types/interruption.h"

namespace brackwin::brackwinwaf::testing {

class FakeRuleTransaction final : public RuleTransaction {
 public:
  FakeRuleTransaction() {
    for (int i = 0; i <= kMaxCaptureIndex; ++i) vars.TX()->Set(std::to_string(i), {""});
  }

  void CaptureField(int index, std::string_view value) override {
    brackwinwaf::CaptureField(vars, state, logger, index, value);
  }
  bool Capturing() const override { return state.capturing; }
  collection::Collection* Collection(variables::RuleVariable v) override { return vars.Lookup(v); }
  debuglog::Logger& DebugLogger() override { return logger; }
  std::string_view ID() const override { return id; }
  // Kept only while the rule engine is On; the first interruption stays.
  void Interrupt(const types::Interruption& i) override {
    if (engine == types::RuleEngineOn && !interruption) interruption = i;
  }
  types::RulePhase LastPhase() const override { return last_phase; }
  plugintypes::TransactionVariables& Variables() override { return vars; }

  TransactionVariables& RuleVariables() override { return vars; }
  TransactionMatchState& MatchState() override { return state; }
  RuleFlowState& Flow() override { return flow; }
  bool HideValues() const override { return hide_values; }
  types::RuleEngineStatus RuleEngine() const override { return engine; }
  bool IsInterrupted() const override { return interruption.has_value(); }
  void SetLastPhase(types::RulePhase p) override { last_phase = p; }

  // The first value of TX:<key>, or "" when there is none.
  std::string Tx(std::string_view key) {
    auto v = vars.TX()->Get(key);
    return v.empty() ? std::string() : v.front();
  }

  TransactionVariables vars;
  TransactionMatchState state;
  RuleFlowState flow;
  debuglog::Logger logger = debuglog::Logger::Noop();
  std::string id = "tx-1";
  bool hide_values = false;
  types::RuleEngineStatus engine = types::RuleEngineOn;
  types::RulePhase last_phase = types::PhaseUnknown;
  std::optional<types::Interruption> interruption;
};

}  // namespace brackwin::brackwinwaf::testing
