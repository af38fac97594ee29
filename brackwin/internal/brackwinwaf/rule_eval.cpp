#include "brackwin/internal/brackwinwaf/rule_eval.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/collections/single.h"
#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/transformations/byte_classes.h"
#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::brackwinwaf {
namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
  std::mutex mu;
  std::map<int, int64_t> by_rule;
};

Timings& TheTimings() {
  static Timings t;
  return t;
}

std::atomic<bool>& PrintSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

std::atomic<bool>& TimingSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

// One line on standard output, written at once so lines of several
// threads do not interleave.
void PrintLine(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool EnvIsTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "true") == 0;
}

// Read once when the program starts, after the transformation registry
// has been announced.
[[maybe_unused]] const bool kSwitchesRead = [] {
  transformations::AnnounceRegistry();
  PrintSwitch().store(EnvIsTrue("PRINT_TRANSFORMATION_RULES"));
  PrintLine(std::string("rules init print_transformation_rules ") + BoolText(PrintSwitch().load()));
  TimingSwitch().store(EnvIsTrue("RECORD_RULE_TIMINGS"));
  PrintLine(std::string("rules init record_rule_timings ") + BoolText(TimingSwitch().load()));
  return true;
}();

int RuleIDOf(const Rule& r) { return r.ID_ != 0 ? r.ID_ : r.ParentID_; }

std::string DebugForm(const collection::ValueRef& v) {
  std::string s = "{Variable:";
  s.append(variables::Name(v.Variable));
  s.append(" Key:").append(v.Key);
  s.append(" Value:").append(v.Value);
  s.append(" Message: Data: ChainLevel:0}");
  return s;
}

std::string DebugForm(const std::vector<RuleTransformationParams>& ts) {
  std::string s = "[";
  for (size_t i = 0; i < ts.size(); ++i) {
    if (i) s.push_back(' ');
    s.append("{Name:").append(ts[i].Name).append("}");
  }
  s.push_back(']');
  return s;
}

constexpr std::string_view kEmptyText{"", 0};

bool Within(std::string_view v, const std::string& buf) {
  std::less_equal<const char*> le;
  return !v.empty() && le(buf.data(), v.data()) && le(v.data() + v.size(), buf.data() + buf.size());
}

// The chain applied step after step from step `first`; a failing step
// keeps its input. The result is a view of the value, of one of `bufs`, or
// of a text the function returned as a constant.
std::string_view ExecuteTransformations(const Rule& r, size_t first, std::string_view value,
                                        std::string (&bufs)[2], std::vector<std::string>& errs) {
  int next = 0;
  std::string_view current = value;
  const auto& steps = r.Transformations();
  for (size_t s = first; s < steps.size(); ++s) {
    transformations::Result res = steps[s].Function(current, bufs[next]);
    if (!res.error.empty()) {
      errs.push_back(std::move(res.error));
      continue;
    }
    // An empty output keeps no reference into the buffers, and still
    // points somewhere (operators may hand it to memchr and the like).
    current = res.value.empty() ? kEmptyText : res.value;
    if (Within(current, bufs[next])) next ^= 1;
  }
  return current;
}

// The texts a multiMatch rule tests value `v` as, after the value itself:
// the output of every step that changes the text. Text k (k >= 1) is
// `args[slots[k-1]]`, or the value itself where that slot is -1; a text
// given again by a later step shares its slot instead of being copied.
// `args` and `slots` keep their storage from value to value; only the
// first `*n` slots are the result. With `skip`, a step that provably gives
// the text back as it is (see transformations::ReachOf) is not run: it adds
// the text again when it would have reported a change, and nothing
// otherwise; bit k of `*repeats` is then set for the k-th text (the value
// is the 0th) when it is the one before it again.
void ExecuteTransformationsMultimatch(const Rule& r, const collection::ValueRef& v, bool skip,
                                      std::vector<std::string>& args, std::vector<int32_t>& slots, size_t* n,
                                      uint64_t* repeats, std::string& buf, std::vector<std::string>& errs) {
  size_t stored = 0;  // the first `stored` of `args` hold this value's texts
  auto set_slot = [&](int32_t slot) {
    if (*n == slots.size()) {
      slots.push_back(slot);
    } else {
      slots[*n] = slot;
    }
    ++*n;
  };
  // `text` may view the last stored text, which the copy does not move: a
  // new one goes after it, and a vector that grows moves its strings,
  // whose heap texts stay where they are, while short ones would move; so
  // take a copy first when it grows.
  auto push = [&](std::string_view text) {
    if (stored == args.size()) {
      std::string copy(text);
      args.emplace_back(std::move(copy));
    } else {
      args[stored].assign(text);
    }
    set_slot(static_cast<int32_t>(stored++));
  };
  auto push_again = [&]() { set_slot(*n == 0 ? -1 : slots[*n - 1]); };
  auto last = [&]() {
    if (*n == 0) return v.Value;
    const int32_t slot = slots[*n - 1];
    return slot < 0 ? v.Value : std::string_view(args[static_cast<size_t>(slot)]);
  };
  *n = 0;
  *repeats = 0;
  transformations::Classes classes = 0;
  if (skip) {
    if (v.Classes == 0) v.Classes = transformations::ClassesOf(v.Value);
    classes = v.Classes;
  }
  const auto& steps = r.Transformations();
  for (size_t s = 0; s < steps.size(); ++s) {
    const auto& t = steps[s];
    if (skip && t.Reach.LeavesAlone(classes)) {
      if (t.Reach.reports_change) {
        push_again();
        if (*n < 64) *repeats |= uint64_t{1} << *n;
      }
      continue;
    }
    transformations::Result res = t.Function(last(), buf);
    if (!res.error.empty()) {
      errs.push_back(std::move(res.error));
      continue;
    }
    if (res.changed) {
      push(res.value);
      if (skip && s + 1 < steps.size()) classes = transformations::ClassesOf(args[stored - 1]);
    }
  }
}

