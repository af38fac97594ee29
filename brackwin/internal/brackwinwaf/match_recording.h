// Target lookup and match bookkeeping of a transaction: what rule
// evaluation asks for each target (GetField), and what an accepted match
// and a matched rule leave behind (the MATCHED_* variables, captures,
// HIGHEST_SEVERITY, the matched-rule records). The transaction owns the
// state and calls these on its own task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/strings/assign.h"
#include "brackwin/types/match_data.h"
#include "brackwin/types/matched_rule.h"

namespace brackwin::brackwinwaf {

// What MATCHED_VAR and MATCHED_VARS hold in place of the value when the
// engine hides matched values.
inline constexpr std::string_view kHiddenValue = "TERVOLAN_HIDDEN";

// Captures TX:0 up to TX:10 exist from the start of every transaction.
inline constexpr int kMaxCaptureIndex = 10;

// The TX key of capture `index` (0 to kMaxCaptureIndex), which is its own
// lookup form, and its KeyHash: worked out once, for every transaction's
// starting keys and every capture.
struct CaptureKey {
  std::string_view key;
  size_t hash;
};
const CaptureKey& CaptureKeyOf(int index);

// ctl:ruleRemoveTargetById's removals, by rule id. The entries and their
// lists outlive Reset, which empties them in place, so a pooled
// transaction's removals allocate nothing once it has seen as many. Every
// rule asks for its removals and most have none: the entries are chained
// from a table by the id's low byte, whose empty slot answers that at
// once.
class RemovedTargets {
 public:
  RemovedTargets() { heads_.fill(kNone); }
  // The removals of rule `id`, added empty when there are none. The list
  // stays where it is until Reset.
  std::vector<RuleVariableParams>& operator[](int id);
  // The removals of rule `id`, or null.
  const std::vector<RuleVariableParams>* Find(int id) const {
    for (uint32_t i = heads_[Slot(id)]; i != kNone; i = entries_[i].next)
      if (entries_[i].id == id) return &entries_[i].targets;
    return nullptr;
  }
  // The number of rules with removals.
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  void Reset();

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};
  static size_t Slot(int id) { return static_cast<unsigned>(id) & 255u; }
  struct Entry {
    int id = 0;
    uint32_t next = kNone;  // the next entry of the same slot
    std::vector<RuleVariableParams> targets;
  };
  std::array<uint32_t, 256> heads_;
  // The first used_ are current; a deque, so that a list handed out stays
  // put while later rules are added.
  std::deque<Entry> entries_;
  size_t used_ = 0;
};

// The match data of one rule (with the rest of its chain, for a chain's
// first rule) while it is evaluated. Emptying it keeps its records,
// strings and all, so that the matches of later rules are copied into
// storage that is already there.
class MatchList {
 public:
  // A record at the end, every field set.
  types::MatchData& Add(variables::RuleVariable variable, std::string_view key, std::string_view value,
                        int chain_level) {
    types::MatchData& md = Next();
    md.Variable_ = variable;
    strings::AssignView(md.Key_, key);
    strings::AssignView(md.Value_, value);
    md.Message_.clear();
    md.Data_.clear();
    md.ChainLevel_ = chain_level;
    return md;
  }
  // A copy of `md` at the end; `md` must not be one of this list's.
  void Append(const types::MatchData& md) { Next() = md; }
  void Clear() { n_ = 0; }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  types::MatchData& front() { return items_.front(); }
  const types::MatchData& back() const { return items_[n_ - 1]; }
  // Record `i`, also one past size(): emptying the list leaves its records
  // as they were until Add or Append writes over them.
  const types::MatchData& Record(size_t i) const { return items_[i]; }
  const types::MatchData* begin() const { return items_.data(); }
  const types::MatchData* end() const { return items_.data() + n_; }
  std::span<const types::MatchData> View() const { return {items_.data(), n_}; }

 private:
  types::MatchData& Next() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  std::vector<types::MatchData> items_;  // the first n_ are current
  size_t n_ = 0;
};

// The records of a transaction's matched rules, in the order they were
// recorded. Emptying it keeps the records past its end, strings and match
// data lists and all, and the next rule recorded is written over the first
// of them: a pooled transaction neither makes nor moves records once it
// has seen as many.
class MatchedRuleList {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const types::MatchedRule& operator[](size_t i) const { return items_[i]; }
  const types::MatchedRule& back() const { return items_[n_ - 1]; }
  const types::MatchedRule* begin() const { return items_.data(); }
  const types::MatchedRule* end() const { return items_.data() + n_; }
  std::span<const types::MatchedRule> View() const { return {items_.data(), n_}; }

  // A record at the end: an emptied one where there is one, else a new one.
  types::MatchedRule& Next() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  // The current records, to be emptied by the caller before Clear.
  std::span<types::MatchedRule> Current() { return {items_.data(), n_}; }
  // Empties the list, keeping at most `keep` records for reuse.
  void Clear(size_t keep) {
    n_ = 0;
    if (items_.size() > keep) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(keep), items_.end());
  }

 private:
  std::vector<types::MatchedRule> items_;  // the first n_ are current
  size_t n_ = 0;
};

