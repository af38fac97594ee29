// Target lookup and match bookkeeping of a transaction: what rule
// evaluation asks for each target (GetField), and what an accepted match
// and a matched rule leave behind (the MATCHED_* variables, captures,
// HIGHEST_SEVERITY, the matched-rule records). The transaction owns the
// state and calls these on its own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/types/match_data.h"
#include "brackwin/types/matched_rule.h"

namespace brackwin::brackwinwaf {

// What MATCHED_VAR and MATCHED_VARS hold in place of the value when the
// engine hides matched values.
inline constexpr std::string_view kHiddenValue = "TERVOLAN_HIDDEN";

// Captures TX:0 up to TX:10 exist from the start of every transaction.
inline constexpr int kMaxCaptureIndex = 10;

// The per-transaction state behind match recording.
struct TransactionMatchState {
  bool capturing = false;      // the rule under evaluation has the capture action
  bool audit = false;          // a matched rule asked for the audit log
  bool severity_seen = false;  // HIGHEST_SEVERITY holds a matched rule's severity
  std::vector<types::MatchedRule> matched_rules;
  // What the latest record was made at; the next one shares it while the
  // URI, the addresses and the id stay the same.
  std::shared_ptr<const types::MatchedRule::Origin> origin;
  std::vector<int> removed_rules;                                      // ctl:ruleRemoveById
  // ctl:ruleRemoveTargetById, written through RemoveRuleTargetByID only.
  std::unordered_map<int, std::vector<RuleVariableParams>> removed_targets;
  // One bit per id modulo 256 for each id in removed_targets: every rule
  // asks for its removals, most have none, and the bits answer that
  // without hashing into the table.
  uint64_t removed_target_bits[4] = {};
  // Which word of removed_target_bits holds id's bit, and the bit.
  static std::pair<size_t, uint64_t> RemovedTargetBit(int id) {
    const unsigned b = static_cast<unsigned>(id) & 255u;
    return {b >> 6, uint64_t{1} << (b & 63)};
  }

  // The removals for rule `id`, or null.
  const std::vector<RuleVariableParams>* RemovedTargetsOf(int id) const {
    const auto [word, bit] = RemovedTargetBit(id);
    if (removed_target_bits[word] & bit) {
      auto it = removed_targets.find(id);
      if (it != removed_targets.end()) return &it->second;
    }
    return nullptr;
  }

  void Reset();
};

// The match data of one target: the whole variable, one key, or the keys an
// expression selects, less the exceptions; with Count, one datum holding
// the number of values. A key on a variable that has no keys selects
// nothing and is logged.
std::vector<types::MatchData> GetField(TransactionVariables& vars, const RuleVariableParams& target,
                                       const debuglog::Logger& log);
// The same values appended to `out` as views where they stay put (see
// ValueList); what rule evaluation uses.
void CollectField(TransactionVariables& vars, const RuleVariableParams& target, const debuglog::Logger& log,
                  collection::ValueList& out);

// Records one accepted match in MATCHED_VAR, MATCHED_VAR_NAME and
// MATCHED_VARS.
void MatchVariable(TransactionVariables& vars, const types::MatchData& md, bool hide_values);
// The same for a value as CollectField hands it out, whose `lower_key` is
// the lookup form of `key`; what rule evaluation uses.
void MatchVariable(TransactionVariables& vars, variables::RuleVariable variable, std::string_view key,
                   std::string_view lower_key, std::string_view value, bool hide_values);

struct MatchContext {
  std::string_view transaction_id;
  bool engine_on = true;  // the rule engine is On (not DetectionOnly)
  const std::function<void(const types::MatchedRule&)>* error_callback = nullptr;
};

// Records a matched rule (the first rule of a chain, with the match data of
// every link). Rules without tags are not recorded. HIGHEST_SEVERITY keeps
// the most severe (smallest) severity among the recorded rules that name
// one.
void MatchRule(TransactionVariables& vars, TransactionMatchState& state, const debuglog::Logger& log,
               const MatchContext& ctx, const std::shared_ptr<const Rule>& rule,
               std::vector<types::MatchData> mds);

// Stores a capture as TX:<index> while the rule under evaluation captures.
void CaptureField(TransactionVariables& vars, const TransactionMatchState& state,
                  const debuglog::Logger& log, int index, std::string_view value);

void RemoveRuleByID(TransactionMatchState& state, int id);
void RemoveRuleTargetByID(TransactionMatchState& state, int id, variables::RuleVariable variable,
                          std::string_view key);

}  // namespace brackwin::brackwinwaf