// The texts one value is tested as, and the errors met making them.
struct Transformed {
  std::string_view single;                          // the only text, or a multiMatch rule's first
  const std::vector<std::string>* many = nullptr;  // a multiMatch rule's later texts
  const std::vector<int32_t>* slots = nullptr;     // where each of them is (see ExecuteTransformationsMultimatch)
  size_t many_size = 0;                             // how many of them
  uint64_t repeats = 0;  // bit k: text k is text k-1 again (see ExecuteTransformationsMultimatch)
  const std::vector<std::string>* errs = nullptr;
  size_t size() const { return many ? many_size + 1 : 1; }
  std::string_view operator[](size_t k) const {
    if (!many || k == 0) return single;
    const int32_t slot = (*slots)[k - 1];
    return slot < 0 ? single : std::string_view((*many)[static_cast<size_t>(slot)]);
  }
};

struct TransformedText {
  std::string_view text;
  const std::vector<std::string>* errs;
};

// The text value `v` is tested as by a rule without multiMatch, and the
// errors met making it (see TransformArgAs).
template <bool print>
[[gnu::always_inline]] inline TransformedText TransformSingleAs(const Rule& r, const collection::ValueRef& v, [[maybe_unused]] size_t i,
                                  TransformationCache& cache, RuleScratch& scratch) {
  scratch.errs.clear();
  const auto& steps = r.Transformations();
  if (steps.empty()) return {v.Value, &scratch.errs};
  // Steps that give the value back as it was are passed over: a chain none
  // of whose steps acts on what the value holds is the value itself, with
  // nothing to run or cache, and otherwise the value is transformed (and
  // cached) by the chain from the first step that may act on it, which
  // rules whose chains differ only in the steps before share. The trace
  // shows every chain from its start.
  size_t first = 0;
  if constexpr (!print) {
    if (v.Classes == 0) v.Classes = transformations::ClassesOf(v.Value);
    first = r.FirstChangingStep(v.Classes);
    if (first == steps.size()) return {v.Value, &scratch.errs};
  }
  const int chain = steps[first].SuffixID;
  Clock::time_point start;
  if constexpr (print) {
    PrintLine("\n---- transformArg: ---- details: ruleId:  " + std::to_string(r.ID_) + "  Parent Rule:  " +
              std::to_string(r.ParentID_) + "  key:  " + std::string(v.Key) + " Value:  " + std::string(v.Value));
    PrintLine("  transformArg: args:  " + DebugForm(v) + "  key: ( " +
              std::to_string(reinterpret_cast<uintptr_t>(v.Key.data())) + " " + std::to_string(i) + " " +
              std::to_string(static_cast<int>(v.Variable)) + " " + std::to_string(r.TransformationsID()) +
              " )");
    PrintLine("  transformArg: transformations:  " + DebugForm(r.Transformations()));
    start = Clock::now();
  }
  // TX values are written by the rules themselves, and values copied out of
  // their collections have no identity: never cached.
  if (v.Variable == variables::Tx || v.Source == nullptr) {
    const std::string_view text = ExecuteTransformations(r, first, v.Value, scratch.bufs, scratch.errs);
    if constexpr (print) {
      PrintLine("---- transformArg---- TX:  " + std::to_string(r.ID_) + " " + std::to_string(r.ParentID_) + " " +
                FormatDuration(Clock::now() - start) + " " + std::string(text));
    }
    return {text, &scratch.errs};
  }
  if (const TransformationValue* hit = cache.Find(v, chain)) {
    if constexpr (print) {
      PrintLine("---- transformArg: ----: cached " + FormatDuration(Clock::now() - start) + " [" +
                std::string(hit->text) + "]");
    }
    return {hit->text, &hit->errs};
  }
  TransformationValue& stored = cache.Insert(v, chain);
  std::string_view result = ExecuteTransformations(r, first, v.Value, scratch.bufs, stored.errs);
  if (Within(result, scratch.bufs[0]) || Within(result, scratch.bufs[1])) {
    stored.owned.assign(result);
    stored.text = stored.owned;
  } else {
    // The value itself or a part of it: it stays put as long as the entry
    // can be found.
    stored.text = result;
  }
  if constexpr (print) {
    PrintLine("---- transformArg: ----: non-cached " + FormatDuration(Clock::now() - start) + " [" +
              std::string(stored.text) + "]");
  }
  return {stored.text, &stored.errs};
}


