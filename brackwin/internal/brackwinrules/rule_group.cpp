#include "brackwin/internal/brackwinrules/rule_group.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/rule_eval.h"

namespace brackwin::brackwinrules {

using brackwinwaf::AllowType;
using brackwinwaf::Rule;

std::string RuleGroup::Add(std::unique_ptr<Rule> rule) {
  if (!rule) return {};
  if (rule->ID_ != 0 && !by_id_.try_emplace(rule->ID_, rule.get()).second) {
    return "there is a another rule with id " + std::to_string(rule->ID_);
  }
  for (Rule* link = rule.get(); link != nullptr; link = link->Chain.get()) link->GroupOwned = true;
  flat_ready_ = false;
  rules_.push_back(std::move(rule));
  Index(rules_.back());
  return {};
}

void RuleGroup::NumberTargets() {
  std::unordered_map<std::string, int> numbers;
  for (const auto& r : rules_) r->NumberTargets(numbers);
  screens_ = brackwinwaf::BuildScreenGroups(rules_);
  BuildFlat();
}

void RuleGroup::BuildFlat() {
  for (size_t p = 0; p < phase_rules_.size(); ++p) {
    auto& flat = flat_[p];
    auto& refs = flat_refs_[p];
    flat.clear();
    refs.clear();
    for (const auto& r : phase_rules_[p]) {
      uint32_t bits = 0;
      if (brackwinwaf::MatchesBare(*r)) bits |= FlatMember::kBare;
      if (!r->SecMark_.empty()) bits |= FlatMember::kMarker;
      if (r->Msg) bits |= FlatMember::kMsg;
      if (r->LogData) bits |= FlatMember::kLogData;
      if (r->Capture) bits |= FlatMember::kCapture;
      // Screened as a whole: an operator rule without multiMatch each of
      // whose targets has a group (see Evaluate).
      const auto& screens = r->Screens_;
      const bool whole = !screens.empty() && screens.size() == r->Variables().size() && !r->MultiMatch &&
                         r->Operator() != nullptr && refs.size() + screens.size() <= FlatMember::kFirstRef &&
                         std::all_of(screens.begin(), screens.end(), [this](const Rule::ScreenSlot& slot) {
                           if (slot.group == nullptr) return false;
                           const auto id = static_cast<size_t>(slot.group->id);
                           return id <= brackwinwaf::ScreenRef::kMaxGroup && id < screens_.size() &&
                                  screens_[id].get() == slot.group;
                         });
      if (whole) {
        bits |= FlatMember::kScreened | static_cast<uint32_t>(refs.size());
        for (size_t k = 0; k < screens.size(); ++k) {
          refs.emplace_back(static_cast<uint32_t>(screens[k].group->id), screens[k].index, k + 1 == screens.size());
        }
      }
      flat.push_back({r.get(), r->ID_, bits});
    }
  }
  LayOutHotData();
  flat_epoch_ = Rule::ScreensEpoch();
  flat_ready_ = true;
}

void RuleGroup::LayOutHotData() {
  // Each rule once, with the links of its chain after it, in the order
  // the phase lists run them.
  std::vector<Rule*> order;
  std::unordered_set<const Rule*> placed;
  for (const auto& list : phase_rules_) {
    for (const auto& head : list) {
      for (const Rule* link = head.get(); link != nullptr; link = link->Chain.get()) {
        if (placed.insert(link).second) order.push_back(const_cast<Rule*>(link));
      }
    }
  }
  using Hot = brackwinwaf::RuleHotData;
  static_assert(alignof(Hot) <= alignof(std::max_align_t) && alignof(Hot::Target) <= alignof(Hot));
  // A rule's bytes: the header and its targets, rounded up to keep the
  // next header aligned.
  auto bytes_of = [](const Rule& r) {
    const size_t targets = r.Variables().size() * sizeof(Hot::Target);
    return sizeof(Hot) + (targets + sizeof(Hot) - 1) / sizeof(Hot) * sizeof(Hot);
  };
  size_t size = 0;
  for (const Rule* r : order) size += bytes_of(*r);
  std::shared_ptr<std::byte[]> block(new std::byte[size]);
  std::byte* at = block.get();
  for (Rule* r : order) {
    const auto& targets = r->Variables();
    const auto* op = r->Operator();
    auto* hot = new (at) Hot{op != nullptr ? op->Operator.get() : nullptr, op != nullptr && op->Negation,
                             op != nullptr && op->PureOnMiss, !r->Screens_.empty(),
                             static_cast<uint32_t>(targets.size())};
    auto* t = reinterpret_cast<Hot::Target*>(at + sizeof(Hot));
    for (size_t k = 0; k < targets.size(); ++k) {
      const bool screened = k < r->Screens_.size();
      new (t + k) Hot::Target{screened ? r->Screens_[k].group : nullptr, targets[k].Number, targets[k].Variable,
                              static_cast<uint8_t>(screened ? r->Screens_[k].index : 0)};
    }
    at += bytes_of(*r);
    r->SetHot(hot, block);
  }
}

void RuleGroup::Index(const std::shared_ptr<Rule>& rule) {
  const int p = rule->Phase_;
  if (p == types::PhaseUnknown) {
    for (size_t i = 0; i < phase_rules_.size(); ++i) {
      phase_rules_[i].push_back(rule);
      NoteLast(i);
    }
  } else if (p > 0 && p < static_cast<int>(phase_rules_.size())) {
    phase_rules_[p].push_back(rule);
    NoteLast(static_cast<size_t>(p));
  }
}

void RuleGroup::NoteLast(size_t p) {
  const auto& list = phase_rules_[p];
  auto& next = next_marker_[p];
  const auto place = static_cast<uint32_t>(list.size() - 1);
  next.push_back(kNoMarker);
  // The places after the last marker so far now have this one next: each
  // place is written once after it is added, so adding stays linear.
  if (!list.back()->SecMark_.empty()) {
    for (size_t k = next.size(); k-- > 0 && next[k] == kNoMarker;) next[k] = place;
  }
}

void RuleGroup::NoteAll(size_t p) {
  const auto& list = phase_rules_[p];
  auto& next = next_marker_[p];
  next.assign(list.size(), kNoMarker);
  uint32_t following = kNoMarker;
  for (size_t k = list.size(); k-- > 0;) {
    if (!list[k]->SecMark_.empty()) following = static_cast<uint32_t>(k);
    next[k] = following;
  }
}

void RuleGroup::Reindex() {
  flat_ready_ = false;
  for (auto& list : phase_rules_) list.clear();
  for (auto& m : next_marker_) m.clear();
  by_id_.clear();
  for (const auto& r : rules_) {
    Index(r);
    if (r->ID_ != 0) by_id_.try_emplace(r->ID_, r.get());
  }
}

Rule* RuleGroup::FindByID(int id) const {
  if (id != 0) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }
  for (const auto& r : rules_) {
    if (r->ID_ == 0) return r.get();
  }
  return nullptr;
}

