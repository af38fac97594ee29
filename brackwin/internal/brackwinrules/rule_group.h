// The engine's ordered rule list. Rule-file directives add rules and remove
// them by id, id range, msg or tag while the files load; afterwards the
// group is read-only and evaluates one phase of a transaction at a time,
// walking the rules in file order under the transaction's skip, skipAfter,
// allow and per-transaction removal state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/rule_screen.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/types/rule_phase.h"

namespace brackwin::brackwinrules {

class RuleGroup {
 public:
  // Takes the rule over, so later changes by the caller cannot reach it.
  // A null rule is ignored. A rule with a non-zero id that a member already
  // has is refused with "there is a another rule with id <id>" and the
  // group is unchanged; id 0 (markers, action-only rules) is never refused.
  std::string Add(std::unique_ptr<brackwinwaf::Rule> rule);

  // The members in order. Only a chain's first rule is a member; the
  // others hang on its Chain link. Pointers stay valid until the list next
  // changes.
  const std::vector<std::shared_ptr<brackwinwaf::Rule>>& GetRules() const { return rules_; }
  // The first member with that id, or null. Members are found by id
  // without walking the list, so that reading a set of many rules stays
  // linear in its size.
  brackwinwaf::Rule* FindByID(int id) const;

  // The last member while its chain is open, its last link asking for a
  // next rule (the chain action) that has not come; else null.
  brackwinwaf::Rule* OpenChain() const;

  // Removes the first member with that id.
  void DeleteByID(int id);
  // Removes every member with start <= id <= end.
  void DeleteByRange(int start, int end);
  // Removes every member whose msg text (as written) equals `msg`.
  void DeleteByMsg(std::string_view msg);
  // Removes every member carrying exactly this tag.
  void DeleteByTag(std::string_view tag);
  size_t Count() const { return rules_.size(); }
  // Numbers the targets of every rule (Rule::NumberTargets), once the
  // rules are all read: a transaction then collects alike targets once a
  // phase. Rules added or changed afterwards are collected as before.
  // Then forms the screening groups of alike rules (rule_screen.h).
  void NumberTargets();

  // Evaluates the rules of `phase` (and those of phase 0) against `tx`;
  // true when the transaction is interrupted afterwards.
  bool Eval(types::RulePhase phase, brackwinwaf::RuleTransaction& tx) const;

 private:
  // Rebuilds the per-phase lists and the id index after members were
  // removed.
  void Reindex();
  // Files the member under each phase it runs in.
  void Index(const std::shared_ptr<brackwinwaf::Rule>& rule);

  std::vector<std::shared_ptr<brackwinwaf::Rule>> rules_;
  // The member of each id but 0 (Add refuses a second one).
  std::unordered_map<int, brackwinwaf::Rule*> by_id_;
  // Per phase 1..5, the members that run in it (its own and phase 0's) in
  // file order; slot 0 holds phase 0's alone. Skip counts and markers only
  // see the rules of the phase being evaluated, so walking these lists
  // instead of every member gives the same flow, without testing each
  // rule's phase in each phase.
  std::array<std::vector<std::shared_ptr<const brackwinwaf::Rule>>, 6> phase_rules_;
  // Per phase list, by place, the place of the first marker at or after
  // it (kNoMarker when none follows): a skipAfter goes from marker to
  // marker instead of reading every rule it passes over.
  static constexpr uint32_t kNoMarker = UINT32_MAX;
  std::array<std::vector<uint32_t>, 6> next_marker_;
  // Notes the rule at the end of list `p`.
  void NoteLast(size_t p);
  // Notes every rule of list `p` again, once the list changed.
  void NoteAll(size_t p);
  // The place in list `p` of the first marker after place `i`, the
  // list's size when none follows.
  size_t MarkerAfter(size_t p, size_t i) const {
    const auto& next = next_marker_[p];
    const uint32_t m = i + 1 < next.size() ? next[i + 1] : kNoMarker;
    return m == kNoMarker ? phase_rules_[p].size() : m;
  }
  std::vector<std::shared_ptr<const brackwinwaf::ScreenGroup>> screens_;

  // Per phase list, by place, what its walk reads of each member, made by
  // NumberTargets once the members are all read: a member its screenings
  // turn away, or one a skipAfter passes over, is decided from here
  // without reading the rule itself, its targets or its operator, each
  // from a heap block of its own. The members' screened targets lie in
  // one array for each list, in the members' order.
  struct FlatMember {
    static constexpr uint32_t kBare = 1u << 24;      // MatchesBare
    static constexpr uint32_t kMarker = 1u << 25;    // has a SecMark_
    static constexpr uint32_t kScreened = 1u << 26;  // every target screened (TurnedAwayByScreens)
    static constexpr uint32_t kMsg = 1u << 27;
    static constexpr uint32_t kLogData = 1u << 28;
    static constexpr uint32_t kCapture = 1u << 29;
    static constexpr uint32_t kFirstRef = (1u << 24) - 1;
    const brackwinwaf::Rule* rule;
    int32_t id;
    // The place of its first target in the list's refs (low 24 bits) and
    // the flags above.
    uint32_t bits;
  };
  std::array<std::vector<FlatMember>, 6> flat_;
  std::array<std::vector<brackwinwaf::ScreenRef>, 6> flat_refs_;
  // Whether flat_ describes the lists: made since the members last
  // changed, and no member's screenings dropped since (Rule::ScreensEpoch
  // then). Otherwise the walk reads the rules.
  bool flat_ready_ = false;
  uint64_t flat_epoch_ = 0;
  void BuildFlat();
  // Lays out every member's hot data, and its chain's, in one block
  // (brackwinwaf::RuleHotData), in the order the phase lists run them.
  void LayOutHotData();
  bool FlatHolds() const { return flat_ready_ && flat_epoch_ == brackwinwaf::Rule::ScreensEpoch(); }
};

}  // namespace brackwin::brackwinrules