// What value `v` is tested as. Untransformed values and cached results
// are views; the rest lives in the scratch buffers or in `multi`, and
// stays valid until the next value is transformed.
// `print` writes the transformation trace; the common, silent form is
// compiled apart, without the trace's strings.
template <bool print>
[[gnu::always_inline]] inline Transformed TransformArgAs(const Rule& r, const collection::ValueRef& v, size_t i, TransformationCache& cache,
                           RuleScratch& scratch) {
  Transformed out;
  if (r.MultiMatch) {
    scratch.errs.clear();
    out.errs = &scratch.errs;
    if constexpr (print) {
      PrintLine("\n---- transformArg:---- MultiMatch details: ruleId:  " + std::to_string(r.ID_) +
                "  Parent Rule:  " + std::to_string(r.ParentID_) + "  key:  " + std::string(v.Key) +
                " Value:  " + std::string(v.Value) + "  args:  " + DebugForm(v));
    }
    // The trace shows every step run.
    ExecuteTransformationsMultimatch(r, v, !print, scratch.multi, scratch.multi_slots, &out.many_size, &out.repeats,
                                     scratch.bufs[0], scratch.errs);
    out.single = v.Value;
    out.many = &scratch.multi;
    out.slots = &scratch.multi_slots;
    return out;
  }
  const TransformedText t = TransformSingleAs<print>(r, v, i, cache, scratch);
  out.single = t.text;
  out.errs = t.errs;
  return out;
}

[[gnu::noinline]] Transformed TransformArgPrinted(const Rule& r, const collection::ValueRef& v, size_t i,
                                                 TransformationCache& cache, RuleScratch& scratch) {
  return TransformArgAs<true>(r, v, i, cache, scratch);
}

[[gnu::always_inline]] inline Transformed TransformArg(const Rule& r, const collection::ValueRef& v, size_t i, TransformationCache& cache,
                                RuleScratch& scratch) {
  if (PrintSwitch().load(std::memory_order_relaxed)) return TransformArgPrinted(r, v, i, cache, scratch);
  return TransformArgAs<false>(r, v, i, cache, scratch);
}

void ExpandMessage(const Rule& r, RuleTransaction& tx, types::MatchData& md) {
  if (r.Msg) md.Message_ = r.Msg->Expand(tx);
  if (r.LogData) md.Data_ = r.LogData->Expand(tx);
}

// Records one match, the record `matches` ends with (`lower_key` is the
// lookup form of its key; `lower_is_key`: known to be the key's own text),
// and runs the rule's non-disruptive actions for it.
[[gnu::flatten]] void MatchVariableOfRule(const Rule& r, const RuleRun& run, const MatchList& matches,
                         std::string_view lower_key, bool lower_is_key = false) {
  RuleTransaction& tx = run.tx;
  const types::MatchData& md = matches.back();
  const debuglog::Logger& log = run.log;
  const bool debug = log.Enabled(debuglog::LevelDebug);
  if (debug && md.Variable_ != variables::Unknown) {
    log.Debug()
        .Int("rule_id", RuleIDOf(r))
        .Str("variable_name", variables::Name(md.Variable_))
        .Str("key", md.Key_)
        .Msg("Matching rule");
  }
  run.vars.NoteMatch(matches, lower_key, run.HideValues(), lower_is_key);
  for (const RuleActionStep& a : r.MatchActions()) {
    if (debug) log.Debug().Str("action", r.Actions()[a.index].Name).Msg("Evaluating action");
    a.function->Evaluate(r, tx);
  }
}

// CollectField on the target with the transaction's removals for the
// rule as further exceptions; false when none names the target's
// variable. Kept apart from the common path below.
[[gnu::noinline]] bool CollectWidened(const std::vector<RuleVariableParams>& removals,
                                      const RuleVariableParams& target, TransactionVariables& vars,
                                      const debuglog::Logger& log, collection::ValueList& out) {
  auto names = [&](const RuleVariableParams& entry) { return entry.Variable == target.Variable; };
  if (std::none_of(removals.begin(), removals.end(), names)) return false;
  // A removal without a key removes the whole variable (the XSS rules'
  // removal of REQUEST_FILENAME on most requests, ctl's ";ARGS"): nothing
  // is left to collect. A count of it still counts, to 0.
  if (!target.Count) {
    auto whole = [&](const RuleVariableParams& e) { return e.Variable == target.Variable && e.KeyStr.empty(); };
    if (std::any_of(removals.begin(), removals.end(), whole)) return true;
  }
  CollectField(vars, target, log, out, &removals);
  return true;
}

// Whether a removal names a target's variable: only such a removal
// changes what the target gives (see CollectWidened), so a screening made
// and values kept without removals hold for the others.
bool RemovalsName(const std::vector<RuleVariableParams>* removals, variables::RuleVariable variable) {
  return removals != nullptr && std::any_of(removals->begin(), removals->end(), [&](const RuleVariableParams& e) {
           return e.Variable == variable;
         });
}

// The values of a numbered target: those kept from an earlier rule of the
// phase while its collection has not been written since, else collected
// into `out` and kept for the next rules. Null when the collection cannot
// tell whether it changed, or the target cannot select from it (collecting
// reports that every time).
[[gnu::always_inline]] inline const collection::ValueList* KeptTargetValues(const RuleVariableParams& target, TransactionVariables& vars,
                                              RuleFlowState& flow, const debuglog::Logger& log,
                                              collection::ValueList& out) {
  collection::Collection* c = vars.Lookup(target.Variable);
  uint64_t revision = 0;
  if (c == nullptr || !c->Revision(&revision)) return nullptr;
  KeptValues& k = flow.Kept(target.Number);
  // Values are only ever kept for a target its collection can answer.
  if (k.phase == flow.phase && k.revision == revision && k.kept) return &k.values;
  if ((target.KeyRx || !target.KeyStr.empty()) && c->AsKeyed() == nullptr) return nullptr;
  CollectField(vars, target, log, out);
  if (k.phase == flow.phase && k.revision == revision) return &out;
  k.phase = flow.phase;
  k.revision = revision;
  k.values.Clear();
  k.kept = false;
  k.copies_known = false;
  if (out.CopiedBytes() == 0) {
    if (out.size() <= RuleFlowState::kMaxKeptValues) {
      k.kept = true;
    } else if (flow.kept_long_values + out.size() <= RuleFlowState::kMaxKeptLongValues) {
      k.kept = true;
      flow.kept_long_values += out.size();
    }
    if (k.kept) {
      for (const auto& v : out) k.values.AddView(v.Variable, v.Key, v.LowerKey, v.Value, v.Source, v.Version);
    }
  } else if (target.Variable == variables::Tx && out.size() <= RuleFlowState::kMaxKeptValues &&
             out.CopiedBytes() <= RuleFlowState::kMaxKeptCopyBytes) {
    // TX is copied out, since rules write it, and read by many rules of a
    // phase (the paranoia level, the anomaly scores) between writes: a
    // few small values are kept as copies of their own while it is not
    // written.
    k.kept = true;
    for (const auto& v : out) k.values.AddCopy(v.Variable, v.Key, v.LowerKey, v.Value);
  }
  return &out;
}

