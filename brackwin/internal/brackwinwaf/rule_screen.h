// Screening groups: rules of one phase that read one target, each with an
// operator that turns most values away by a pre-filter (rx). A
// transaction collects the target's values once, transforms each value
// by every chain the members read it through, and asks all the members'
// pre-filters about each distinct text in one pass
// (operators::PrefilterSet); a member that none of its texts passes
// cannot match on that target, and its evaluation skips it. A rule
// belongs to one group for each of its targets that others read too.
// Nothing is applied early: a rule that may match is evaluated as ever,
// in its turn, and the screening itself only collects values and fills
// the transformation cache, as the members evaluated would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/operators/prefilter_set.h"

namespace brackwin::brackwinwaf {

struct ScreenGroup {
  // At most this many members (one bit each).
  static constexpr size_t kMaxMembers = operators::PrefilterSet::kMaxMembers;

  int id = 0;  // index of the transaction's ScreenState
  // The target, alike in every member (the first member's copy, so the
  // group does not depend on that rule staying in the set).
  RuleVariableParams target;
  // The transformation chains of the members: a member that reads the
  // target through the chain (kept alive for its steps), and the bits of
  // the members that do.
  struct Chain {
    std::shared_ptr<const Rule> rule;
    uint64_t members = 0;
  };
  std::vector<Chain> chains;
  // What a value must hold for one of the chains to act on it (any of
  // their steps' triggers), whether one of them has blockers, and the
  // bits of all members: a value holding none of the triggers, with no
  // blockers, is read as it is through every chain.
  transformations::Classes triggers = 0;
  bool blockers = false;
  uint64_t members = 0;
  // The members' operators (kept alive for their pre-filters) and
  // pre-filters, by member index.
  std::vector<std::shared_ptr<const operators::Operator>> operators;
  std::vector<const operators::LiteralPrefilter*> filters;
  // All the pre-filters in one pass over a text; null when too large,
  // and the filters are then asked one by one. Groups of the same members
  // (one for each target the members share) share it.
  std::shared_ptr<const operators::PrefilterSet> set;
};

// A transaction's screening of one group, valid in the phase it was made
// in while the target's collection keeps the revision it had.
struct ScreenState {
  // Targets with more values than this are not screened.
  static constexpr size_t kMaxValues = 16384;

  uint64_t phase = 0;  // RuleFlowState::phase when made; 0 never
  bool usable = false;  // false: the target's values cannot be screened
  uint64_t may_match = 0;  // bit i: some text passes member i's pre-filter
  // The target's collection and its revision then; it lives as long as
  // the transaction object, and is only read in the phase the screening
  // was made in.
  const collection::Collection* collection = nullptr;
  uint64_t revision = 0;
  // Bit i of passes[j]: the text of value j passes member i's pre-filter.
  std::vector<uint64_t> passes;
};

// One screened target of a rule, as a rule group's walk keeps it beside
// its other members' (see RuleGroup): the target's group (its id, which is
// its place in the groups BuildScreenGroups returns), the rule's bit in
// it, and whether it is the rule's last target.
class ScreenRef {
 public:
  // The largest group id a reference holds.
  static constexpr uint32_t kMaxGroup = (uint32_t{1} << 24) - 1;
  ScreenRef(uint32_t group, uint32_t index, bool last)
      : bits_(group | (index & 63u) << 24 | (last ? 1u << 31 : 0u)) {}
  uint32_t group() const { return bits_ & kMaxGroup; }
  uint64_t bit() const { return uint64_t{1} << ((bits_ >> 24) & 63u); }
  bool last() const { return (bits_ >> 31) != 0; }

 private:
  uint32_t bits_;
};

// Forms the groups of `rules` (a rule set's members, in order), numbering
// them from 0, and points each member's targets at their groups; targets
// in no group of two or more are left unscreened.
std::vector<std::shared_ptr<const ScreenGroup>> BuildScreenGroups(const std::vector<std::shared_ptr<Rule>>& rules);

}  // namespace brackwin::brackwinwaf