// Keeps a set of rules alive for the records that name them. A
// transaction holds one pin of its instance's rules for its whole life, and
// its records share the pin's count: a record sharing its rule's own count
// would write, for every matched rule, a count that every transaction
// running at once writes too.
class RulePin {
 public:
  explicit RulePin(const std::vector<std::shared_ptr<Rule>>& rules);
  // Whether the pin keeps `rule` alive: asked for every recorded rule.
  bool Holds(const Rule* rule) const {
    if (rule == nullptr) return false;
    for (size_t i = SlotOf(rule);; i = (i + 1) & mask_) {
      if (slots_[i] == rule) return true;
      if (slots_[i] == nullptr) return false;
    }
  }
  // The number of rules it was made of.
  size_t size() const { return rules_.size(); }

 private:
  size_t SlotOf(const Rule* rule) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(rule) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  std::vector<std::shared_ptr<const Rule>> rules_;
  // The same by address, in an open-addressed table at most half full
  // (so a probe always meets an empty slot).
  std::vector<const Rule*> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 63;
};

// The per-transaction state behind match recording.
struct TransactionMatchState {
  bool capturing = false;      // the rule under evaluation has the capture action
  bool audit = false;          // a matched rule asked for the audit log
  bool severity_seen = false;  // HIGHEST_SEVERITY holds a matched rule's severity
  // Emptied by Reset, which keeps the records of earlier transactions for
  // MatchRule to fill again: a pooled transaction records its rules into
  // strings and lists it already has.
  MatchedRuleList matched_rules;
  // The match data of the rules under evaluation, by chain level. Each
  // list is held apart, so that it stays put while deeper levels are added.
  std::vector<std::unique_ptr<MatchList>> pending;
  MatchList& Pending(int level) {
    const size_t i = static_cast<size_t>(level);
    if (i < pending.size()) [[likely]] return *pending[i];
    return AddPending(i);
  }
  MatchList& AddPending(size_t level);
  // What the latest record was made at; the next one shares it while the
  // URI, the addresses and the id stay the same: while the id is the same
  // and none of the three variables was written since (their revisions
  // then, in that order).
  std::shared_ptr<const types::MatchedRule::Origin> origin;
  // What a record of a rule it holds owns that rule through; left as it is
  // by Reset. A rule it does not hold is owned through its own count.
  std::shared_ptr<const RulePin> rules_pin;
  // Whether Reset is to sweep the records: let go of their rules, but
  // those owned through the pin, and of their origins, and drop long
  // texts. Set when a record owns its rule through the rule's own count,
  // holds a long text or the pin changed; otherwise the records past the
  // end hold nothing more than the next transaction writes over.
  bool records_to_sweep = false;
  uint64_t origin_revisions[3] = {};
  std::vector<int> removed_rules;                                      // ctl:ruleRemoveById
  // ctl:ruleRemoveTargetById, written through RemoveRuleTargetByID only.
  RemovedTargets removed_targets;
  // The removals for rule `id`, or null.
  const std::vector<RuleVariableParams>* RemovedTargetsOf(int id) const { return removed_targets.Find(id); }

  void Reset();
};

// The match data of one target: the whole variable, one key, or the keys an
// expression selects, less the exceptions; with Count, one datum holding
// the number of values. A key on a variable that has no keys selects
// nothing and is logged.
std::vector<types::MatchData> GetField(TransactionVariables& vars, const RuleVariableParams& target,
                                       const debuglog::Logger& log);
// The same values appended to `out` as views where they stay put (see
// ValueList); what rule evaluation uses. `removals`, when given, are the
// transaction's target removals for the rule: the keys of those naming
// the target's variable are exceptions too.
void CollectField(TransactionVariables& vars, const RuleVariableParams& target, const debuglog::Logger& log,
                  collection::ValueList& out, const std::vector<RuleVariableParams>* removals = nullptr);

// Records one accepted match in MATCHED_VAR, MATCHED_VAR_NAME and
// MATCHED_VARS. Rule evaluation notes its matches instead (see
// TransactionVariables::NoteMatch).
void MatchVariable(TransactionVariables& vars, const types::MatchData& md, bool hide_values);

struct MatchContext {
  std::string_view transaction_id;
  bool engine_on = true;  // the rule engine is On (not DetectionOnly)
  const std::function<void(const types::MatchedRule&)>* error_callback = nullptr;
};

// Records a matched rule (the first rule of a chain, with a copy of the
// match data of every link). Rules without tags are not recorded.
// HIGHEST_SEVERITY keeps the most severe (smallest) severity among the
// recorded rules that name one.
void MatchRule(TransactionVariables& vars, TransactionMatchState& state, const debuglog::Logger& log,
               const MatchContext& ctx, const std::shared_ptr<const Rule>& rule,
               std::span<const types::MatchData> mds);

// Stores a capture as TX:<index> while the rule under evaluation captures.
void CaptureField(TransactionVariables& vars, const TransactionMatchState& state,
                  const debuglog::Logger& log, int index, std::string_view value);

void RemoveRuleByID(TransactionMatchState& state, int id);
void RemoveRuleTargetByID(TransactionMatchState& state, int id, variables::RuleVariable variable,
                          std::string_view key);

}  // namespace brackwin::brackwinwaf