// The values kept for a numbered target in this phase, from its hot data
// alone, while its collection has not been written since; null when none
// are kept (TargetValues then collects or finds them).
[[gnu::always_inline]] inline const collection::ValueList* KeptHit(const RuleHotData::Target& t,
                                                                   TransactionVariables& vars, RuleFlowState& flow) {
  if (t.number < 0) return nullptr;
  collection::Collection* c = vars.Lookup(t.variable);
  uint64_t revision = 0;
  if (c == nullptr || !c->Revision(&revision)) return nullptr;
  const KeptValues& k = flow.Kept(t.number);
  return k.phase == flow.phase && k.revision == revision && k.kept ? &k.values : nullptr;
}

// The values of one target, with the transaction's target removals for
// this rule added to the target's exceptions: a view of `out`, where they
// are collected, or of values kept from an earlier rule.
// `removals` are the transaction's target removals for the rule, or null.
[[gnu::always_inline]] inline const collection::ValueList& TargetValues(const std::vector<RuleVariableParams>* removals,
                                          const RuleVariableParams& target, TransactionVariables& vars, RuleFlowState& flow,
                                          const debuglog::Logger& log, collection::ValueList& out) {
  if (removals != nullptr && CollectWidened(*removals, target, vars, log, out)) return out;
  if (target.Number >= 0) {
    if (const collection::ValueList* kept = KeptTargetValues(target, vars, flow, log, out)) return *kept;
  }
  CollectField(vars, target, log, out);
  return out;
}

// Values are looked for among the earlier ones of their list (see
// RepeatedTexts) in lists of at least this many: a request's few headers
// seldom repeat, and looking costs more than it saves there.
constexpr size_t kRepeatsFrom = 8;

// For the values of `target` as TargetValues gave them in `values`: when
// they are the list kept for the phase, the index of each value's first
// copy (the value itself when no earlier one has its text), looked for
// once for every rule that reads the list; otherwise null.
const uint32_t* FirstCopies(int number, const collection::ValueList& values, RuleFlowState& flow) {
  if (number < 0) return nullptr;
  KeptValues& k = flow.Kept(number);
  if (&values != &k.values || !k.kept) return nullptr;
  if (!k.copies_known) {
    RepeatedTexts& texts = flow.scratch.repeated;
    texts.Start(values.size());
    k.first_copies.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const int64_t j = texts.Find(values[i].Value, static_cast<uint32_t>(i), [&](uint32_t m) { return values[m].Value; });
      k.first_copies[i] = j < 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(j);
    }
    k.copies_known = true;
  }
  return k.first_copies.data();
}