Rule* RuleGroup::OpenChain() const {
  if (rules_.empty()) return nullptr;
  Rule* last = rules_.back().get();
  while (last->Chain) last = last->Chain.get();
  return last->HasChain ? rules_.back().get() : nullptr;
}

void RuleGroup::DeleteByID(int id) {
  Rule* const rule = FindByID(id);
  if (rule == nullptr) return;
  // Out of the lists it is in, without rebuilding them: an exclusion file
  // removes rules one id at a time.
  auto same = [rule](const auto& r) { return r.get() == rule; };
  flat_ready_ = false;
  const int p = rule->Phase_;
  for (size_t i = 0; i < phase_rules_.size(); ++i) {
    if (p != types::PhaseUnknown && static_cast<int>(i) != p) continue;
    auto& list = phase_rules_[i];
    if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) {
      list.erase(it);
      NoteAll(i);
    }
  }
  if (id != 0) by_id_.erase(id);
  rules_.erase(std::find_if(rules_.begin(), rules_.end(), same));
}

void RuleGroup::DeleteByRange(int start, int end) {
  if (std::erase_if(rules_, [=](const auto& r) { return r->ID_ >= start && r->ID_ <= end; }) > 0) Reindex();
}

void RuleGroup::DeleteByMsg(std::string_view msg) {
  if (std::erase_if(rules_, [msg](const auto& r) { return r->Msg && r->Msg->String() == msg; }) > 0) Reindex();
}

void RuleGroup::DeleteByTag(std::string_view tag) {
  const size_t n = std::erase_if(rules_, [tag](const auto& r) {
    return std::find(r->Tags_.begin(), r->Tags_.end(), tag) != r->Tags_.end();
  });
  if (n > 0) Reindex();
}

