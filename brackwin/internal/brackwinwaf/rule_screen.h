// Screening groups: rules of one phase that read the same targets through
// the same transformation chain, each with an operator that turns most
// values away by a pre-filter (rx). A transaction collects and transforms
// the group's values once and asks each member's pre-filter about every
// text in one pass; a member that none of the texts passes cannot match,
// and its evaluation skips its targets. Nothing is applied early: a rule
// that may match is evaluated as ever, in its turn, and the screening
// itself only collects values and fills the transformation cache, as the
// first member evaluated would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/collections/collection.h"

namespace brackwin::brackwinwaf {

struct ScreenGroup {
  // At most this many members (one bit each).
  static constexpr size_t kMaxMembers = 64;

  int id = 0;  // index of the transaction's ScreenState
  // The members' targets, alike in every member (the first member's copy,
  // so the group does not depend on that rule staying in the set).
  std::vector<RuleVariableParams> targets;
  // The members' operators (kept alive for their pre-filters) and
  // pre-filters, by member index.
  std::vector<std::shared_ptr<const operators::Operator>> operators;
  std::vector<const operators::LiteralPrefilter*> filters;
};

// A transaction's screening of one group, valid in the phase it was made
// in while every target's collection keeps the revision it had.
struct ScreenState {
  // Groups with more values than this are not screened.
  static constexpr size_t kMaxValues = 16384;

  uint64_t phase = 0;  // RuleFlowState::phase when made; 0 never
  bool usable = false;  // false: the group's values cannot be screened
  uint64_t may_match = 0;  // bit i: some text passes member i's pre-filter
  // The distinct collections of the targets, with their revisions then;
  // they live as long as the transaction object, and are only read in the
  // phase the screening was made in.
  std::vector<std::pair<const collection::Collection*, uint64_t>> revisions;
  // Bit i of passes[offsets[k] + j]: the text of value j of target k
  // passes member i's pre-filter. offsets has one more entry than there
  // are targets.
  std::vector<uint32_t> offsets;
  std::vector<uint64_t> passes;
};

// Forms the groups of `rules` (a rule set's members, in order), numbering
// them from 0, and points each member at its group; rules in no group of
// two or more are left unscreened.
std::vector<std::shared_ptr<const ScreenGroup>> BuildScreenGroups(const std::vector<std::shared_ptr<Rule>>& rules);

}  // namespace brackwin::brackwinwaf