// Screens the values of group `g`'s target for the transaction into `s`:
// collects them and transforms each by every chain of the group (filling
// the transformation cache as the members would), and asks the members'
// pre-filters about each distinct text: chains that give a value the
// same text (none of their steps acts on it, or the steps that do are
// the same) share one pass over it. A target that cannot be read this
// way (no revision to tell a change by, or a key on a collection without
// keys, which collecting reports), or that holds too many values, is
// left unusable.
[[gnu::noinline]] void MakeScreen(const ScreenGroup& g, TransactionVariables& vars,
                                  RuleFlowState& flow, const debuglog::Logger& log, ScreenState& s) {
  s.phase = flow.phase;
  s.usable = false;
  s.may_match = 0;
  s.collection = nullptr;
  s.passes.clear();
  const RuleVariableParams& t = g.target;
  collection::Collection* c = vars.Lookup(t.Variable);
  if (c == nullptr || !c->Revision(&s.revision)) return;
  if ((t.KeyRx || !t.KeyStr.empty()) && c->AsKeyed() == nullptr) return;
  s.collection = c;
  collection::ValueList& collected = flow.scratch.values;
  collected.Clear();
  const collection::ValueList& values = TargetValues(nullptr, t, vars, flow, log, collected);
  if (values.size() > ScreenState::kMaxValues) {
    collected.Clear();
    return;
  }
  const size_t n = g.filters.size();
  // The texts of one value passed so far: the chain (from the first step
  // that acts on the value; -1 for the value itself) and what passed.
  struct Seen {
    int chain;
    uint64_t passes;
  };
  Seen seen[ScreenGroup::kMaxMembers];
  uint64_t any = 0;
  // A value whose text an earlier one had passes what that one passed:
  // it is neither transformed nor scanned again.
  const bool repeats = values.size() >= kRepeatsFrom;
  const uint32_t* first = repeats ? FirstCopies(t.Number, values, flow) : nullptr;
  RepeatedTexts& repeated = flow.scratch.repeated;
  if (repeats && first == nullptr) repeated.Start(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const collection::ValueRef& v = values[i];
    if (repeats) {
      const int64_t j = first != nullptr ? (first[i] == i ? -1 : int64_t{first[i]})
                                         : repeated.Find(v.Value, static_cast<uint32_t>(i),
                                                         [&](uint32_t k) { return values[k].Value; });
      if (j >= 0) {
        s.passes.push_back(s.passes[static_cast<size_t>(j)]);
        continue;
      }
    }
    if (v.Classes == 0) v.Classes = transformations::ClassesOf(v.Value);
    uint64_t passes = 0;
    if ((v.Classes & g.triggers) == 0 && !g.blockers) {
      // No chain acts on the value: every member reads it as it is, and
      // one pass over it answers them all.
      uint64_t found = 0;
      if (g.set != nullptr) {
        found = g.set->MayMatch(v.Value);
      } else {
        for (size_t m = 0; m < n; ++m) found |= static_cast<uint64_t>(g.filters[m]->MayMatch(v.Value)) << m;
      }
      passes = found & g.members;
      s.passes.push_back(passes);
      any |= passes;
      continue;
    }
    size_t seen_n = 0;
    for (const ScreenGroup::Chain& chain : g.chains) {
      const Rule& r = *chain.rule;
      const auto& steps = r.Transformations();
      const size_t first = r.FirstChangingStep(v.Classes);
      const int id = first == steps.size() ? -1 : steps[first].SuffixID;
      uint64_t found = 0;
      size_t k = 0;
      while (k < seen_n && seen[k].chain != id) ++k;
      if (k < seen_n) {
        found = seen[k].passes;
      } else {
        const std::string_view text = TransformSingleAs<false>(r, v, i, flow.cache, flow.scratch).text;
        if (g.set != nullptr) {
          found = g.set->MayMatch(text);
        } else {
          for (size_t m = 0; m < n; ++m) found |= static_cast<uint64_t>(g.filters[m]->MayMatch(text)) << m;
        }
        seen[seen_n++] = {id, found};
      }
      passes |= found & chain.members;
    }
    s.passes.push_back(passes);
    any |= passes;
  }
  collected.Clear();
  s.may_match = any;
  s.usable = true;
}

// Whether the target's collection was not written since `s` was made.
bool ScreenHolds(const ScreenState& s) {
  uint64_t revision = 0;
  s.collection->Revision(&revision);
  return revision == s.revision;
}

// The transaction's screening of group `g` for its target's values now,
// made when none of this phase holds; null when the target cannot be
// screened.
[[gnu::always_inline]] inline const ScreenState* Screening(const ScreenGroup& g, TransactionVariables& vars,
                             RuleFlowState& flow, const debuglog::Logger& log) {
  ScreenState& s = flow.Screen(g.id);
  if (s.phase != flow.phase || (s.usable && !ScreenHolds(s))) MakeScreen(g, vars, flow, log, s);
  return s.usable ? &s : nullptr;
}

}  // namespace