namespace {

// The two lines of a rule its evaluation reads first (see Rule's layout).
void PrefetchRule(const Rule& r) {
  __builtin_prefetch(&r.ParentID_);
  __builtin_prefetch(&r.Transformations());
}

// What those lines point to that the evaluation reads next: the rule's
// hot data, or else its targets, screens and operator settings.
void PrefetchRuleData(const Rule& r) {
  // Where the group laid out the rule's hot data, that is what the
  // evaluation reads in place of the rest.
  if (const auto* hot = r.Hot()) {
    __builtin_prefetch(hot);
    if (hot->targets > 3) __builtin_prefetch(reinterpret_cast<const char*>(hot) + 64);
    return;
  }
  __builtin_prefetch(r.Variables().data());
  if (!r.Screens_.empty()) __builtin_prefetch(r.Screens_.data());
  if (const auto* op = r.Operator()) __builtin_prefetch(op);
}

// Whether the screening a transaction made this phase of the member's
// first target already turns it away: what the walk asks for ahead goes
// by it (the rest of its targets mostly follow), and a member likely
// turned away is not asked for.
bool LikelyTurnedAway(uint32_t bits, const brackwinwaf::ScreenRef* refs, const brackwinwaf::RuleFlowState& flow,
                      uint32_t screened, uint32_t first_ref) {
  if ((bits & screened) == 0) return false;
  const brackwinwaf::ScreenRef ref = refs[bits & first_ref];
  const size_t g = ref.group();
  if (g >= flow.screens.size()) return false;
  const brackwinwaf::ScreenState& s = flow.screens[g];
  return s.phase == flow.phase && s.usable && (s.may_match & ref.bit()) == 0;
}

}  // namespace

