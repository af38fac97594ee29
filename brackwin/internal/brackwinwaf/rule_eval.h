// Evaluation of one rule, with its chain, against one transaction in one
// phase: targets are expanded into values, transformed (through the
// transaction's per-phase cache), handed to the operator; every match is
// recorded in the MATCHED_* variables and runs the rule's non-disruptive
// actions; once the whole chain has matched, the flow actions and (with the
// rule engine On) the disruptive actions run and the match is reported to
// the transaction.
//
// Two process-wide diagnostic switches, read from the environment at start
// and flipped by the command service at run time: a per-rule timing table
// (RECORD_RULE_TIMINGS) and a transformation trace on standard output
// (PRINT_TRANSFORMATION_RULES).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/rule_screen.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/types/match_data.h"
#include "brackwin/types/rule_phase.h"

namespace brackwin::brackwinwaf {

// What evaluation reads of the transaction for every rule: looked up once,
// for a phase's rules, rather than through the transaction's interface
// for each of them. Each stays the same object for the transaction's life.
struct RuleRun {
  explicit RuleRun(RuleTransaction& tx);
  RuleTransaction& tx;
  TransactionVariables& vars;
  TransactionMatchState& state;
  RuleFlowState& flow;
  const debuglog::Logger& log;
  const std::atomic<bool>* hide_values;  // tx.HideValuesSetting()
  // tx.ID() and tx.ErrorCallback(), which a recorded rule hands on.
  std::string_view id;
  const std::function<void(const types::MatchedRule&)>* error_callback;
  const types::RuleEngineStatus* rule_engine;  // tx.RuleEngineSlot()
  // tx.RuleEngine(), read in place where the transaction allows.
  types::RuleEngineStatus RuleEngine() const { return rule_engine != nullptr ? *rule_engine : tx.RuleEngine(); }
  // tx.HideValues(), read in place where the transaction allows.
  bool HideValues() const {
    return hide_values != nullptr ? hide_values->load(std::memory_order_relaxed) : tx.HideValues();
  }
};

// Whether `rule` is a marker: it only ever matches, with nothing to run,
// say or record.
inline bool MatchesBare(const Rule& r) {
  // The operator first: it lies in the line every evaluation reads, and
  // rules with one are most.
  return r.Operator() == nullptr && r.ID_ == 0 && r.ParentID_ == 0 && r.Actions().empty() && r.Chain == nullptr &&
         !r.Msg && !r.LogData;
}
// EvaluateRule for a rule that MatchesBare, without the walk through
// targets, chain and actions: what evaluating it leaves. Not for the
// timing table or the debug lines, which show markers as they show rules.
void EvaluateBare(const std::shared_ptr<const Rule>& rule, const RuleRun& run);
// Whether EvaluateBare may stand for EvaluateRule now: neither the timing
// table nor the debug lines are on.
bool BareEvaluationAllowed(const debuglog::Logger& log);

// What a rule group knows of a member without reading it, for
// EvaluateScreened.
struct ScreenedMember {
  const Rule* rule;
  int id;
  bool has_msg;      // rule->Msg is set
  bool has_logdata;  // rule->LogData is set
  bool capture;      // rule->Capture
};
// EvaluateRule for a rule group's member `rule` at chain level 0, an
// operator rule without multiMatch every target of which is screened
// (`refs`, its targets' screenings in order; `groups`, the group's
// screening groups by id). When the screenings say it cannot match, it
// leaves what EvaluateRule would (the rule is RULE's, the match list is
// emptied, the screenings this phase lacked are made) without reading the
// rule, its targets or its operator; otherwise, or when its evaluation has
// more to do (debug lines, the timing table, the transformation trace,
// target removals for the rule), the rule is evaluated from its first
// target the screenings did not turn away.
void EvaluateScreened(const std::shared_ptr<const Rule>& rule, const ScreenedMember& member, const ScreenRef* refs,
                      const std::shared_ptr<const ScreenGroup>* groups, types::RulePhase phase, const RuleRun& run);

// Evaluates `rule` at chain level 0 and drops the result.
void EvaluateRule(const std::shared_ptr<const Rule>& rule, types::RulePhase phase, RuleTransaction& tx);
// The same for a rule of a phase whose transaction `run` reads; `id` is
// the rule's id, as the caller holds it.
void EvaluateRule(const std::shared_ptr<const Rule>& rule, int id, types::RulePhase phase, const RuleRun& run);

// Evaluates `rule` at chain level `level`: the match data of the rule and,
// for a chain's first rule, of the rest of its chain; empty when it did not
// match.
std::vector<types::MatchData> DoEvaluate(const std::shared_ptr<const Rule>& rule, types::RulePhase phase,
                                         RuleTransaction& tx, int level);

// Adds the time since `start` to the rule's entry in the timing table; the
// first call for a rule only creates its entry (with 0). Nothing without a
// start time.
void RecordRuleTimings(const Rule& rule, std::optional<std::chrono::steady_clock::time_point> start);
// Empties the timing table.
void ClearRuleTimingsRecord();
// A copy of the timing table: rule id -> accumulated nanoseconds.
std::map<int, int64_t> RuleTimings();

// Set a switch and return its previous value; both print what changed.
bool UpdatePrintTransformationRules(bool on);
bool UpdateRecordRuleTimings(bool on);
bool PrintTransformationRulesOn();
bool RecordRuleTimingsOn();

// A duration as "1.5µs", "12ms", "2.25s", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brackwin::brackwinwaf
