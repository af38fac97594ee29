#include "brackwin/internal/brackwinwaf/rule_screen.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace brackwin::brackwinwaf {
namespace {

// What makes rules alike for screening, or empty when the rule cannot be
// screened: its phase, its chain id and its targets' numbers.
std::string ScreenKey(const Rule& r) {
  // A rule of every phase runs in several lists; it is left alone.
  if (r.Phase_ == types::PhaseUnknown || r.MultiMatch) return {};
  const RuleOperatorParams* op = r.Operator();
  if (op == nullptr || !op->Operator || op->Negation || op->Operator->Prefilter() == nullptr) return {};
  if (r.Variables().empty()) return {};
  std::string key = std::to_string(static_cast<int>(r.Phase_)) + ":" + std::to_string(r.TransformationsID());
  for (const auto& t : r.Variables()) {
    // Unnumbered targets are read afresh every time (rules write them, or
    // they are counted): never screened.
    if (t.Number < 0 || t.Count) return {};
    key.push_back(',');
    key.append(std::to_string(t.Number));
  }
  return key;
}

bool HasFlowAction(const Rule& r) {
  for (const Rule* link = &r; link != nullptr; link = link->Chain.get()) {
    for (const auto& a : link->Actions()) {
      if (a.Type == plugintypes::ActionType::Flow) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::shared_ptr<const ScreenGroup>> BuildScreenGroups(const std::vector<std::shared_ptr<Rule>>& rules) {
  std::map<std::string, std::vector<Rule*>> alike;
  std::vector<std::string> order;  // keys by first appearance, for stable ids
  // A group spans no marker and no rule with a flow action (skip,
  // skipAfter, as the rule sets' paranoia levels use them): the rules
  // between run together or not at all, and the values of rules that are
  // skipped are not screened.
  int segment = 0;
  for (const auto& r : rules) {
    r->Screen_ = nullptr;
    r->ScreenIndex_ = 0;
    if (!r->SecMark_.empty() || HasFlowAction(*r)) ++segment;
    std::string key = ScreenKey(*r);
    if (key.empty()) continue;
    key.append("@").append(std::to_string(segment));
    auto [it, added] = alike.try_emplace(key);
    if (added) order.push_back(key);
    it->second.push_back(r.get());
  }
  std::vector<std::shared_ptr<const ScreenGroup>> groups;
  for (const auto& key : order) {
    const std::vector<Rule*>& members = alike[key];
    for (size_t from = 0; from < members.size(); from += ScreenGroup::kMaxMembers) {
      const size_t n = std::min(ScreenGroup::kMaxMembers, members.size() - from);
      // One rule alone gains nothing from being screened.
      if (n < 2) break;
      auto g = std::make_shared<ScreenGroup>();
      g->id = static_cast<int>(groups.size());
      g->targets = members[from]->Variables();
      for (size_t i = 0; i < n; ++i) {
        Rule* r = members[from + i];
        g->operators.push_back(r->Operator()->Operator);
        g->filters.push_back(r->Operator()->Operator->Prefilter());
        r->Screen_ = g.get();
        r->ScreenIndex_ = static_cast<uint32_t>(i);
      }
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

}  // namespace brackwin::brackwinwaf