namespace {

// What evaluating such a rule leaves, without the walk through targets,
// chain and actions: it is the current rule, and its one match (of no
// variable) is recorded.
[[gnu::noinline, gnu::flatten]] bool MatchBare(const std::shared_ptr<const Rule>& rule, const RuleRun& run) {
  TransactionMatchState& state = run.state;
  state.capturing = rule->Capture;
  TransactionVariables& vars = run.vars;
  vars.SetCurrentRule(rule, *rule);
  MatchList& result = state.Pending(0);
  vars.ReusingMatches(result);
  result.Clear();
  result.Add(variables::Unknown, {}, {}, 0);
  vars.NoteBareMatch(result, run.HideValues());
  return true;
}

// Evaluates `r` at chain level `level`; when it matches, the
// transaction's list for the level holds the match data of the rule and,
// for a chain's first rule, of the rest of its chain. `owner` is the
// chain's first rule, which keeps `r` alive. The links are passed by
// reference and never as owners of their own: an owner made for each link
// would write the first rule's count, which every transaction running at
// once writes too. The first `screened_away` targets are passed over:
// the caller found that their screenings turn them away. `id` is r's id,
// which the transaction's target removals go by, as the caller holds it:
// it lies in a line of the rule that a rule that does not match need not
// read.
bool Evaluate(const std::shared_ptr<const Rule>& owner, const Rule& r, int id, types::RulePhase phase,
              const RuleRun& run, int level, size_t screened_away = 0) {
  RuleTransaction& tx = run.tx;
  const debuglog::Logger& log = run.log;
  // The debug lines and the timing table show markers as they show rules.
  if (level == 0 && MatchesBare(r) && BareEvaluationAllowed(log)) return MatchBare(owner, run);
  // Read for debug lines and the timing table only: the id lies in a line
  // that a rule that does not match need not read.
  const auto rule_id = [&r] { return RuleIDOf(r); };
  std::optional<Clock::time_point> start;
  if (TimingSwitch().load(std::memory_order_relaxed)) start = Clock::now();
  run.state.capturing = r.Capture;
  // Whether debug lines print, looked up again after actions ran (ctl can
  // change the level).
  bool debug = log.Enabled(debuglog::LevelDebug);
  if (debug) log.Debug().Int("rule_id", rule_id()).Msg("Evaluating rule");
  struct Finish {
    const Rule& r;
    const debuglog::Logger& log;
    std::optional<Clock::time_point>& start;
    ~Finish() {
      if (log.Enabled(debuglog::LevelDebug)) log.Debug().Int("rule_id", RuleIDOf(r)).Msg("Finish evaluating rule");
      if (start) RecordRuleTimings(r, start);
    }
  } finish{r, log, start};

  run.vars.SetCurrentRule(owner, r);

  const bool chained = r.ParentID_ != 0;
  // Reused from rule to rule: a match copies into records already there.
  MatchList& result = run.state.Pending(level);
  run.vars.ReusingMatches(result);
  result.Clear();
  const RuleOperatorParams* op = r.Operator();
  if (op == nullptr) {
    if (debug) log.Debug().Msg("Forcing rule to match");
    types::MatchData& md = result.Add(variables::Unknown, {}, {}, 0);
    if (chained || r.MultiMatch) ExpandMessage(r, tx, md);
    MatchVariableOfRule(r, run, result, {});
    debug = log.Enabled(debuglog::LevelDebug);
  } else {
    RuleFlowState& flow = run.flow;
    TransformationCache& cache = flow.cache;
    RuleScratch& scratch = flow.scratch;
    collection::ValueList& collected = scratch.values;
    auto LogOperator = [&](std::string_view arg, std::string_view outcome) {
      log.Debug()
          .Int("rule_id", rule_id())
          .Str("operator_function", op->Function)
          .Str("operator_data", op->Data)
          .Str("arg", arg)
          .Msg(outcome);
    };
    auto LogTransformed = [&](const std::vector<std::string>& errs) {
      if (!errs.empty()) {
        debuglog::Event ev = log.Debug();
        ev.Int("rule_id", rule_id());
        for (size_t e = 0; e < errs.size(); ++e) ev.Str("errors[" + std::to_string(e) + "]", errs[e]);
        ev.Msg("Error transforming argument for rule");
      }
      log.Debug().Int("rule_id", rule_id()).Msg("Arguments transformed for rule");
    };
    // The operator's settings and the targets' numbers and screenings,
    // from the hot data where the rule's group laid it out.
    const RuleHotData* hot = r.Hot();
    const operators::Operator* const oper = hot != nullptr ? hot->op : op->Operator.get();
    const bool negation = hot != nullptr ? hot->negation : op->Negation;
    const bool pure_on_miss = hot != nullptr ? hot->pure_on_miss : op->PureOnMiss;
    const RuleHotData::Target* hot_targets = hot != nullptr ? hot->target() : nullptr;
    // Tests one text of value `v` and records a match; whether it matched.
    // `passed`: the operator's pre-filter already let the text through.
    auto Test = [&](const collection::ValueRef& v, std::string_view x, bool passed = false)
                    __attribute__((always_inline)) {
      const bool matched = (passed ? oper->EvaluatePassed(tx, x) : oper->Evaluate(tx, x)) != negation;
      if (matched) {
        types::MatchData& md = result.Add(v.Variable, v.Key, x, level);
        MatchVariableOfRule(r, run, result, v.LowerKey,
                            v.LowerKey.data() == v.Key.data() && v.LowerKey.size() == v.Key.size());
        debug = log.Enabled(debuglog::LevelDebug);
        if (chained || r.MultiMatch) ExpandMessage(r, tx, md);
        if (debug) LogOperator(x, "Evaluating operator: MATCH");
      } else if (debug) {
        LogOperator(x, "Evaluating operator: NO MATCH");
      }
      return matched;
    };
    // Without multiMatch or the transformation trace, a value is tested as
    // one text.
    const bool single = !r.MultiMatch && !PrintSwitch().load(std::memory_order_relaxed);
    TransactionVariables& vars = run.vars;
    // Looked up once for the rule, and again should the rule's own actions
    // add removals (ctl) before its later targets are read.
    const TransactionMatchState& match_state = run.state;
    size_t removed_seen = match_state.removed_targets.size();
    const std::vector<RuleVariableParams>* removals =
        removed_seen == 0 ? nullptr : match_state.RemovedTargetsOf(id);
    // The screenings of the rule's targets, where it has them: values its
    // operator's pre-filter turns away cannot match and are not tested
    // (with no debug line to write for them), and a target none of whose
    // values passes is not read at all. Each is looked at just before its
    // target is read, so it holds for the values read then: the rule's own
    // actions may have added removals, raised the debug level or written a
    // collection since an earlier target.
    // From the hot data where there is some: the rule's own list of
    // screenings lies in a line a rule that does not match need not read.
    const bool screened = single && (hot != nullptr ? hot->screened : !r.Screens_.empty());
    size_t target_index = 0;
    for (const auto& target : r.Variables()) {
      const size_t k = target_index++;
      // Targets the caller's look at the screenings turned away.
      if (k < screened_away) continue;
      if (match_state.removed_targets.size() != removed_seen) {
        removed_seen = match_state.removed_targets.size();
        removals = match_state.RemovedTargetsOf(id);
      }
      // The target's variable from the hot data where there is some: a
      // target that no removal names is then screened and found among
      // the kept values without reading the target itself.
      const bool widened =
          RemovalsName(removals, hot_targets != nullptr ? hot_targets[k].variable : target.Variable);
      const ScreenState* screen = nullptr;
      uint64_t screen_bit = 0;
      if (screened && !widened && !debug) {
        const ScreenGroup* group = hot_targets != nullptr ? hot_targets[k].group : r.Screens_[k].group;
        if (group != nullptr) {
          screen = Screening(*group, vars, flow, log);
          screen_bit = uint64_t{1} << (hot_targets != nullptr ? hot_targets[k].index : r.Screens_[k].index);
          if (screen != nullptr && (screen->may_match & screen_bit) == 0) continue;
        }
      }
      collected.Clear();
      const collection::ValueList* kept =
          hot_targets != nullptr && !widened ? KeptHit(hot_targets[k], vars, flow) : nullptr;
      const collection::ValueList& values =
          kept != nullptr ? *kept : TargetValues(removals, target, vars, flow, log, collected);
      const int number = hot_targets != nullptr ? hot_targets[k].number : target.Number;
      if (debug) {
        log.Debug().Int("rule_id", rule_id()).Str("variable", variables::Name(target.Variable)).Msg(
            "Expanding arguments for rule");
      }
      const uint64_t* passes =
          screen != nullptr && values.size() == screen->passes.size() ? screen->passes.data() : nullptr;
      // A value whose text an earlier value of the target had, all of
      // whose texts missed, misses too when the operator's answer depends
      // on the text alone and a miss changes nothing (a text's
      // transformations depend on it alone): it is not tested again. A
      // value that matched is tested again, to be recorded as its own.
      // The walk with that look-up is a loop of its own, so that short
      // lists walk as they did without it.
      auto walk = [&]<bool kRepeats>() __attribute__((always_inline)) {
        [[maybe_unused]] const uint32_t* first = nullptr;
        if constexpr (kRepeats) {
          first = FirstCopies(number, values, flow);
          if (first == nullptr) scratch.tested.Start(values.size());
          scratch.missed.assign(values.size(), 0);
        }
        for (size_t i = 0; i < values.size(); ++i) {
          if (passes != nullptr && (passes[i] & screen_bit) == 0) continue;
          const collection::ValueRef& v = values[i];
          if constexpr (kRepeats) {
            if (first != nullptr) {
              if (first[i] != i && scratch.missed[first[i]] != 0 && !debug) continue;
            } else {
              const int64_t j =
                  scratch.tested.Find(v.Value, static_cast<uint32_t>(i), [&](uint32_t k) { return values[k].Value; });
              if (j >= 0 && scratch.missed[static_cast<size_t>(j)] != 0 && !debug) continue;
            }
          }
          if (debug) log.Debug().Int("rule_id", rule_id()).Msg("Transforming argument for rule");
          if (single) {
            // The common form: one text a value.
            const TransformedText t = TransformSingleAs<false>(r, v, i, cache, scratch);
            if (debug) LogTransformed(*t.errs);
            const bool matched = Test(v, t.text, passes != nullptr);
            if constexpr (kRepeats) scratch.missed[i] = !matched;
            continue;
          }
          const Transformed transformed = TransformArg(r, v, i, cache, scratch);
          if (debug) LogTransformed(*transformed.errs);
          const size_t n = transformed.size();
          // A text that is the one before it again, which did not match,
          // cannot match either when the operator's answer depends on the
          // text alone and a miss changes nothing: it is not tested again.
          const uint64_t again = debug || !pure_on_miss ? 0 : transformed.repeats;
          bool matched = true;
          [[maybe_unused]] bool any = false;
          for (size_t k = 0; k < n; ++k) {
            if (!matched && k < 64 && ((again >> k) & 1) != 0) continue;
            matched = Test(v, transformed[k]);
            if constexpr (kRepeats) any |= matched;
          }
          if constexpr (kRepeats) scratch.missed[i] = !any;
        }
      };
      if (values.size() >= kRepeatsFrom && !debug && pure_on_miss) {
        walk.template operator()<true>();
      } else {
        walk.template operator()<false>();
      }
    }
    collected.Clear();
  }

  if (result.empty()) return false;
  // A chain's later rules only report their matches; the first rule decides.
  if (chained) return true;

  int next_level = level;
  for (const Rule* c = r.Chain.get(); c != nullptr; c = c->Chain.get()) {
    if (debug) log.Debug().Int("rule_id", rule_id()).Msg("Evaluating rule chain");
    const bool more = Evaluate(owner, *c, c->ID_, phase, run, ++next_level);
    debug = log.Enabled(debuglog::LevelDebug);
    if (!more) {
      result.Clear();
      return false;
    }
    for (const auto& md : run.state.Pending(next_level)) result.Append(md);
  }

  if (!r.MultiMatch) ExpandMessage(r, tx, result.front());

  const bool engine_on = run.RuleEngine() == types::RuleEngineOn;
  for (const RuleActionStep& a : r.RuleActions()) {
    switch (a.type) {
      case plugintypes::ActionType::Flow:
        if (debug) {
          log.Debug()
              .Int("rule_id", rule_id())
              .Str("action", r.Actions()[a.index].Name)
              .Int("phase", static_cast<int>(phase))
              .Msg("Evaluating flow action for rule");
        }
        a.function->Evaluate(r, tx);
        break;
      case plugintypes::ActionType::Disruptive:
        if (engine_on) {
          if (debug) {
            log.Debug()
                .Int("rule_id", rule_id())
                .Str("action", r.Actions()[a.index].Name)
                .Msg("Executing disruptive action for rule");
          }
          a.function->Evaluate(r, tx);
        }
        break;
      default:
        break;
    }
  }

  if (r.ID_ != 0) {
    MatchContext ctx;
    ctx.transaction_id = run.id;
    ctx.engine_on = engine_on;
    ctx.error_callback = run.error_callback;
    // A chain's later links stopped above, so this is `owner` itself.
    if (&r == owner.get()) [[likely]] {
      MatchRule(run.vars, run.state, log, ctx, owner, result.View());
    } else {
      MatchRule(run.vars, run.state, log, ctx, std::shared_ptr<const Rule>(owner, &r), result.View());
    }
  }
  return true;
}

}  // namespace

