// What rule evaluation, the rule group and the flow actions read and write
// of a transaction beyond the rule-side view that operators and macros use.
// The engine's transaction implements it; tests use small fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/brackwinwaf/transformation_cache.h"
#include "brackwin/types/engine_status.h"
#include "brackwin/types/matched_rule.h"
#include "brackwin/types/rule_phase.h"

namespace brackwin::brackwinwaf {

// Set by the allow action: 0 none, 1 the rest of the transaction, 2 the
// rest of the phase, 3 the rest of the request phases.
enum class AllowType : int { None = 0, All = 1, Phase = 2, Request = 3 };

// The walking state of a transaction's phases.
struct RuleFlowState {
  TransformationCache cache;  // emptied at the start of every phase
  std::string skip_after;     // marker name set by skipAfter; empty when none
  int skip = 0;               // rules still to skip in this phase
  AllowType allow = AllowType::None;
  std::map<int, int64_t> stop_watches;  // phase -> evaluation time in nanoseconds

  void Reset() {
    cache.Clear();
    skip_after.clear();
    skip = 0;
    allow = AllowType::None;
    stop_watches.clear();
  }
};

class RuleTransaction : public plugintypes::TransactionState {
 public:
  // The transaction's own variables (the concrete record behind Variables()).
  virtual TransactionVariables& RuleVariables() = 0;
  virtual TransactionMatchState& MatchState() = 0;
  virtual RuleFlowState& Flow() = 0;
  // The engine's HideValues setting: matched values are stored hidden in
  // MATCHED_VAR and MATCHED_VARS.
  virtual bool HideValues() const = 0;
  virtual types::RuleEngineStatus RuleEngine() const = 0;
  virtual bool IsInterrupted() const = 0;
  virtual void SetLastPhase(types::RulePhase phase) = 0;
  // Called for every recorded rule that logs; null or empty when none.
  virtual const std::function<void(const types::MatchedRule&)>* ErrorCallback() const { return nullptr; }
};

}  // namespace brackwin::brackwinwaf
