#include "brackwin/internal/brackwinrules/rule_group.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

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
  rules_.push_back(std::move(rule));
  Index(rules_.back());
  return {};
}

void RuleGroup::NumberTargets() {
  std::unordered_map<std::string, int> numbers;
  for (const auto& r : rules_) r->NumberTargets(numbers);
  screens_ = brackwinwaf::BuildScreenGroups(rules_);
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

// The lines of a rule its evaluation reads first (see Rule's layout).
void PrefetchRule(const Rule& r) {
  __builtin_prefetch(&r.ID_);
  __builtin_prefetch(&r.ParentID_);
  __builtin_prefetch(&r.Screens_);
  __builtin_prefetch(&r.Transformations());
}

// What those lines point to that the evaluation reads next: the targets,
// the screens and the operator.
void PrefetchRuleData(const Rule& r) {
  __builtin_prefetch(r.Variables().data());
  if (!r.Screens_.empty()) __builtin_prefetch(r.Screens_.data());
  if (const auto* op = r.Operator()) __builtin_prefetch(op);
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
  auto run = [&]<bool kFiltered>(const auto& members) {
    // A rule read after other work on the processor is mostly out of the
    // caches: the rule two ahead is asked for, and what the next one
    // points to, while this one runs.
    if (!members.empty()) PrefetchRule(*members[0]);
    if (members.size() > 1) PrefetchRule(*members[1]);
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& r = members[i];
      if (i + 2 < members.size()) PrefetchRule(*members[i + 2]);
      if (i + 1 < members.size()) PrefetchRuleData(*members[i + 1]);
      if (interrupted() && phase != types::PhaseLogging) break;
      if constexpr (kFiltered) {
        if (r->Phase_ != types::PhaseUnknown && r->Phase_ != phase) continue;
      }
      if (!removed.empty() && std::find(removed.begin(), removed.end(), r->ID_) != removed.end()) {
        log.Debug().Int("rule_id", r->ID_).Msg("Skipping rule");
        continue;
      }
      if (!flow.skip_after.empty()) {
        if (r->SecMark_ == flow.skip_after) {
          flow.skip_after.clear();
        } else if (!kFiltered && quiet) {
          // The loop's step lands on the next marker, which is then read
          // like any rule (it may be of another name or removed).
          i = MarkerAfter(static_cast<size_t>(phase), i) - 1;
        } else if (log.Enabled(debuglog::LevelDebug)) {
          log.Debug()
              .Int("rule_id", r->ID_)
              .Str("skip_after", flow.skip_after)
              .Str("secmarker", r->SecMark_)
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
      // general walk.
      if (brackwinwaf::MatchesBare(*r) && brackwinwaf::BareEvaluationAllowed(log)) {
        brackwinwaf::EvaluateBare(r, rule_run);
      } else {
        brackwinwaf::EvaluateRule(r, phase, rule_run);
      }
      match_state.capturing = false;
    }
  };
  if (phase >= 0 && phase < static_cast<int>(phase_rules_.size())) {
    run.template operator()<false>(phase_rules_[phase]);
  } else {
    run.template operator()<true>(rules_);
  }

  if (log.Enabled(debuglog::LevelDebug)) log.Debug().Int("phase", phase).Msg("Finished phase");
  if (flow.allow == AllowType::Phase) flow.allow = AllowType::None;
  flow.skip = 0;
  flow.stop_watches[phase] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return tx.IsInterrupted();
}

}  // namespace brackwin::brackwinrules
