// What rule evaluation, the rule group and the flow actions read and write
// of a transaction beyond the rule-side view that operators and macros use.
// The engine's transaction implements it; tests use small fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/repeated_texts.h"
#include "brackwin/internal/brackwinwaf/rule_screen.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/brackwinwaf/transformation_cache.h"
#include "brackwin/types/engine_status.h"
#include "brackwin/types/interruption.h"
#include "brackwin/types/matched_rule.h"
#include "brackwin/types/rule_phase.h"

namespace brackwin::brackwinwaf {

// Set by the allow action: 0 none, 1 the rest of the transaction, 2 the
// rest of the phase, 3 the rest of the request phases.
enum class AllowType : int { None = 0, All = 1, Phase = 2, Request = 3 };

// Buffers rule evaluation reuses rule after rule, so that evaluating a rule
// allocates nothing in the common case.
struct RuleScratch {
  collection::ValueList values;  // the values of the target under evaluation
  std::string bufs[2];           // a transformation chain's steps
  std::vector<std::string> errs;  // the errors of an uncached chain
  std::vector<std::string> multi;  // a multiMatch rule's texts after the value itself
  std::vector<int32_t> multi_slots;  // which of them each later text is
  std::string text;              // a key or message being put together
  RepeatedTexts repeated;        // the texts of a target's values met so far
  // The texts of the values a rule tested so far on one target, and
  // whether each value's texts all missed (1) or were not tested (0).
  RepeatedTexts tested;
  std::vector<uint8_t> missed;
};

// The values of one numbered target (RuleVariableParams::Number) as last
// collected in a phase, with the collection's revision then.
struct KeptValues {
  uint64_t phase = 0;     // RuleFlowState::phase when collected; 0 never
  uint64_t revision = 0;
  bool kept = false;      // false: too many or copied values, collect again
  collection::ValueList values;
  // For each value, the index of the first value with its text (its own
  // when none before has it), worked out once for the rules that ask
  // (see RepeatedTexts); valid while `copies_known`.
  bool copies_known = false;
  std::vector<uint32_t> first_copies;
};

// The walking state of a transaction's phases.
struct RuleFlowState {
  static constexpr size_t kKeptBufferBytes = 256 * 1024;
  // Lists up to this long are always kept.
  static constexpr size_t kMaxKeptValues = 32;
  // Longer lists (a body's arguments, read by most rules of a phase) are
  // kept while a phase's long lists hold at most kMaxKeptLongValues values
  // together; beyond, they are collected every time. The storage of long
  // lists is given back when it exceeds the same budget, which keeps the
  // transaction's kept values small however large a request is.
  static constexpr size_t kMaxKeptLongValues = 4096;
  // Copied values (TX) are kept while a list holds at most this many
  // bytes of them.
  static constexpr size_t kMaxKeptCopyBytes = 512;

  TransformationCache cache;  // emptied at the start of every phase
  RuleScratch scratch;
  // Counts the phases walked by this transaction object: kept values of an
  // earlier phase, or of an earlier transaction, are never used.
  uint64_t phase = 1;
  std::vector<std::unique_ptr<KeptValues>> kept;  // by target number
  size_t kept_long_values = 0;  // values in this phase's kept long lists
  std::vector<ScreenState> screens;  // by ScreenGroup::id
  ScreenState& Screen(int id) {
    const size_t i = static_cast<size_t>(id);
    if (i >= screens.size()) screens.resize(i + 1);
    return screens[i];
  }

  KeptValues& Kept(int number) {
    const size_t i = static_cast<size_t>(number);
    if (i < kept.size() && kept[i]) [[likely]] return *kept[i];
    return AddKept(i);
  }
  // Kept's first call for a number: kept apart, so that the lookup every
  // rule makes stays inline.
  [[gnu::noinline]] KeptValues& AddKept(size_t i) {
    if (i >= kept.size()) kept.resize(i + 1);
    if (!kept[i]) kept[i] = std::make_unique<KeptValues>();
    return *kept[i];
  }
  std::string skip_after;     // marker name set by skipAfter; empty when none
  int skip = 0;               // rules still to skip in this phase
  AllowType allow = AllowType::None;
  std::map<int, int64_t> stop_watches;  // phase -> evaluation time in nanoseconds

  // A phase's rules begin: nothing cached or kept before holds.
  void StartPhase() {
    cache.Clear();
    ++phase;
    kept_long_values = 0;
  }

  void Reset() {
    StartPhase();
    size_t held = 0;
    for (const auto& k : kept) {
      if (k && k->values.capacity() > kMaxKeptValues) held += k->values.capacity();
    }
    if (held > kMaxKeptLongValues) {
      for (auto& k : kept) {
        if (k && k->values.capacity() > kMaxKeptValues) k.reset();
      }
    }
    scratch.values.Clear();
    // A large value's buffers are not kept for the next transaction.
    for (auto& b : scratch.bufs) {
      if (b.capacity() > kKeptBufferBytes) std::string().swap(b);
    }
    size_t multi_bytes = 0;
    for (const auto& m : scratch.multi) multi_bytes += m.capacity();
    if (multi_bytes > kKeptBufferBytes) std::vector<std::string>().swap(scratch.multi);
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
  // The setting HideValues reads (relaxed), for rule evaluation to read in
  // place; null when only HideValues can tell.
  virtual const std::atomic<bool>* HideValuesSetting() const { return nullptr; }
  virtual types::RuleEngineStatus RuleEngine() const = 0;
  // Where the transaction holds the status RuleEngine reports (ctl may
  // change it while a phase runs), for rule evaluation to read in place;
  // null when only RuleEngine can tell.
  virtual const types::RuleEngineStatus* RuleEngineSlot() const { return nullptr; }
  virtual bool IsInterrupted() const = 0;
  // Where the transaction holds its interruption, which IsInterrupted
  // reports, for the rule loop to read before every rule without a call;
  // null when only IsInterrupted can tell.
  virtual const std::optional<types::Interruption>* InterruptionSlot() const { return nullptr; }
  virtual void SetLastPhase(types::RulePhase phase) = 0;
  // Called for every recorded rule that logs; null or empty when none.
  virtual const std::function<void(const types::MatchedRule&)>* ErrorCallback() const { return nullptr; }
};

}  // namespace brackwin::brackwinwaf
