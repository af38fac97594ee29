#include "detection/waf/re2_rx.h"

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/regex.h"
#include "core/log/log.h"

namespace dorrik::waf {
namespace {

namespace ops = brackwin::operators;

// TX:0 (the whole match) to TX:8.
constexpr size_t kMaxRxCaptures = 9;
// The retry's automaton budget: four times the engine's default.
constexpr int64_t kRetryMaxMem = int64_t(256) << 20;

class Re2RxOperator final : public ops::Operator {
 public:
  explicit Re2RxOperator(std::unique_ptr<ops::Regex> re) : re_(std::move(re)) {}

  bool Evaluate(brackwin::plugintypes::TransactionState& tx, std::string_view value) const override {
    if (!re_->MayMatch(value)) return false;
    if (!tx.Capturing()) return re_->Search(value);
    return EvaluateCapturing(tx, value);
  }
  const ops::LiteralPrefilter* Prefilter() const override { return re_->Prefilter(); }

 private:
  [[gnu::noinline]] bool EvaluateCapturing(brackwin::plugintypes::TransactionState& tx,
                                           std::string_view value) const {
    std::vector<std::string_view> groups;
    if (!re_->SearchGroups(value, kMaxRxCaptures, &groups)) return false;
    for (size_t i = 0; i < groups.size(); ++i) tx.CaptureField(static_cast<int>(i), groups[i]);
    return true;
  }

  std::unique_ptr<ops::Regex> re_;
};

// Full pattern -> operator. Entries are added, never removed: a rule set
// has a few thousand patterns and every reload reuses them.
struct RxOperatorCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ops::Operator>> ops;
};

RxOperatorCache& Cache() {
  static RxOperatorCache cache;
  return cache;
}

// The second try of a pattern RE2 refused: RE2 again with a larger budget,
// which helps patterns too large for the default one. On failure the
// first error stands.
ops::OperatorResult Re2Retry(const std::string& pattern, ops::Regex::Encoding encoding,
                             const std::string& first_error) {
  std::string error;
  std::unique_ptr<ops::Regex> re;
  try {
    re = ops::Regex::Compile(pattern, encoding, false, &error, kRetryMaxMem);
  } catch (const std::exception&) {
    re = nullptr;
  }
  if (!re) return ops::OperatorResult::Error(first_error);
  return {std::make_shared<Re2RxOperator>(std::move(re)), {}};
}

}  // namespace

bool re2PatternHasArbitraryBytes(std::string_view pattern) { return ops::NeedsByteMode(pattern); }

ops::OperatorResult compileRxOperator(const std::string& pattern) {
  const auto encoding =
      re2PatternHasArbitraryBytes(pattern) ? ops::Regex::Encoding::kBytes : ops::Regex::Encoding::kUtf8;
  std::string error;
  std::unique_ptr<ops::Regex> re;
  try {
    re = ops::Regex::Compile(pattern, encoding, false, &error);
  } catch (const std::exception& e) {
    LWarn(nullptr, "re2: WASM panic compiling pattern, falling back to stdlib regexp", " pattern_len ",
          pattern.size(), " panic ", e.what());
    return Re2Retry(pattern, encoding, std::string("re2: WASM panic: ") + e.what());
  }
  if (!re) {
    LWarn(nullptr, "re2: compile error, falling back to stdlib regexp", " pattern_len ", pattern.size(),
          " err ", error);
    return Re2Retry(pattern, encoding, error);
  }
  return {std::make_shared<Re2RxOperator>(std::move(re)), {}};
}

ops::OperatorResult newRE2Rx(const ops::OperatorOptions& options) {
  std::string pattern = "(?sm)" + options.Arguments;
  auto& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.ops.find(pattern); it != cache.ops.end()) return {it->second, {}};
  }
  // Compiled outside the lock: a large pattern takes a while, and two
  // callers racing on one pattern just make one spare operator.
  auto result = compileRxOperator(pattern);
  if (!result.ok()) return result;
  std::unique_lock lock(cache.mu);
  cache.ops[pattern] = result.value;
  return result;
}

size_t RxOperatorCacheSize() {
  auto& cache = Cache();
  std::shared_lock lock(cache.mu);
  return cache.ops.size();
}

void RegisterRe2RxOperator(const Re2RxOptions& options) {
  if (options.value) {
    LError(nullptr, "BRACKWIN_WAF: BRACKWIN_USE_RE2 defined and used: ", *options.value,
           " final Value: ", options.enabled);
  } else {
    LError(nullptr, "BRACKWIN_WAF: BRACKWIN_USE_RE2 not defined, using default: ", true);
  }
  if (!options.enabled) return;
  ops::Register("rx", newRE2Rx);
  LError(nullptr, "BRACKWIN_WAF: Registered RE2-backed rx operator with tervolan/brackwin");
}

}  // namespace dorrik::waf
