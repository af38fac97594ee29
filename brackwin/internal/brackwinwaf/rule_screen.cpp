#include "brackwin/internal/brackwinwaf/rule_screen.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace brackwin::brackwinwaf {
namespace {

// Whether the rule's targets may be screened: its operator has a
// pre-filter that says when it cannot match.
bool Screenable(const Rule& r) {
  // A rule of every phase runs in several lists; it is left alone.
  if (r.Phase_ == types::PhaseUnknown || r.MultiMatch) return false;
  const RuleOperatorParams* op = r.Operator();
  return op != nullptr && op->Operator && !op->Negation && op->Operator->Prefilter() != nullptr;
}

// What makes one target of rules alike for screening, or empty when the
// target cannot be screened: the phase and the target's number.
std::string ScreenKey(const Rule& r, const RuleVariableParams& t) {
  // Unnumbered targets are read afresh every time (rules write them, or
  // they are counted), and TX is written by the rules themselves: never
  // screened.
  if (t.Number < 0 || t.Count || t.Variable == variables::Tx) return {};
  return std::to_string(static_cast<int>(r.Phase_)) + ":" + std::to_string(t.Number);
}

bool IsChain(const std::string& name) {
  return name.size() == 5 && std::equal(name.begin(), name.end(), "chain", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         });
}

// Whether the rule (or a rule of its chain) may skip rules after it:
// skip and skipAfter. A chain only joins rules and skips nothing.
bool HasSkipAction(const Rule& r) {
  for (const Rule* link = &r; link != nullptr; link = link->Chain.get()) {
    for (const auto& a : link->Actions()) {
      if (a.Type == plugintypes::ActionType::Flow && !IsChain(a.Name)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::shared_ptr<const ScreenGroup>> BuildScreenGroups(const std::vector<std::shared_ptr<Rule>>& rules) {
  // Members by key: the rule and the index of its target.
  std::map<std::string, std::vector<std::pair<std::shared_ptr<Rule>, size_t>>> alike;
  std::vector<std::string> order;  // keys by first appearance, for stable ids
  // A group spans no marker and no rule that may skip (skip, skipAfter,
  // as the rule sets' paranoia levels use them): the rules between run
  // together or not at all, and the values of rules that are skipped are
  // not screened.
  int segment = 0;
  for (const auto& r : rules) {
    r->DropScreens();
    if (!r->SecMark_.empty() || HasSkipAction(*r)) ++segment;
    if (!Screenable(*r)) continue;
    const auto& targets = r->Variables();
    for (size_t k = 0; k < targets.size(); ++k) {
      std::string key = ScreenKey(*r, targets[k]);
      if (key.empty()) continue;
      key.append("@").append(std::to_string(segment));
      auto [it, added] = alike.try_emplace(key);
      if (added) order.push_back(key);
      it->second.emplace_back(r, k);
    }
  }
  std::vector<std::shared_ptr<const ScreenGroup>> groups;
  std::map<std::vector<const operators::LiteralPrefilter*>, std::shared_ptr<const operators::PrefilterSet>> sets;
  auto finish = [&](std::shared_ptr<ScreenGroup> g) {
    auto [it, added] = sets.try_emplace(g->filters);
    if (added) it->second = operators::PrefilterSet::Build(g->filters);
    g->set = it->second;
    groups.push_back(std::move(g));
  };
  for (const auto& key : order) {
    const auto& members = alike[key];
    // A rule that names the same target twice has one place in the group.
    std::vector<size_t> index(members.size());
    size_t distinct = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      index[i] = (i > 0 && members[i].first == members[i - 1].first) ? index[i - 1] : distinct++;
    }
    std::shared_ptr<ScreenGroup> g;
    size_t base = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      auto [r, k] = members[i];
      if (g == nullptr || index[i] - base >= ScreenGroup::kMaxMembers) {
        // One rule alone gains nothing from being screened.
        const size_t left = distinct - index[i];
        if (left < 2) break;
        if (g != nullptr) finish(std::move(g));
        g = std::make_shared<ScreenGroup>();
        g->id = static_cast<int>(groups.size());
        g->target = r->Variables()[k];
        base = index[i];
      }
      const auto slot = static_cast<uint32_t>(index[i] - base);
      if (slot == g->filters.size()) {
        g->operators.push_back(r->Operator()->Operator);
        g->filters.push_back(r->Operator()->Operator->Prefilter());
        auto chain = std::find_if(g->chains.begin(), g->chains.end(), [&](const ScreenGroup::Chain& c) {
          return c.rule->TransformationsID() == r->TransformationsID();
        });
        if (chain == g->chains.end()) chain = g->chains.insert(g->chains.end(), {r, 0});
        chain->members |= uint64_t{1} << slot;
        g->members |= uint64_t{1} << slot;
        g->triggers |= r->ChainTriggers();
        g->blockers = g->blockers || r->ChainBlockers();
      }
      if (r->Screens_.empty()) r->Screens_.resize(r->Variables().size());
      r->Screens_[k] = {g.get(), slot};
    }
    if (g != nullptr) finish(std::move(g));
  }
  return groups;
}

}  // namespace brackwin::brackwinwaf
