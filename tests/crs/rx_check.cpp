/*
 * Builds a replacement "rx" operator and later audits the values its pre-filter turned away.
 * NewCheckingRx compiles a pattern and files an Expression in one process-wide Memory; each
 * CheckingRx adds its rejected values there while rules run, and CheckRejected searches them again
 * with a separately compiled RE2. One mutex guards the list and the sets of rejected values, while
 * the counters are atomic.
 */
#include "tests/crs/rx_check.h"

#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/operator.h"
#include "brackwin/internal/operators/regex.h"

namespace dorrik::crsregression {
namespace {

namespace ops = brackwin::operators;

// TX:0 (the whole match) to TX:8, as the engine's rx stores them.
constexpr size_t kMaxRxCaptures = 9;

struct Expression {
  std::string pattern;  // as the engine compiles it
  // Holds copies, because the tested value is only a view. Being a set, it keeps a value rejected
  // many times once, so distinct_rejected can be far below rejected.
  std::unordered_set<std::string> rejected;
};

struct Memory {
  std::mutex mu;
  // Held by pointer so that an Expression keeps its address when the vector grows. Entries are
  // never removed, since operators keep raw pointers to them.
  std::vector<std::unique_ptr<Expression>> expressions;
  std::atomic<size_t> with_prefilter{0}, evaluations{0}, rejected{0};
};

Memory& TheMemory() {
  static Memory m;
  return m;
}

// The engine's rx, built the same way, that remembers what its pre-filter
// turned away.
class CheckingRx final : public ops::Operator {
 public:
  CheckingRx(std::unique_ptr<ops::Regex> re, Expression* e) : re_(std::move(re)), expression_(e) {}

  bool Evaluate(brackwin::plugintypes::TransactionState& tx, std::string_view value) const override {
    Memory& m = TheMemory();
    m.evaluations.fetch_add(1, std::memory_order_relaxed);
    // Only a rejection takes the lock; values that go on to RE2 touch no more than an atomic
    // counter.
    if (!re_->MayMatch(value)) {
      m.rejected.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(m.mu);
      expression_->rejected.emplace(value);
      return false;
    }
    if (!tx.Capturing()) return re_->Search(value);
    std::vector<std::string_view> groups;
    if (!re_->SearchGroups(value, kMaxRxCaptures, &groups)) return false;
    for (size_t i = 0; i < groups.size(); ++i) tx.CaptureField(static_cast<int>(i), groups[i]);
    return true;
  }

 private:
  std::unique_ptr<ops::Regex> re_;
  Expression* expression_;
};

ops::OperatorResult NewCheckingRx(const ops::OperatorOptions& o) {
  std::string error;
  const bool bytes = ops::NeedsByteMode(o.Arguments);
  // In the UTF-8 case "a.b" is compiled as "(?sm)a.b", so the dot also matches a newline and ^ and
  // $ match at line breaks.
  const std::string pattern = bytes ? o.Arguments : "(?sm)" + o.Arguments;
  auto re = ops::Regex::Compile(pattern, bytes ? ops::Regex::Encoding::kBytes : ops::Regex::Encoding::kUtf8, true,
                                &error);
  // Returns before anything is recorded, so a pattern that does not compile is not counted as an
  // expression.
  if (!re) return ops::OperatorResult::Error(error);
  Memory& m = TheMemory();
  if (re->HasPrefilter()) m.with_prefilter.fetch_add(1);
  std::lock_guard<std::mutex> lock(m.mu);
  auto e = std::make_unique<Expression>();
  e->pattern = pattern;
  Expression* raw = e.get();
  m.expressions.push_back(std::move(e));
  return {std::make_shared<CheckingRx>(std::move(re), raw), {}};
}

}  // namespace

void InstallCheckingRx() { ops::Register("rx", NewCheckingRx); }

RxCheckReport CheckRejected() {
  Memory& m = TheMemory();
  // Held for the whole check, so an operator that rejects a value meanwhile waits until the
  // searches are done.
  std::lock_guard<std::mutex> lock(m.mu);
  RxCheckReport r;
  r.expressions = m.expressions.size();
  r.with_prefilter = m.with_prefilter.load();
  // These two counters restart at zero with each report, whereas the two above describe the
  // operators built so far and keep their values.
  r.evaluations = m.evaluations.exchange(0);
  r.rejected = m.rejected.exchange(0);
  for (auto& e : m.expressions) {
    if (e->rejected.empty()) continue;
    // Only UTF-8 expressions have a pre-filter. A plain RE2 with nothing
    // but a larger memory budget, so no option of the engine's is shared.
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(int64_t(256) << 20);
    RE2 plain(e->pattern, opts);
    if (!plain.ok()) {
      ++r.uncompiled;
      // Dropped although unchecked, so a later report counts the expression as uncompiled again
      // only if new values were rejected.
      e->rejected.clear();
      continue;
    }
    for (const auto& v : e->rejected) {
      ++r.distinct_rejected;
      if (RE2::PartialMatch(v, plain)) {
        std::string shown = v.size() > 200 ? v.substr(0, 200) + "..." : v;
        r.faults.push_back("expression " + e->pattern + " matches a value its pre-filter rejected: " + shown);
      }
    }
    e->rejected.clear();
  }
  return r;
}

}  // namespace dorrik::crsregression