RuleRun::RuleRun(RuleTransaction& t)
    : tx(t),
      vars(t.RuleVariables()),
      state(t.MatchState()),
      flow(t.Flow()),
      log(t.DebugLogger()),
      hide_values(t.HideValuesSetting()),
      id(t.ID()),
      error_callback(t.ErrorCallback()),
      rule_engine(t.RuleEngineSlot()) {}

std::vector<types::MatchData> DoEvaluate(const std::shared_ptr<const Rule>& rule, types::RulePhase phase,
                                         RuleTransaction& tx, int level) {
  const RuleRun run(tx);
  if (!Evaluate(rule, *rule, rule->ID_, phase, run, level)) return {};
  const MatchList& result = run.state.Pending(level);
  return {result.begin(), result.end()};
}

void EvaluateRule(const std::shared_ptr<const Rule>& rule, types::RulePhase phase, RuleTransaction& tx) {
  Evaluate(rule, *rule, rule->ID_, phase, RuleRun(tx), 0);
}

void EvaluateRule(const std::shared_ptr<const Rule>& rule, int id, types::RulePhase phase, const RuleRun& run) {
  Evaluate(rule, *rule, id, phase, run, 0);
}

void EvaluateBare(const std::shared_ptr<const Rule>& rule, const RuleRun& run) { MatchBare(rule, run); }

