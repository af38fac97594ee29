#include "brackwin/internal/brackwinwaf/match_recording.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>

#include "brackwin/internal/strings/unicode.h"
#include "brackwin/types/rule_severity.h"

namespace brackwin::brackwinwaf {

std::vector<RuleVariableParams>& RemovedTargets::operator[](int id) {
  for (uint32_t i = heads_[Slot(id)]; i != kNone; i = entries_[i].next)
    if (entries_[i].id == id) return entries_[i].targets;
  if (used_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[used_];
  e.id = id;
  e.next = heads_[Slot(id)];
  heads_[Slot(id)] = static_cast<uint32_t>(used_++);
  return e.targets;
}

void RemovedTargets::Reset() {
  for (size_t i = 0; i < used_; ++i) {
    heads_[Slot(entries_[i].id)] = kNone;
    entries_[i].targets.clear();
  }
  used_ = 0;
}

namespace {

// At most this many emptied records are kept, and none of their texts
// longer than this: a transaction that matched a lot, or large values,
// does not make every later one hold as much.
constexpr size_t kSpareRules = 512;
constexpr size_t kSpareTextBytes = 4 * 1024;

void Empty(std::string& s) {
  if (s.capacity() > kSpareTextBytes) std::string().swap(s);
  else s.clear();
}

}  // namespace

RulePin::RulePin(const std::vector<std::shared_ptr<Rule>>& rules) : rules_(rules.begin(), rules.end()) {
  unsigned bits = 1;
  while ((size_t{1} << bits) < 2 * rules_.size() + 2) ++bits;
  shift_ = 64 - bits;
  mask_ = (size_t{1} << bits) - 1;
  slots_.assign(mask_ + 1, nullptr);
  for (const auto& r : rules_) {
    if (r == nullptr) continue;
    size_t i = SlotOf(r.get());
    while (slots_[i] != nullptr && slots_[i] != r.get()) i = (i + 1) & mask_;
    slots_[i] = r.get();
  }
}

namespace {

// Whether `owner` owns what it points at through `pin`.
bool OwnedThrough(const std::shared_ptr<const types::RuleMetadata>& owner, const std::shared_ptr<const RulePin>& pin) {
  return owner != nullptr && !owner.owner_before(pin) && !pin.owner_before(owner);
}

}  // namespace

[[gnu::flatten]] void TransactionMatchState::Reset() {
  capturing = false;
  audit = false;
  severity_seen = false;
  // Most transactions record only rules the pin holds, with short texts:
  // their records are written over field by field when used again, and
  // stay as they are. The others are swept (see records_to_sweep).
  size_t kept = 0;
  for (auto& mr : records_to_sweep ? matched_rules.Current() : std::span<types::MatchedRule>()) {
    if (kept++ == kSpareRules) break;
    // The rule and the origin are let go now; the texts and the match
    // data's records stay for the next transaction. A rule owned through
    // the pin stays too, since the pin lives on anyway: the next record
    // moves that ownership onto its own rule and writes no count.
    if (!OwnedThrough(mr.Rule_, rules_pin)) mr.Rule_.reset();
    mr.Origin_.reset();
    Empty(mr.Message_);
    Empty(mr.Data_);
    for (auto& md : mr.MatchedDatas_) {
      Empty(md.Key_);
      Empty(md.Value_);
      Empty(md.Message_);
      Empty(md.Data_);
    }
  }
  records_to_sweep = false;
  matched_rules.Clear(kSpareRules);
  for (auto& list : pending) list->Clear();
  origin.reset();
  removed_rules.clear();
  removed_targets.Reset();
}

MatchList& TransactionMatchState::AddPending(size_t level) {
  while (pending.size() <= level) pending.push_back(std::make_unique<MatchList>());
  return *pending[level];
}

namespace {

// The decimal texts of the counts a target most often has, made once:
// a count is a view of one of them, as values are views of their
// collections.
constexpr size_t kCountTexts = 256;
const std::array<std::string, kCountTexts>& CountTexts() {
  static const std::array<std::string, kCountTexts> texts = [] {
    std::array<std::string, kCountTexts> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::to_string(i);
    return out;
  }();
  return texts;
}

// The values from `from` on replaced by their number. Kept apart, so that
// collecting builds no string in the common case.
[[gnu::noinline]] void ReplaceByCount(const RuleVariableParams& target, size_t from, collection::ValueList& out) {
  const size_t count = out.size() - from;
  out.Truncate(from);
  if (count < kCountTexts) {
    out.AddView(target.Variable, target.KeyStr, target.KeyStr, CountTexts()[count], nullptr, 0);
    return;
  }
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, count);
  out.AddCopy(target.Variable, target.KeyStr, target.KeyStr, std::string_view(digits, written.ptr - digits));
}

[[gnu::noinline]] void ReportUnselectable(const RuleVariableParams& target, const debuglog::Logger& log) {
  log.Error().Msg(std::string(target.KeyRx ? "attempted to use regex with non-selectable collection: "
                                           : "attempted to use string with non-selectable collection: ") +
                  std::string(variables::Name(target.Variable)));
}

// Drops the values from `from` on whose key one of the exceptions names,
// or one of the `removals` that name the target's variable (every value
// for a removal without a key).
[[gnu::noinline]] void ApplyExceptions(const RuleVariableParams& target,
                                       const std::vector<RuleVariableParams>* removals, size_t from,
                                       collection::ValueList& out) {
  size_t kept = from;
  for (size_t i = from; i < out.size(); ++i) {
    const std::string_view lowered = out[i].LowerKey;
    bool excluded = false;
    for (const auto& ex : target.Exceptions) {
      if ((ex.KeyRx && ex.KeyRxFilter.Selects(*ex.KeyRx, lowered)) || (!ex.KeyRx && ex.KeyStr == lowered)) {
        excluded = true;
        break;
      }
    }
    if (!excluded && removals != nullptr) {
      for (const auto& r : *removals) {
        // Without a key, the removal takes the whole variable.
        if (r.Variable == target.Variable && (r.KeyStr.empty() || r.KeyStr == lowered)) {
          excluded = true;
          break;
        }
      }
    }
    if (!excluded) {
      if (kept != i) out[kept] = out[i];
      ++kept;
    }
  }
  out.Truncate(kept);
}

}  // namespace

[[gnu::flatten]] void CollectField(TransactionVariables& vars, const RuleVariableParams& target, const debuglog::Logger& log,
                  collection::ValueList& out, const std::vector<RuleVariableParams>* removals) {
  collection::Collection* c = vars.Lookup(target.Variable);
  if (c == nullptr) return;
  const size_t from = out.size();
  if (target.KeyRx || !target.KeyStr.empty()) {
    auto* keyed = c->AsKeyed();
    if (keyed == nullptr) return ReportUnselectable(target, log);
    if (target.KeyRx) {
      keyed->CollectRegex(*target.KeyRx, target.KeyRxFilter, out);
    } else if (target.KeyPrepared) {
      keyed->CollectLookupKey(target.KeyLookup, target.KeyHash, out);
    } else {
      keyed->CollectString(target.KeyStr, out);
    }
  } else {
    c->CollectAll(out);
  }

  if ((!target.Exceptions.empty() || removals != nullptr) && out.size() > from)
    ApplyExceptions(target, removals, from, out);

  if (target.Count) ReplaceByCount(target, from, out);
}

std::vector<types::MatchData> GetField(TransactionVariables& vars, const RuleVariableParams& target,
                                       const debuglog::Logger& log) {
  collection::ValueList values;
  CollectField(vars, target, log, values);
  std::vector<types::MatchData> matches;
  matches.reserve(values.size());
  for (const auto& v : values) {
    types::MatchData md;
    md.Variable_ = v.Variable;
    md.Key_.assign(v.Key);
    md.Value_.assign(v.Value);
    matches.push_back(std::move(md));
  }
  return matches;
}

void MatchVariable(TransactionVariables& vars, const types::MatchData& md, bool hide_values) {
  thread_local std::string name;  // reused: every match comes here
  name.assign(variables::Name(md.Variable_));
  if (!md.Key_.empty()) {
    name.push_back(':');
    name.append(md.Key_);
  }
  auto* matched_var_name = vars.MatchedVarName();
  matched_var_name->Reset();
  std::string_view value = hide_values ? kHiddenValue : std::string_view(md.Value_);
  vars.MatchedVars()->Add(name, value);
  vars.MatchedVar()->Set(value);
  matched_var_name->Set(name);
}

[[gnu::flatten]] void MatchRule(TransactionVariables& vars, TransactionMatchState& state, const debuglog::Logger& log,
               const MatchContext& ctx, const std::shared_ptr<const Rule>& rule,
               std::span<const types::MatchData> mds) {
  const bool debug = log.Enabled(debuglog::LevelDebug);
  if (rule->Tags_.empty()) {
    if (debug) log.Debug().Int("rule_id", rule->ID_).Msg("Rule matched no log");
    return;
  }
  if (debug) log.Debug().Int("rule_id", rule->ID_).Msg("Rule matched");
  if (rule->Audit) state.audit = true;

  if (rule->HasSeverity) {
    const int severity = rule->Severity_.Int();
    auto* highest = vars.HighestSeverity();
    int current = 0;
    bool readable = false;
    if (state.severity_seen) {
      auto parsed = types::ParseRuleSeverity(highest->Get());
      readable = parsed.ok();
      current = parsed.value.Int();
    }
    // Smaller is more severe: 0 emergency .. 7 debug.
    if (!readable || severity < current) {
      highest->Set(std::to_string(severity));
      state.severity_seen = true;
    }
  }

  // Filled in place, into an emptied record where there is one: recorded
  // rules are many (every matched set-up rule).
  types::MatchedRule& mr = state.matched_rules.Next();
  const collections::Single* uri = vars.RequestURI();
  const collections::Single* server = vars.ServerAddr();
  const collections::Single* client = vars.RemoteAddr();
  uint64_t revisions[3];
  uri->Revision(&revisions[0]);
  server->Revision(&revisions[1]);
  client->Revision(&revisions[2]);
  const auto* o = state.origin.get();
  if (o == nullptr || o->TransactionID != ctx.transaction_id ||
      !std::equal(std::begin(revisions), std::end(revisions), std::begin(state.origin_revisions))) {
    state.origin = std::make_shared<const types::MatchedRule::Origin>(
        types::MatchedRule::Origin{uri->Get(), std::string(ctx.transaction_id), server->Get(), client->Get()});
    std::copy(std::begin(revisions), std::end(revisions), std::begin(state.origin_revisions));
  }
  mr.Origin_ = state.origin;
  if (state.rules_pin != nullptr && state.rules_pin->Holds(rule.get())) [[likely]] {
    if (OwnedThrough(mr.Rule_, state.rules_pin)) {
      mr.Rule_ = std::shared_ptr<const types::RuleMetadata>(std::move(mr.Rule_), rule.get());
    } else {
      mr.Rule_ = std::shared_ptr<const types::RuleMetadata>(state.rules_pin, rule.get());
    }
  } else {
    mr.Rule_ = rule;
    state.records_to_sweep = true;
  }
  mr.Log_ = rule->Log;
  // Its log lines say "Access denied" by this flag: a rule that only
  // passes is a warning, though pass counts as a disruptive action.
  mr.Disruptive_ = ctx.engine_on && rule->HasStoppingAction();
  mr.Message_.clear();
  mr.Data_.clear();
  // At least the longest text written, for the sweep's bound.
  size_t longest = 0;
  for (const auto& md : mds) {
    if (!md.Message_.empty()) {
      strings::AssignView(mr.Message_, md.Message_);
      strings::AssignView(mr.Data_, md.Data_);
      longest = md.Message_.size() | md.Data_.size();
      break;
    }
  }
  // Copied over the record's own, reusing their strings (most texts are
  // short, and a rule's message and data are often empty).
  mr.MatchedDatas_.resize(mds.size());
  for (size_t i = 0; i < mds.size(); ++i) {
    types::MatchData& to = mr.MatchedDatas_[i];
    const types::MatchData& from = mds[i];
    to.Variable_ = from.Variable_;
    strings::AssignView(to.Key_, from.Key_);
    strings::AssignView(to.Value_, from.Value_);
    strings::AssignView(to.Message_, from.Message_);
    strings::AssignView(to.Data_, from.Data_);
    to.ChainLevel_ = from.ChainLevel_;
    longest |= from.Key_.size() | from.Value_.size() | from.Message_.size() | from.Data_.size();
  }
  // A string never grows past twice the longest text it was given (or
  // the capacity it had), so while every text is at most half the bound,
  // no record's string grows past it.
  if (longest > kSpareTextBytes / 2) state.records_to_sweep = true;
  if (ctx.error_callback && *ctx.error_callback && rule->Log) {
    (*ctx.error_callback)(state.matched_rules.back());
  }
}

const CaptureKey& CaptureKeyOf(int index) {
  static const std::array<CaptureKey, kMaxCaptureIndex + 1> keys = [] {
    static constexpr std::string_view kTexts[kMaxCaptureIndex + 1] = {"0", "1", "2", "3", "4", "5",
                                                                      "6", "7", "8", "9", "10"};
    std::array<CaptureKey, kMaxCaptureIndex + 1> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = {kTexts[i], collection::KeyHash(kTexts[i])};
    return out;
  }();
  return keys[static_cast<size_t>(index)];
}

void CaptureField(TransactionVariables& vars, const TransactionMatchState& state,
                  const debuglog::Logger& log, int index, std::string_view value) {
  if (!state.capturing) return;
  log.Debug().Int("field", index).Str("value", value).Msg("Capturing field");
  if (index >= 0 && index <= kMaxCaptureIndex) {
    const CaptureKey& k = CaptureKeyOf(index);
    vars.TX()->SetIndexLookupKey(k.key, k.hash, 0, value);
    return;
  }
  vars.TX()->SetIndex(std::to_string(index), 0, value);
}

void RemoveRuleByID(TransactionMatchState& state, int id) { state.removed_rules.push_back(id); }

void RemoveRuleTargetByID(TransactionMatchState& state, int id, variables::RuleVariable variable,
                          std::string_view key) {
  // Made in place: a tag's removal reaches dozens of rules.
  RuleVariableParams& p = state.removed_targets[id].emplace_back();
  p.Variable = variable;
  p.KeyStr.assign(key);
}

}  // namespace brackwin::brackwinwaf