bool RuleGroup::Eval(types::RulePhase phase, brackwinwaf::RuleTransaction& tx) const {
  const debuglog::Logger& log = tx.DebugLogger();
  if (log.Enabled(debuglog::LevelDebug)) log.Debug().Int("phase", phase).Msg("Evaluating phase");
  tx.SetLastPhase(phase);
  const auto start = std::chrono::steady_clock::now();
  brackwinwaf::RuleFlowState& flow = tx.Flow();
  flow.StartPhase();
  const brackwinwaf::RuleRun rule_run(tx);
  brackwinwaf::TransactionMatchState& match_state = rule_run.state;
  brackwinwaf::TransactionVariables& vars = rule_run.vars;
  const std::vector<int>& removed = match_state.removed_rules;
  // Read before every rule: a rule may interrupt.
  const std::optional<types::Interruption>* interruption = tx.InterruptionSlot();
  auto interrupted = [&] { return interruption != nullptr ? interruption->has_value() : tx.IsInterrupted(); };

  // A phase outside 0..5 (none is parsed; callers may still pass one)
  // walks every member as before.
  // A phase's own list holds only rules of that phase and of every phase:
  // only the whole list is filtered by phase.
  // Without debug lines to write for the rules a skipAfter passes over,
  // the walk goes from the rule that meets it to the next marker (or to
  // the end of the list): the rules between would each be passed over
  // unread.
  const bool quiet = !log.Enabled(debuglog::LevelDebug);
  // With kFlat, what the walk reads of a member comes from the list's
  // flat table (`flat`, `refs`), and the rule is only read when it is
  // evaluated.
  auto run = [&]<bool kFiltered, bool kFlat>(const auto& members, const FlatMember* flat,
                                             const brackwinwaf::ScreenRef* refs) {
    const size_t n = members.size();
    auto likely_away = [&](size_t k) {
      if constexpr (kFlat) {
        return LikelyTurnedAway(flat[k].bits, refs, flow, FlatMember::kScreened, FlatMember::kFirstRef);
      } else {
        return false;
      }
    };
    // A rule read after other work on the processor is mostly out of the
    // caches: the rule two ahead is asked for, and what the next one
    // points to, while this one runs; not those the screenings made so
    // far turn away.
    if (n > 0) PrefetchRule(*members[0]);
    if (n > 1) PrefetchRule(*members[1]);
    size_t ahead_at = SIZE_MAX;  // the place `ahead_away` was worked out for
    bool ahead_away = false;
    for (size_t i = 0; i < n; ++i) {
      const bool next_away = i + 1 < n && (ahead_at == i + 1 ? ahead_away : likely_away(i + 1));
      if (i + 2 < n) {
        ahead_away = likely_away(i + 2);
        ahead_at = i + 2;
        if (!ahead_away) PrefetchRule(*members[i + 2]);
      }
      if (i + 1 < n && !next_away) PrefetchRuleData(*members[i + 1]);
      if (interrupted() && phase != types::PhaseLogging) break;
      if constexpr (kFiltered) {
        if (members[i]->Phase_ != types::PhaseUnknown && members[i]->Phase_ != phase) continue;
      }
      const int id = kFlat ? flat[i].id : members[i]->ID_;
      if (!removed.empty() && std::find(removed.begin(), removed.end(), id) != removed.end()) {
        log.Debug().Int("rule_id", id).Msg("Skipping rule");
        continue;
      }
      if (!flow.skip_after.empty()) {
        // Only a marker has a SecMark_ to meet.
        const bool marker = !kFlat || (flat[i].bits & FlatMember::kMarker) != 0;
        if (marker && members[i]->SecMark_ == flow.skip_after) {
          flow.skip_after.clear();
        } else if (!kFiltered && quiet) {
          // The loop's step lands on the next marker, which is then read
          // like any rule (it may be of another name or removed).
          i = MarkerAfter(static_cast<size_t>(phase), i) - 1;
        } else if (log.Enabled(debuglog::LevelDebug)) {
          log.Debug()
              .Int("rule_id", id)
              .Str("skip_after", flow.skip_after)
              .Str("secmarker", members[i]->SecMark_)
              .Msg("Skipping rule because of SkipAfter");
        }
        continue;
      }
      if (flow.skip > 0) {
        --flow.skip;
        continue;
      }
      if (flow.allow != AllowType::None) [[unlikely]] {
        bool stop = false;
        switch (flow.allow) {
          case AllowType::All:
            stop = true;
            break;
          case AllowType::Phase:
            log.Debug().Int("phase", phase).Msg("Skipping phase because of allow phase action");
            stop = true;
            break;
          case AllowType::Request:
            log.Debug().Int("phase", phase).Msg("Skipping phase because of allow request action");
            if (phase == types::PhaseRequestHeaders) {
              stop = true;
            } else if (phase == types::PhaseRequestBody) {
              flow.allow = AllowType::None;
              stop = true;
            }
            break;
          case AllowType::None:
            break;
        }
        if (stop) break;
      }

      vars.EmptyMatchedVars();
      // Markers, a good part of every phase, are evaluated without the
      // general walk, and so are rules their screenings turn away.
      if constexpr (kFlat) {
        const uint32_t bits = flat[i].bits;
        if ((bits & FlatMember::kBare) != 0 && brackwinwaf::BareEvaluationAllowed(log)) {
          brackwinwaf::EvaluateBare(members[i], rule_run);
        } else if ((bits & FlatMember::kScreened) != 0) {
          brackwinwaf::EvaluateScreened(members[i],
                                        {flat[i].rule, id, (bits & FlatMember::kMsg) != 0,
                                         (bits & FlatMember::kLogData) != 0, (bits & FlatMember::kCapture) != 0},
                                        refs + (bits & FlatMember::kFirstRef), screens_.data(), phase, rule_run);
        } else {
          brackwinwaf::EvaluateRule(members[i], id, phase, rule_run);
        }
      } else {
        const auto& r = members[i];
        if (brackwinwaf::MatchesBare(*r) && brackwinwaf::BareEvaluationAllowed(log)) {
          brackwinwaf::EvaluateBare(r, rule_run);
        } else {
          brackwinwaf::EvaluateRule(r, id, phase, rule_run);
        }
      }
      match_state.capturing = false;
    }
  };
  if (phase >= 0 && phase < static_cast<int>(phase_rules_.size())) {
    if (FlatHolds()) {
      run.template operator()<false, true>(phase_rules_[phase], flat_[phase].data(), flat_refs_[phase].data());
    } else {
      run.template operator()<false, false>(phase_rules_[phase], nullptr, nullptr);
    }
  } else {
    run.template operator()<true, false>(rules_, nullptr, nullptr);
  }

  if (log.Enabled(debuglog::LevelDebug)) log.Debug().Int("phase", phase).Msg("Finished phase");
  if (flow.allow == AllowType::Phase) flow.allow = AllowType::None;
  flow.skip = 0;
  flow.stop_watches[phase] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return tx.IsInterrupted();
}

}  // namespace brackwin::brackwinrules