void EvaluateScreened(const std::shared_ptr<const Rule>& rule, const ScreenedMember& member, const ScreenRef* refs,
                      const std::shared_ptr<const ScreenGroup>* groups, types::RulePhase phase, const RuleRun& run) {
  // What Evaluate tests before it screens a target: the debug lines and
  // the timing table, the trace (no screening without it), and removals
  // (a removal naming the target's variable changes its values).
  TransactionMatchState& state = run.state;
  if (!BareEvaluationAllowed(run.log) || PrintSwitch().load(std::memory_order_relaxed) ||
      (!state.removed_targets.empty() && state.RemovedTargetsOf(member.id) != nullptr) ||
      !run.vars.SetCurrentGroupRule(member.rule, member.has_msg, member.has_logdata)) {
    Evaluate(rule, *rule, member.id, phase, run, 0);
    return;
  }
  // What Evaluate does before it reads the targets.
  state.capturing = member.capture;
  MatchList& result = state.Pending(0);
  run.vars.ReusingMatches(result);
  result.Clear();
  // Each target in turn, as Evaluate screens them: a screening it did not
  // reach is not made, and those that turned their targets away hold
  // when Evaluate goes on from the next target, nothing having run since.
  size_t k = 0;
  for (const ScreenRef* ref = refs;; ++ref, ++k) {
    const ScreenState* screen = Screening(*groups[ref->group()], run.vars, run.flow, run.log);
    if (screen == nullptr || (screen->may_match & ref->bit()) != 0) break;
    if (ref->last()) return;
  }
  Evaluate(rule, *rule, member.id, phase, run, 0, k);
}

bool BareEvaluationAllowed(const debuglog::Logger& log) {
  return !TimingSwitch().load(std::memory_order_relaxed) && !log.Enabled(debuglog::LevelDebug);
}

void RecordRuleTimings(const Rule& rule, std::optional<Clock::time_point> start) {
  if (!start) return;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start).count();
  Timings& t = TheTimings();
  std::lock_guard<std::mutex> lock(t.mu);
  auto [it, inserted] = t.by_rule.try_emplace(rule.ID_, 0);
  if (!inserted) it->second += elapsed;
}

void ClearRuleTimingsRecord() {
  {
    Timings& t = TheTimings();
    std::lock_guard<std::mutex> lock(t.mu);
    t.by_rule = {};
  }
  PrintLine("rules ClearRuleTimingsRecord");
}

std::map<int, int64_t> RuleTimings() {
  Timings& t = TheTimings();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.by_rule;
}

bool UpdatePrintTransformationRules(bool on) {
  const bool prev = PrintSwitch().exchange(on);
  PrintLine(std::string("rules UpdatePrintTransformationRules:  ") + BoolText(prev) + " " + BoolText(on));
  return prev;
}

bool UpdateRecordRuleTimings(bool on) {
  const bool prev = TimingSwitch().exchange(on);
  PrintLine(std::string("rules UpdateRecordRuleTimings:  ") + BoolText(prev) + " " + BoolText(on));
  return prev;
}

bool PrintTransformationRulesOn() { return PrintSwitch().load(); }
bool RecordRuleTimingsOn() { return TimingSwitch().load(); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  // Integer part and up to `digits` fraction digits, trailing zeros dropped.
  auto fixed = [](int64_t v, int64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    int64_t frac = v % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fixed(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + fixed(ns, 1000000, 6) + "ms";
  const int64_t second = 1000000000;
  const int64_t hours = ns / (3600 * second);
  const int64_t minutes = (ns / (60 * second)) % 60;
  const int64_t rest = ns % (60 * second);
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixed(rest, second, 9) + "s";
  return out;
}

}  // namespace brackwin::brackwinwaf
